#pragma once
// Messages from the system and libcurl, made to sit inside one of ours: "...: connection refused".

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

namespace pogoda {

inline std::string lower_first(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// A size as a message names it: "1 MiB", "64 KiB", "100 bytes".
inline std::string size_text(std::size_t bytes) {
    if (bytes >= 1 << 20 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1 << 10 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// strerror(error), as "connection refused" rather than "Connection refused".
inline std::string os_error(int error) {
    return lower_first(std::strerror(error));
}

} // namespace pogoda
