#pragma once
// How answer values become screen text, and kelvin become whole degrees. No widgets here.

#include <nlohmann/json.hpp>

#include <string>

namespace pogoda {

// Shortest text that reads back to the same double, with at least one digit after the point:
// 3.6, 10.0, 100000.0; exponent form outside 1e-4 .. 1e16 (1e+16, 1.5e-05); inf, nan.
std::string float_text(double v);

// Integers as their digits, other numbers as float_text, strings as themselves.
// Throws std::runtime_error for any other JSON value; `what` names it in the message.
std::string number_text(const nlohmann::json& v, const std::string& what);

// Kelvin text -> whole degrees Celsius: cut toward zero, then minus 273 (285.93 gives 12).
// Throws std::runtime_error for text that is not a finite number or is out of range.
int degrees(const std::string& kelvin);

} // namespace pogoda
