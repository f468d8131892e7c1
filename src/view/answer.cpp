/*
 * Reads fields of a parsed service answer through member, which gives null instead of throwing.
 * Optional fields (temperature, message) become nullopt or "", while missing required ones throw
 * std::runtime_error naming their path. Values become text through number_text, and panel_texts
 * frames them with the layout's labels and units.
 */
#include "view/answer.h"

#include "view/layout.h"
#include "view/number_text.h"

#include <stdexcept>

namespace pogoda {
namespace {

// A value that is not an object has no members, so "main": 5 reads as a missing temperature.
const nlohmann::json* member(const nlohmann::json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

// Throws "answer has no main.humidity" both when main is absent or not an object and when it lacks
// humidity.
const nlohmann::json& required(const nlohmann::json& answer, const char* object, const char* name) {
    const auto* o = member(answer, object);
    const auto* v = o ? member(*o, name) : nullptr;
    if (!v) throw std::runtime_error(std::string("answer has no ") + object + "." + name);
    return *v;
}

// {"Wilgotność: ", "%"} and "80" give "Wilgotność: 80%".
std::string framed(const char* const (&text)[2], const std::string& value) {
    return text[0] + value + text[1];
}

} // namespace

std::optional<std::string> temperature_text(const nlohmann::json& answer) {
    const auto* m = member(answer, "main");
    const auto* t = m ? member(*m, "temp") : nullptr;
    if (!t) return std::nullopt;
    return number_text(*t, "main.temp");
}

std::string service_message(const nlohmann::json& answer) {
    const auto* m = member(answer, "message");
    // A message that is not a string, such as a number, gives "".
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::string category_text(const nlohmann::json& answer) {
    const auto* list = member(answer, "weather");
    // A missing weather member, a non-array or an empty array all get the same message.
    if (!list || !list->is_array() || list->empty())
        throw std::runtime_error("answer has no weather category");
    const auto* m = member(list->front(), "main");
    if (!m) throw std::runtime_error("answer has no weather category");
    // shown as it comes; a number there shows as its number text
    return number_text(*m, "weather[0].main");
}

std::array<std::string, 5> panel_texts(const nlohmann::json& answer, const std::string& month,
                                       const std::string& date, int c) {
    // Checked in this order, so an answer missing both humidity and wind speed reports humidity.
    const auto humidity = number_text(required(answer, "main", "humidity"), "main.humidity");
    const auto pressure = number_text(required(answer, "main", "pressure"), "main.pressure");
    const auto speed = number_text(required(answer, "wind", "speed"), "wind.speed");
    // Same order as layout::label_places; c = 12 gives "12°C".
    return {month + layout::date_gap + date, framed(layout::humidity_text, humidity),
            framed(layout::pressure_text, pressure), framed(layout::wind_text, speed),
            std::to_string(c) + layout::degrees_suffix};
}

} // namespace pogoda
