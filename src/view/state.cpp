#include "view/state.h"

namespace pogoda {
namespace {

// English whatever the locale, which Qt takes from the environment.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm local_now() {
    const std::time_t t = now();
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

void set_date_text() {
    const std::tm tm = local_now();
    month = month_names[tm.tm_mon];
    date = QString::asprintf("%02d", tm.tm_mday);
}

int local_hour() {
    return local_now().tm_hour;
}

} // namespace pogoda
