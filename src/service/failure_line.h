#pragma once
// The program's failure lines on the terminal, all written one way: never a secret kept by
// keep_secret (the access key, a proxy's user name and password), no control character (a
// terminal may take one for a command, and the service's texts and a typed city come from
// outside), and no longer than one limit. They need the terminal writer alone.

#include <cstddef>
#include <string>

namespace pogoda {

inline constexpr std::size_t max_failure_chars = 1000;
// A text from outside quoted in a line (a typed city, the service's message) stops sooner, so
// that what the line is about still shows.
inline constexpr std::size_t max_quoted_chars = 200;

// Writes "pogoda: " and `text` as one terminal line: every kept secret (keep_secret) replaced by
// "***" before anything is cut, control characters by spaces, cut to max_failure_chars.
void failure_line(const std::string& text);

// `text` fit to quote in a failure line: the same, cut to max_quoted_chars.
std::string quoted(const std::string& text);

} // namespace pogoda
