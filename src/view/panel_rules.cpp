/*
 * Picks the first of six panel rules that holds for a category, temperature and hour, and fills it
 * from layout's rule_looks; also maps a category to its picture name.
 */
#include "view/panel_rules.h"

#include "view/layout.h"

namespace pogoda {
namespace {

int rule_number(const std::string& category, int c, int hour) {
    const bool warm = c > 10;
    if (category == "Clear" || (category == "Haze" && warm)) return 1;
    if (category == "Clouds" && warm) return 2;
    if (category == "Clouds") return 3;
    if (category == "Rain" && warm) return 4;
    // Fog at 5 degrees at hour 20 fails the day test, giving rule 6.
    if (category == "Fog" && !warm && hour >= 6 && hour < 20) return 5;
    return 6;
}

} // namespace

PanelRule panel_rule(const std::string& category, int c, int hour) {
    const int n = rule_number(category, c, hour);
    // Rules count from 1; the table from 0.
    const auto& look = layout::rule_looks[n - 1];
    return {n, look.bcolor, look.picture, look.fcolor};
}

std::string picture_name(const std::string& category) {
    for (const auto& p : layout::picture_names)
        if (category == p.category) return p.name;
    return category;
}

} // namespace pogoda
