#pragma once
// A started program's stderr, read until it says its first screen is painted.

#include <poll.h>
#include <unistd.h>

#include <string>

namespace bench {

inline const char* const painted = "first screen painted";

// What came on fd until the program said so, it closed, or 30 s passed without a word.
inline std::string read_until_painted(int fd) {
    std::string seen;
    char buf[512];
    ssize_t n;
    pollfd p{fd, POLLIN, 0};
    while (seen.find(painted) == std::string::npos && poll(&p, 1, 30'000) == 1 &&
           (n = read(fd, buf, sizeof buf)) > 0)
        seen.append(buf, n);
    return seen;
}

} // namespace bench
