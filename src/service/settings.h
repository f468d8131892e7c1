#pragma once
// The weather service settings, read from pogoda.ini.

#include <filesystem>
#include <optional>
#include <string>

namespace pogoda {

// Settings made in code start from these defaults; pogoda.ini's reader starts from those of its
// table of names (settings.cpp), which are the same.
struct Settings {
    std::string base_url = "https://api.openweathermap.org";
    // host[:port] of base_url as it was checked; a failed request names it
    std::string host = "api.openweathermap.org";
    std::string api_key;
    long timeout_s = 10;
};

// Parses the text of a pogoda.ini; `file` names it in error messages. Refuses an unknown name or
// section, a name given twice and a setting before [service], as it does a bad value: throws
// std::runtime_error naming the file, the line where there is one, and the setting (never the
// key's value). The key read is handed to keep_secret.
// base_url is kept as libcurl reads it, scheme://host[:port], so that the requests go to the
// host checked here.
Settings parse_settings(const std::string& text, const std::string& file);

// `s` with base_url (and its host) checked as pogoda.ini's is: for settings made in code.
// Throws std::runtime_error as parse_settings does.
Settings with_base_url(Settings s, const std::string& url);

// The user's configuration folder: XDG_CONFIG_HOME, otherwise HOME/.config; each only where it is
// an absolute path. Nothing when neither is.
std::optional<std::filesystem::path> config_folder();

// The file that would be read: ./pogoda.ini, otherwise pogoda/pogoda.ini in config_folder().
std::filesystem::path settings_path();

// Reads and checks settings_path(). A missing file is reported like a missing key; anything
// but a regular file of at most 64 KiB is refused without being read (a FIFO never blocks).
// A good file that its group or others may read gets one line on the terminal, and is used;
// a bad one gets only the error.
Settings load_settings();
// The same, the line for a file others may read put in `line` instead of written, for the
// caller to write when it would have been.
Settings load_settings_holding_line(std::string& line);

} // namespace pogoda
