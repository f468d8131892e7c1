#pragma once
// The program's lines to the terminal (stderr), which never hold up the window.

#include <string_view>

namespace pogoda {

// Writes `line` and a newline to stderr in one write that does not wait: where stderr cannot
// take the whole line at once (a full pipe, a stopped terminal), the line is dropped. A line
// longer than a pipe takes whole (PIPE_BUF) is cut, marked by "...". Safe from any thread.
void terminal_line(std::string_view line);

} // namespace pogoda
