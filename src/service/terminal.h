#pragma once
// The program's lines to the terminal (stderr), which never hold up the window.

#include <cstddef>
#include <string>
#include <string_view>

namespace pogoda {

// Writes `line` and a newline to stderr in one write that does not wait: where stderr cannot
// take the whole line at once (a full pipe, a stopped terminal), the line is dropped. A line
// longer than a pipe takes whole (PIPE_BUF) is cut, marked by "...". Safe from any thread.
void terminal_line(std::string_view line);

// `text` made fit for one line of a log: control characters (C0, DEL, C1) become spaces, and it is
// cut to `max_chars` characters (never inside a UTF-8 sequence), marked by "..." where cut.
std::string one_line(const std::string& text, std::size_t max_chars);

// What no line may ever hold, known once the settings are read or a proxy is chosen: the access
// key, a proxy's user name and password. Kept for the rest of the run; "" is ignored. Safe from
// any thread.
void keep_secret(std::string secret);
// `text` with every kept secret replaced by "***": secrets that overlap (one inside another,
// or the end of one the start of another) by one "***" for them all. A secret shorter than 8
// bytes goes only where it stands as a word of its own.
std::string without_secrets(std::string text);
// For tests: forgets every kept secret.
void forget_secrets();

} // namespace pogoda
