#pragma once
// Messages from the system and libcurl, made to sit inside one of ours: "...: connection refused".

#include <cctype>
#include <cstring>
#include <string>

namespace pogoda {

inline std::string lower_first(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// strerror(error), as "connection refused" rather than "Connection refused".
inline std::string os_error(int error) {
    return lower_first(std::strerror(error));
}

} // namespace pogoda
