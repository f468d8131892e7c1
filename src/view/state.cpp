#include "view/state.h"

namespace pogoda {
namespace {

// English whatever the locale, which Qt takes from the environment.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month of a date in Polish: "17 grudnia", not "Dec 17" in an English voice.
const char* const said_months[12] = {"stycznia", "lutego",       "marca",     "kwietnia",
                                     "maja",     "czerwca",      "lipca",     "sierpnia",
                                     "września", "października", "listopada", "grudnia"};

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
    said_date = QString::number(tm.tm_mday) + ' ' + QString::fromUtf8(said_months[tm.tm_mon]);
}

int local_hour() {
    return local_now().tm_hour;
}

} // namespace pogoda
