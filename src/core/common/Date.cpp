#include "common/Date.h"

#include <array>
#include <charconv>
#include <cmath>

namespace varnel {

namespace {

constexpr std::int32_t microsecondsPerSecond = 1'000'000;
constexpr int decimals = 6;
// 2001-01-01 00:00 UTC in seconds since 1970.
constexpr double referenceDateSinceUnixEpoch = 978'307'200;
// Seconds that still fit as microseconds in 64 bits (2^63 is about 9.22e18).
constexpr double greatestExactSpan = 9e12;

// The fixed form of the largest double with six decimals: a sign, 309 digits, the point and
// the decimals.
using DecimalText = std::array<char, 1 + 309 + 1 + decimals>;

// The double nearest to a decimal number of the fixed form: from_chars rounds correctly.
double parseDecimal(const char* first, const char* last) {
    double value = 0;
    std::from_chars(first, last, value, std::chars_format::fixed);
    return value;
}

} // namespace

Date::Date() : Date(-referenceDateSinceUnixEpoch, 0) {}

Date::Date(double wholeSeconds, std::int32_t microsecond)
    // Adding zero turns -0 into 0, so that equal dates have equal members.
    : wholeSeconds_(wholeSeconds + 0.0), microsecond_(microsecond) {}

Date Date::fromClock(std::chrono::seconds sinceUnixEpoch, std::chrono::microseconds within) {
    // Exact for every time the clock can tell (its nanoseconds span about 292 years).
    return Date(double(sinceUnixEpoch.count()) - referenceDateSinceUnixEpoch,
                std::int32_t(within.count()));
}

std::optional<Date> Date::fromSecondsSinceReferenceDate(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    // The fixed form with six decimals is rounded from the double's exact value. Scaling by 1e6
    // first would round the product: 0.0278105 lies just below 27,810.5 microseconds, and its
    // product with 1e6 is 27,810.5 exactly, which rounds up.
    DecimalText text;
    const char* end = std::to_chars(text.data(), text.data() + text.size(), seconds,
                                    std::chars_format::fixed, decimals)
                          .ptr;
    const bool negative = text[0] == '-';
    const char* point = end - decimals - 1;
    const double units = parseDecimal(text.data() + (negative ? 1 : 0), point);
    std::int32_t fraction = 0;
    std::from_chars(point + 1, end, fraction);
    if (!negative) {
        return Date(units, fraction);
    }
    // -(units + fraction) as a floor and a part above it; a fraction makes units small enough
    // (below 2^52) to add 1 exactly.
    return fraction == 0 ? Date(-units, 0) : Date(-units - 1, microsecondsPerSecond - fraction);
}

double Date::secondsSinceReferenceDate() const {
    if (microsecond_ == 0) {
        return wholeSeconds_;
    }
    // The decimal number, written out and read back: one correctly rounded conversion, where
    // adding a fraction to the whole seconds would round twice.
    const bool negative = wholeSeconds_ < 0;
    const double units = negative ? -wholeSeconds_ - 1 : wholeSeconds_;
    std::int32_t fraction = negative ? microsecondsPerSecond - microsecond_ : microsecond_;
    DecimalText text;
    char* next = text.data();
    if (negative) {
        *next++ = '-';
    }
    next = std::to_chars(next, text.data() + text.size() - 1 - decimals, units,
                         std::chars_format::fixed, 0)
               .ptr;
    *next = '.';
    for (int digit = decimals; digit > 0; --digit, fraction /= 10) {
        next[digit] = char('0' + fraction % 10);
    }
    return parseDecimal(text.data(), next + 1 + decimals);
}

std::chrono::microseconds Date::since(Date earlier) const {
    using std::chrono::microseconds;
    // Whole seconds are integers: their difference is exact whenever it is below 2^53, and
    // rounding never carries a larger one below the limit.
    const double wholeSeconds = wholeSeconds_ - earlier.wholeSeconds_;
    if (wholeSeconds >= greatestExactSpan) {
        return microseconds::max();
    }
    if (wholeSeconds <= -greatestExactSpan) {
        return microseconds::min();
    }
    return std::chrono::seconds(std::int64_t(wholeSeconds)) +
           microseconds(microsecond_ - earlier.microsecond_);
}

} // namespace varnel
