#pragma once
// The time of one request: its deadline, when a kept connection's silence is raced, what a name
// lookup and a connection may take, and when the loop that runs it wakes. All of the request's
// time arithmetic is here, on a clock the caller passes in.

#include <chrono>
#include <optional>

namespace pogoda {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request that went out on a kept connection and has had no byte back for this long gets a
// new connection beside it with the same request (half the time limit when that is shorter);
// the first complete answer wins.
inline constexpr milliseconds silent_wait{2000};
// TCP and TLS of one new connection, at most, once its name is found; libcurl gives the first
// of several addresses half of it before it tries the next. Finding a name has the whole limit.
inline constexpr milliseconds connect_limit{4000};
// The loop wakes at least this often, so that nothing it watches is acted on late.
inline constexpr milliseconds longest_sleep{100};
// libcurl's own limits stand behind the loop's deadline by this much, so that the loop, which
// knows what was going on, is the one to give up.
inline constexpr milliseconds backstop_margin{500};

struct Budget {
    Clock::time_point start, deadline;
    milliseconds race_wait;

    Budget(Clock::time_point now, std::chrono::seconds limit);

    // What is left of the limit at `now`, never below zero.
    milliseconds left(Clock::time_point now) const;
    bool over(Clock::time_point now) const { return now >= deadline; }
    // When a request sent on a kept connection at `sent_at`, silent since, is raced.
    Clock::time_point race_due(Clock::time_point sent_at) const { return sent_at + race_wait; }
    // libcurl's whole-transfer limit for an attempt started at `now`.
    milliseconds transfer_limit(Clock::time_point now) const;
    // libcurl's connect-phase limit for an attempt started at `now`: connect_limit, or all that
    // is left where the connect phase holds a name lookup (a proxy that looks the name up).
    milliseconds connect_phase(Clock::time_point now, bool holds_lookup) const;
    // How long the loop may sleep at `now`: until the deadline, the race (when one is due), and
    // never longer than longest_sleep.
    milliseconds sleep(Clock::time_point now, std::optional<Clock::time_point> race) const;
};

} // namespace pogoda
