/*
 * Works out one request's times from its start and limit: what is left, libcurl's limits, and how
 * long the loop sleeps. The methods here take the moment they are asked about.
 */
#include "service/budget.h"

#include <algorithm>

namespace pogoda {

using std::chrono::duration_cast;

// With a 3 s limit, race_wait is min(2000, 1500) = 1500 ms.
Budget::Budget(Clock::time_point now, std::chrono::seconds limit)
    : start(now), deadline(now + limit),
      race_wait(std::min<milliseconds>(silent_wait, duration_cast<milliseconds>(limit) / 2)) {}

milliseconds Budget::left(Clock::time_point now) const {
    return std::max(milliseconds(0), duration_cast<milliseconds>(deadline - now));
}

milliseconds Budget::transfer_limit(Clock::time_point now) const {
    // Never below 1 ms, since libcurl reads 0 as no limit: past the deadline this gives 1 + 500 =
    // 501 ms.
    return std::max(left(now), milliseconds(1)) + backstop_margin;
}

milliseconds Budget::connect_phase(Clock::time_point now, bool holds_lookup) const {
    const milliseconds all = transfer_limit(now);
    return holds_lookup ? all : std::min(all, connect_limit);
}

milliseconds Budget::sleep(Clock::time_point now,
                           std::initializer_list<std::optional<Clock::time_point>> due) const {
    // rounded up, so that the loop wakes at or after the moment, not just before it
    auto until = [&](Clock::time_point t) {
        const auto d = t - now;
        const auto ms = duration_cast<milliseconds>(d);
        // A due time 1.2 ms away truncates to 1 ms, which is short of it, so 2 ms.
        return std::max(milliseconds(0), ms < d ? ms + milliseconds(1) : ms);
    };
    milliseconds s = until(deadline);
    for (const auto& t : due)
        if (t) s = std::min(s, until(*t));
    return s;
}

} // namespace pogoda
