#pragma once
// The time of one request: its deadline, when a kept connection's silence is raced, what a name
// lookup and a connection may take, and when the loop that runs it wakes; and how long a kept
// connection and the names found are used again. The client reads the clock here alone and
// compares no times itself; the rest works on the time it is given.

#include <chrono>
#include <initializer_list>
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
// While a new connection is being made, the loop wakes at least this often. libcurl 7.88's
// timer wakes it when a host's next address is due (half of connect_limit), but then takes
// that address only on a later turn, and sets no timer for it: without another look the
// connection sat on the first address until connect_limit.
inline constexpr milliseconds longest_sleep{100};
// libcurl's own limits stand behind the loop's deadline by this much, so that the loop, which
// knows what was going on, is the one to give up.
inline constexpr milliseconds backstop_margin{500};
// A kept connection idle for longer is not used again: a suspend or a new network has often
// made it silent by then.
inline constexpr long max_idle_s = 60;
// How long the addresses found for a name are used again, as libcurl keeps those it finds.
inline constexpr std::chrono::seconds names_kept{60};

struct Budget {
    Clock::time_point start, deadline;
    milliseconds race_wait;

    Budget(Clock::time_point now, std::chrono::seconds limit);

    // The clock, read.
    static Clock::time_point now() { return Clock::now(); }

    // What is left of the limit at `now`, never below zero.
    milliseconds left(Clock::time_point now) const;
    bool over(Clock::time_point now) const { return now >= deadline; }
    // When a request sent on a kept connection at `sent_at`, silent since, is raced.
    Clock::time_point race_due(Clock::time_point sent_at) const { return sent_at + race_wait; }
    bool raced(Clock::time_point sent_at, Clock::time_point now) const {
        return now >= race_due(sent_at);
    }
    // libcurl's whole-transfer limit for an attempt started at `now`.
    milliseconds transfer_limit(Clock::time_point now) const;
    // libcurl's connect-phase limit for an attempt started at `now`: connect_limit, or all that
    // is left where the connect phase holds a name lookup (a proxy that looks the name up).
    milliseconds connect_phase(Clock::time_point now, bool holds_lookup) const;
    // When a connection begun at `started` is given up unless made: at connect_limit.
    static Clock::time_point connect_due(Clock::time_point started) {
        return started + connect_limit;
    }
    // When the address tried from `now`, for a connection begun at `began`, is given up unless
    // connected: with `more` addresses after it at half of what is left of connect_limit, as
    // libcurl gives them; the last at connect_limit.
    static Clock::time_point address_due(Clock::time_point began, Clock::time_point now,
                                         bool more) {
        const Clock::time_point end = connect_due(began);
        return more && now < end ? now + (end - now) / 2 : end;
    }
    static bool reached(Clock::time_point due, Clock::time_point now) { return now >= due; }
    // The loop's next look while a new connection is being made.
    static Clock::time_point soon(Clock::time_point now) { return now + longest_sleep; }
    // Whether a connection that last answered at `last_answer` may still be used.
    static bool connection_usable(Clock::time_point last_answer, Clock::time_point now) {
        return now - last_answer < std::chrono::seconds(max_idle_s);
    }
    // Whether the addresses found at `found_at` may still be used.
    static bool names_usable(Clock::time_point found_at, Clock::time_point now) {
        return now - found_at < names_kept;
    }
    // How long the loop may sleep at `now`: until the deadline or the earliest moment in `due`
    // (a race, a connection's limit), whichever comes first. libcurl's own timer the loop's
    // wait keeps of itself, and a name found wakes it through its pipe.
    milliseconds sleep(Clock::time_point now,
                       std::initializer_list<std::optional<Clock::time_point>> due) const;
};

} // namespace pogoda
