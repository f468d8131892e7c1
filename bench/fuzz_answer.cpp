// libFuzzer target over the code that reads an answer: the number texts, the degrees, the
// category, the panel rule and the detail texts. Failures the lookup expects are
// std::runtime_error; anything else escaping, or a broken invariant, is a finding.
#include "view/answer.h"
#include "view/number_text.h"
#include "view/panel_rules.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void read_answer(const nlohmann::json& a) {
    try {
        const auto kelvin = pogoda::temperature_text(a);
        if (!kelvin) return;
        const int c = pogoda::degrees(*kelvin);
        const std::string category = pogoda::category_text(a);
        for (int hour : {0, 6, 12, 19, 20, 23}) {
            const auto r = pogoda::panel_rule(category, c, hour);
            check(r.number >= 1 && r.number <= 6);
            check(r.picture.empty() == (r.number == 6));
        }
        const auto texts = pogoda::panel_texts(a, "Nov", "07", c);
        check(texts[4] == std::to_string(c) + "°C");
    } catch (const std::runtime_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes as a double: its text must read back to the same value.
    if (size >= 8) {
        double v;
        std::memcpy(&v, data, sizeof v);
        const std::string text = pogoda::float_text(v);
        if (std::isfinite(v)) {
            check(std::strtod(text.c_str(), nullptr) == v);
            check(text.find_first_of(".e") != std::string::npos);
        }
    }
    nlohmann::json a;
    try {
        a = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0; // the request fails the same way before any of this runs
    }
    read_answer(a);
    return 0;
}
