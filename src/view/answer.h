#pragma once
// Reading an answer: the temperature, the category and the five panel texts. No widgets here,
// so tests and the fuzzer can drive it.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace pogoda {

// The temperature text of main.temp, or nothing when the answer has none (city not found).
std::optional<std::string> temperature_text(const nlohmann::json& answer);

// The service's own word on an answer without weather: its `message` text, or "" when it has
// none.
std::string service_message(const nlohmann::json& answer);

// weather[0].main as text; throws std::runtime_error when it is missing.
std::string category_text(const nlohmann::json& answer);

// The five panel texts, in the order they are painted: date, humidity, pressure, wind,
// temperature. Throws std::runtime_error when humidity, pressure or wind speed is missing.
std::array<std::string, 5> panel_texts(const nlohmann::json& answer, const std::string& month,
                                       const std::string& date, int c);

} // namespace pogoda
