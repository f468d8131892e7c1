#pragma once
// The weather service settings, read from pogoda.ini.

#include <filesystem>
#include <string>

namespace pogoda {

struct Settings {
    std::string base_url = "https://api.openweathermap.org";
    std::string api_key;
    long timeout_s = 10;
};

// Parses the text of a pogoda.ini; `file` names it in error messages.
// Throws std::runtime_error naming the file and the setting (never the key's value).
Settings parse_settings(const std::string& text, const std::string& file);

// The file that would be read: ./pogoda.ini, otherwise the one in the user's configuration folder.
std::filesystem::path settings_path();

// Reads and checks settings_path(); a missing file is reported like a missing key.
Settings load_settings();

} // namespace pogoda
