#include "service/failure_line.h"

#include "service/terminal.h"
#include "service/weather_data.h"

namespace pogoda {

void failure_line(const std::string& text) {
    terminal_line("pogoda: " + one_line(without_key(text), max_failure_chars));
}

std::string quoted(const std::string& text) {
    return one_line(without_key(text), max_quoted_chars);
}

} // namespace pogoda
