#pragma once
// Medians, spreads and the one line each figure prints.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const double at = q * (v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const auto hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - lo);
}

inline double median(const std::vector<double>& v) {
    return quantile(v, .5);
}

inline std::string spread(const std::vector<double>& v, const char* unit) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f %s (%.2f-%.2f)", median(v), unit, quantile(v, .25),
                  quantile(v, .75));
    return buf;
}

// Measured over floor. Runs made side by side (as many of each) give the median of their ratios,
// which a machine busy with other work for a while blurs less than a ratio of medians.
inline double ratio(const std::vector<double>& measured, const std::vector<double>& floor) {
    if (measured.size() != floor.size()) return median(measured) / median(floor);
    std::vector<double> r;
    for (std::size_t i = 0; i < measured.size(); ++i)
        r.push_back(measured[i] / floor[i]);
    return median(r);
}

// figure | measured | floor | ratio | goal. A goal of 0 means the figure has none.
inline void ratio_row(const char* figure, const std::vector<double>& measured,
                      const std::vector<double>& floor, const char* unit, double goal) {
    const double r = ratio(measured, floor);
    char verdict[32] = "";
    if (goal > 0)
        std::snprintf(verdict, sizeof verdict, "<= %-5.2f %s", goal, r <= goal ? "met" : "MISSED");
    std::printf("%-34s %-28s %-28s %6.2f  %s\n", figure, spread(measured, unit).c_str(),
                spread(floor, unit).c_str(), r, goal > 0 ? verdict : "none");
}

inline void plain_row(const char* figure, const std::string& measured, const std::string& floor,
                      const std::string& goal, bool met) {
    std::printf("%-34s %-28s %-28s %6s  %-8s %s\n", figure, measured.c_str(), floor.c_str(), "",
                goal.c_str(), met ? "met" : "MISSED");
}

// A figure shown for reading the others, with no goal of its own.
inline void info_row(const char* figure, const std::string& measured) {
    std::printf("%-34s %s\n", figure, measured.c_str());
}

// A field of /proc/PID/status or smaps_rollup, in KiB.
inline double proc_kib(const std::string& file, const std::string& field) {
    std::ifstream in(file);
    std::string name;
    double value;
    std::string unit;
    while (in >> name) {
        if (name == field + ":") {
            in >> value;
            return value;
        }
    }
    return 0;
}

} // namespace bench
