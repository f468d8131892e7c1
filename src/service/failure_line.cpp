/*
 * Both functions mask kept secrets first, then flatten to one line and cut; they differ only in
 * the prefix and the limit.
 */
#include "service/failure_line.h"

#include "service/terminal.h"

namespace pogoda {

void failure_line(const std::string& text) {
    terminal_line("pogoda: " + one_line(without_secrets(text), max_failure_chars));
}

std::string quoted(const std::string& text) {
    return one_line(without_secrets(text), max_quoted_chars);
}

} // namespace pogoda
