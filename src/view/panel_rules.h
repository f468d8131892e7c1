#pragma once
// The panel rule for a category and a temperature. No widgets here, so tests and the fuzzer
// can drive it.

#include <string>

namespace pogoda {

struct PanelRule {
    int number;          // 1..6, the first rule that holds
    std::string bcolor;  // panel colour, also the labels' background
    std::string picture; // file shown in the panel; empty for rule 6, which shows the category
    std::string fcolor;  // labels' text colour
};

// `hour` is the local hour of the lookup: fog is drawn only by day (6 <= hour < 20).
PanelRule panel_rule(const std::string& category, int c, int hour);

// The weather picture's accessible name for a category: its Polish word, or the category as
// it came for one without a picture of its own.
std::string picture_name(const std::string& category);

} // namespace pogoda
