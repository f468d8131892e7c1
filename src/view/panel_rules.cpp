#include "view/panel_rules.h"

#include "view/number_text.h"

#include <stdexcept>

namespace pogoda {
namespace {

const nlohmann::json* member(const nlohmann::json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

const nlohmann::json& required(const nlohmann::json& answer, const char* object, const char* name) {
    const auto* o = member(answer, object);
    const auto* v = o ? member(*o, name) : nullptr;
    if (!v) throw std::runtime_error(std::string("answer has no ") + object + "." + name);
    return *v;
}

} // namespace

PanelRule panel_rule(const std::string& category, int c, int hour) {
    const bool warm = c > 10;
    if (category == "Clear" || (category == "Haze" && warm))
        return {1, "#ffba19", "sunny1.png", "white"};
    if (category == "Clouds" && warm) return {2, "#227093", "cloudy1.png", "white"};
    if (category == "Clouds") return {3, "#7492b3", "cloudcold.png", "white"};
    if (category == "Rain" && warm) return {4, "#60789e", "rain1.png", "white"};
    if (category == "Fog" && !warm && hour >= 6 && hour < 20)
        return {5, "white", "cold.png", "black"};
    return {6, "white", "", "black"};
}

std::optional<std::string> temperature_text(const nlohmann::json& answer) {
    const auto* m = member(answer, "main");
    const auto* t = m ? member(*m, "temp") : nullptr;
    if (!t) return std::nullopt;
    return number_text(*t, "main.temp");
}

std::string category_text(const nlohmann::json& answer) {
    const auto* list = member(answer, "weather");
    if (!list || !list->is_array() || list->empty())
        throw std::runtime_error("answer has no weather category");
    const auto* m = member(list->front(), "main");
    if (!m) throw std::runtime_error("answer has no weather category");
    return number_text(*m, "weather[0].main");
}

std::array<std::string, 5> panel_texts(const nlohmann::json& answer, const std::string& month,
                                       const std::string& date, int c) {
    const auto humidity = number_text(required(answer, "main", "humidity"), "main.humidity");
    const auto pressure = number_text(required(answer, "main", "pressure"), "main.pressure");
    const auto speed = number_text(required(answer, "wind", "speed"), "wind.speed");
    return {month + "  " + date, "Wilgotność: " + humidity + "%", "Ciśnienie: " + pressure + " hPa",
            "Prędkość wiatru: " + speed + " m/s", std::to_string(c) + "°C"};
}

} // namespace pogoda
