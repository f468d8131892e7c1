// Compiled into every program that links the test support: libcurl started before main, as the
// program's main starts it before anything else.
#include "service/http.h"

namespace {
[[maybe_unused]] const bool http_started = (pogoda::start_http(), true);
} // namespace
