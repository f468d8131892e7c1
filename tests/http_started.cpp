// Compiled into every program that links the test support: a UTF-8 character type and libcurl
// started before main, as the program's main has them before anything else, whatever locale
// the tests are run in.
#include "app/process.h"
#include "service/http.h"

namespace {
[[maybe_unused]] const bool http_started =
    (pogoda::use_utf8_characters(), pogoda::start_http(), true);
} // namespace
