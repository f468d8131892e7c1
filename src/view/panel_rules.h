#pragma once
// What the weather panel shows for an answer: the rule for a category and a temperature, and
// the texts read from the answer. No widgets here, so tests and the fuzzer can drive it.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace pogoda {

struct PanelRule {
    int number;          // 1..6, the first rule that holds
    std::string panel;   // panel colour, also the labels' background
    std::string picture; // file shown at (170, 130); empty for rule 6, which shows the category
    std::string fcolor;  // labels' text colour
};

// `hour` is the local hour of the lookup: fog is drawn only by day (6 <= hour < 20).
PanelRule panel_rule(const std::string& category, int c, int hour);

// The temperature text of main.temp, or nothing when the answer has none (city not found).
std::optional<std::string> temperature_text(const nlohmann::json& answer);

// weather[0].main as text; throws std::runtime_error when it is missing.
std::string category_text(const nlohmann::json& answer);

// The five panel texts, in the order they are painted: date, humidity, pressure, wind,
// temperature. Throws std::runtime_error when humidity, pressure or wind speed is missing.
std::array<std::string, 5> panel_texts(const nlohmann::json& answer, const std::string& month,
                                       const std::string& date, int c);

} // namespace pogoda
