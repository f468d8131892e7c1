#include "service/settings.h"

#include <QStandardPaths>

#include <charconv>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace pogoda {
namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

[[noreturn]] void bad(const std::string& file, const std::string& what) {
    throw std::runtime_error("cannot use " + file + ": " + what);
}

} // namespace

Settings parse_settings(const std::string& text, const std::string& file) {
    Settings s;
    bool have_key = false;
    std::string section;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (n == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') bad(file, "line " + std::to_string(n) + " is not a [section]");
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos)
            bad(file, "line " + std::to_string(n) + " is not a setting (name = value)");
        if (section != "service") continue;
        std::string name = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (name == "base_url") {
            // scheme, host and an optional port; nothing after them but one slash
            static const std::regex url(
                R"(^https?://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?/?$)");
            if (!std::regex_match(value, url))
                bad(file, "[service] base_url must be http:// or https:// with a host and an "
                          "optional port, such as https://api.openweathermap.org");
            if (value.back() == '/') value.pop_back();
            s.base_url = value;
        } else if (name == "api_key") {
            static const std::regex hex32("^[0-9a-f]{32}$");
            if (!std::regex_match(value, hex32))
                bad(file, "[service] api_key must be 32 lowercase hexadecimal characters");
            s.api_key = value;
            have_key = true;
        } else if (name == "timeout_s") {
            long t = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
            if (ec != std::errc() || p != value.data() + value.size() || t < 1 || t > 3600)
                bad(file, "[service] timeout_s must be a whole number of seconds from 1 to 3600");
            s.timeout_s = t;
        }
    }
    if (!have_key)
        bad(file, "[service] api_key is not set; get a key at openweathermap.org and put "
                  "api_key = YOUR_KEY under [service]");
    return s;
}

std::filesystem::path settings_path() {
    std::filesystem::path here = "pogoda.ini";
    std::error_code ec;
    if (std::filesystem::exists(here, ec)) return here;
    auto dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (dir.isEmpty()) return here;
    return std::filesystem::path(dir.toStdString()) / "pogoda.ini";
}

Settings load_settings() {
    auto path = settings_path();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            throw std::runtime_error(
                "no settings: create " + path.string() +
                " with [service] api_key = YOUR_KEY (a key from openweathermap.org)");
        throw std::runtime_error("cannot read " + path.string());
    }
    std::stringstream text;
    text << f.rdbuf();
    if (f.bad()) throw std::runtime_error("cannot read " + path.string());
    return parse_settings(text.str(), path.string());
}

} // namespace pogoda
