/*
 * Turns JSON values into screen text: integers through to_string, doubles through float_text,
 * which lays out the shortest scientific digits of to_chars as plain or exponent form. degrees
 * parses such text back with from_chars and turns kelvin into whole Celsius.
 */
#include "view/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace pogoda {

std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits come from to_chars; the layout is ours.
    char buf[64];
    // A shortest scientific double has at most 24 characters, so the buffer fits.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    auto e = s.find('e');
    // Scientific format always has an exponent, so e is found.
    int exp = std::atoi(s.c_str() + e + 1);
    std::string digits = s.substr(0, e);
    // 3.6 comes as "3.6e+00": digits "36", exp 0, giving "3" + "." + "6"; 10.0 comes as "1e+01":
    // digits "1", exp 1, padded to "10.0".
    if (digits.size() > 1) digits.erase(1, 1); // the point after the first digit

    // 1.5e-05 gives mantissa "1.5" and exponent "5" padded to "05".
    if (exp < -4 || exp >= 16) {
        std::string m = digits.substr(0, 1);
        if (digits.size() > 1) m += "." + digits.substr(1);
        std::string x = std::to_string(std::abs(exp));
        if (x.size() < 2) x = "0" + x;
        return sign + m + "e" + (exp < 0 ? "-" : "+") + x;
    }
    // 0.00123 comes as "1.23e-03": "0." then two zeros then "123".
    if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len)
        return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string number_text(const nlohmann::json& v, const std::string& what) {
    switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
        // Separate signed and unsigned cases keep integers above the int64 range exact.
        return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return float_text(v.get<double>());
    case nlohmann::json::value_t::string:
        // Returned unchecked; degrees rejects a temperature string that is not a number.
        return v.get<std::string>();
    default:
        throw std::runtime_error(what + " is neither a number nor a text");
    }
}

int degrees(const std::string& kelvin) {
    double k = 0;
    const char* end = kelvin.data() + kelvin.size();
    // p != end rejects trailing text such as "285.93K"; isfinite rejects "nan" and "inf", which
    // from_chars accepts.
    auto [p, ec] = std::from_chars(kelvin.data(), end, k);
    if (ec != std::errc() || p != end || !std::isfinite(k))
        throw std::runtime_error("temperature \"" + kelvin.substr(0, 40) + "\" is not a number");
    double whole = std::trunc(k);
    // The bound keeps the int conversion in range.
    if (std::abs(whole) > 1e6)
        throw std::runtime_error("temperature " + kelvin.substr(0, 40) + " K is out of range");
    // 285.93 truncates to 285, giving 12; 272.5 gives -1.
    return static_cast<int>(whole) - 273;
}

} // namespace pogoda
