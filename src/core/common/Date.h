#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace varnel {

// A point in time as the system's records keep it: to the microsecond, stored as a double of
// seconds since 2001-01-01 00:00 UTC (the reference date of the home platform's date form).
// Any finite double is a date a record may carry, so a date is held as the whole seconds since
// the reference in a double, which is an integer and holds the floor of every double exactly
// (to 1.8e308 seconds either way), and the microsecond within that second. A count of
// nanoseconds or microseconds in 64 bits would end after about 292 or 292,000 years.
class Date {
public:
    // 1970-01-01 00:00 UTC, like the clock's own zero.
    Date();

    // A time of the system clock, floored to the microsecond: the clock ticks in nanoseconds,
    // the stored form keeps microseconds, and a date read back must equal the one written.
    template <typename Duration>
    Date(std::chrono::sys_time<Duration> time)
        : Date(fromClock(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch(),
                         std::chrono::floor<std::chrono::microseconds>(
                             time - std::chrono::floor<std::chrono::seconds>(time)))) {}

    // The date nearest to `seconds` since the reference date, to the microsecond decided on the
    // double's exact value (an exact half goes to the even microsecond); nothing unless finite.
    static std::optional<Date> fromSecondsSinceReferenceDate(double seconds);

    // The double nearest to this date's seconds since the reference date. Between about 1729
    // and 2273 doubles are finer than a microsecond, so the date read from it is this one;
    // beyond, where they are coarser, a date read from a double gives that double back.
    double secondsSinceReferenceDate() const;

    // The time from `earlier` to this date, exact while it fits microseconds (about 285,000
    // years either way) and clamped beyond, so that a far date still compares as far.
    std::chrono::microseconds since(Date earlier) const;

    // In time order; the whole seconds are the floor, so the members compare in turn.
    friend auto operator<=>(const Date&, const Date&) = default;

private:
    Date(double wholeSeconds, std::int32_t microsecond);
    static Date fromClock(std::chrono::seconds sinceUnixEpoch, std::chrono::microseconds within);

    double wholeSeconds_;      // since the reference date; an integer, never -0
    std::int32_t microsecond_; // 0 to 999,999
};

} // namespace varnel
