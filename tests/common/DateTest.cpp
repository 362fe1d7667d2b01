/*
 * Checks Date, a time kept to the microsecond, against doubles of seconds since the 2001-01-01
 * reference date and against the system clock. The tests cover reading a double into a date and
 * writing it back, ordering across the whole double range, the clamped time between two dates, and
 * the flooring of nanosecond clock times. The helper fromSeconds unwraps the optional read so the
 * tables stay short.
 */
#include "common/Date.h"

#include "DatePrinting.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using varnel::Date;
using namespace std::chrono;

constexpr double largest = std::numeric_limits<double>::max();
const Date referenceDate = sys_days(2001y / 1 / 1);

// A failed read marks the test failed but still returns the default 1970 date, so table loops keep
// running and report every bad row.
Date fromSeconds(double seconds) {
    const std::optional<Date> date = Date::fromSecondsSinceReferenceDate(seconds);
    EXPECT_TRUE(date) << seconds;
    return date.value_or(Date());
}

// The microsecond is decided on the double's exact value, never on a rounded product with 1e6.
TEST(Date, ADoubleReadsAsItsNearestMicrosecond) {
    // Worked rows: 0.0078125 is 2^-7, exactly 7,812.5 microseconds, so the tie goes to the even
    // 7,812; 0.0234375 is three times that, 23,437.5, and goes up to the even 23,438. 0x1p-12
    // seconds is about 244.14 microseconds, so the row near 2^40 keeps 244.
    const struct {
        double seconds;
        std::int64_t microseconds; // since the reference date
    } rows[] = {
        {0, 0},
        {5e-324, 0},
        {-5e-324, 0},
        {1e-6, 1},
        {5e-7, 0},           // just below half a microsecond
        {1.5e-6, 2},         // just above one and a half
        {0.0278105, 27'810}, // its product with 1e6 is 27,810.5 exactly
        {1.0000005, 1'000'001},
        {0.0078125, 7'812},  // exactly half: to the even one
        {0.0234375, 23'438}, // exactly half: to the even one
        {0.9999996, 1'000'000},
        {-4e-7, 0},
        {-0.25, -250'000},
        {-1.9999996, -2'000'000},
        {-978'307'199.999999, -978'307'199'999'999},
        {-978'307'199.9999996, -978'307'200'000'000},
        {0x1p40 + 0x1p-12, 1'099'511'627'776'000'244}, // 244.14 microseconds
        {8e12 + 0.5, 8'000'000'000'000'500'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.seconds);
        EXPECT_EQ(fromSeconds(row.seconds).since(referenceDate), microseconds(row.microseconds));
    }
    // NaN and both infinities have no microsecond count, so the read gives nullopt instead of a
    // date.
    for (const double seconds : {std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(Date::fromSecondsSinceReferenceDate(seconds), std::nullopt) << seconds;
    }
}

// A date read from any finite double is written as a double that reads as the same date; where
// doubles are coarser than a microsecond, that is the double itself.
TEST(Date, EveryFiniteDoubleReadsBackAsTheSameDate) {
    // The hand-picked values cover the extremes, the edge of double precision near 2^52 and 2^53,
    // the smallest subnormal, and rows taken from the rounding table.
    std::vector<double> doubles = {largest,
                                   -largest,
                                   1e300,
                                   1e20,
                                   0x1p53 + 2,
                                   0x1p52 + 1,
                                   0x1p33,
                                   1e15,
                                   -1e15,
                                   0x1p40 + 0x1p-12,
                                   6'311'347'200.000001,
                                   0.0278105,
                                   -0.25,
                                   5e-324};
    // A fixed seed keeps the 20,000 values the same on every run. bit_cast of 64 random bits
    // reaches every exponent, and non-finite patterns are skipped because they cannot be read.
    std::mt19937_64 random(2026);
    while (doubles.size() < 20'000) {
        const double any = std::bit_cast<double>(random());
        if (std::isfinite(any)) {
            doubles.push_back(any);
        }
    }
    for (const double seconds : doubles) {
        const Date date = fromSeconds(seconds);
        const double written = date.secondsSinceReferenceDate();
        ASSERT_EQ(fromSeconds(written), date) << seconds;
        // At 2^33 seconds a double's step is 2^-19 seconds, about 1.9 microseconds, so
        // neighbouring doubles read as different dates and the original must come back unchanged;
        // below that only the date has to survive.
        if (std::fabs(seconds) >= 0x1p33) {
            ASSERT_EQ(written, seconds);
        }
    }
}

TEST(Date, DatesCompareInTimeOrderFromTheSmallestDoubleToTheLargest) {
    // The list runs from the most negative double to the largest, with clock-built dates placed
    // among read ones. Each neighbour pair is checked with <, > and != so the three operators
    // agree.
    const Date ordered[] = {
        fromSeconds(-largest),
        fromSeconds(-1e20),
        Date(sys_days(1678y / 1 / 1)),
        Date(), // 1970-01-01
        fromSeconds(-978'307'199.999999),
        fromSeconds(-0.25),
        referenceDate,
        fromSeconds(1e-6),
        fromSeconds(0.0278105),
        Date(sys_days(2262y / 1 / 1)),
        fromSeconds(0x1p40 + 0x1p-12),
        fromSeconds(1e15),
        fromSeconds(1e20),
        fromSeconds(largest),
    };
    for (std::size_t index = 0; index + 1 < std::size(ordered); ++index) {
        SCOPED_TRACE(index);
        EXPECT_LT(ordered[index], ordered[index + 1]);
        EXPECT_GT(ordered[index + 1], ordered[index]);
        EXPECT_NE(ordered[index], ordered[index + 1]);
    }
    // Minus 978,307,200 seconds is the 1970 default date, and negative zero reads as the reference
    // date itself.
    EXPECT_EQ(fromSeconds(-978'307'200), Date());
    EXPECT_EQ(fromSeconds(-0.0), referenceDate);
}

TEST(Date, TheTimeBetweenTwoDatesIsExactOrClampedNeverWrapped) {
    // Signed 64-bit microseconds end near 9.22e18, about 9.22e12 seconds. So 8e12 + 0.5 seconds
    // still fits exactly, while 1e15 seconds does not and is clamped to max or min by the sign of
    // the difference.
    const struct {
        const char* story;
        Date later;
        Date earlier;
        microseconds expected;
    } rows[] = {
        {"a microsecond after 1970", fromSeconds(-978'307'199.999999), Date(), 1us},
        {"a week", Date(sys_days(2024y / 1 / 8)), Date(sys_days(2024y / 1 / 1)), 604'800s},
        {"across a second, backwards", fromSeconds(0.25), fromSeconds(1.75), -1'500'000us},
        {"the clock's whole span", Date(sys_days(2262y / 4 / 11)), Date(sys_days(1677y / 9 / 22)),
         sys_days(2262y / 4 / 11) - sys_days(1677y / 9 / 22)},
        {"just within the exact span", fromSeconds(8e12 + 0.5), referenceDate,
         8'000'000'000'000'500'000us},
        {"from now to far in the future", Date(sys_days(2026y / 1 / 1)), fromSeconds(1e15),
         microseconds::min()},
        {"from far in the past", fromSeconds(1e15), Date(), microseconds::max()},
        {"the largest span of all", fromSeconds(largest), fromSeconds(-largest),
         microseconds::max()},
        {"the largest span of all, backwards", fromSeconds(-largest), fromSeconds(largest),
         microseconds::min()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        EXPECT_EQ(row.later.since(row.earlier), row.expected);
    }
}

// The clock ticks in nanoseconds: its times are floored to the microsecond, before 1970 too.
TEST(Date, ClockTimesAreFlooredToTheMicrosecond) {
    const sys_seconds mayFirst = sys_days(2024y / 5 / 1) + 12h;
    // 123,456,789 ns keeps 123,456 microseconds, and -1 ns floors to -1 microsecond instead of
    // truncating toward zero.
    EXPECT_EQ(Date(mayFirst + 123'456'789ns), Date(mayFirst + 123'456us));
    EXPECT_EQ(Date(sys_time<nanoseconds>(-1ns)), Date(sys_time<microseconds>(-1us)));
    // Noon on 2024-05-01 is 736,257,600 seconds past the reference date, and 1.5 s later is
    // written with its fraction intact.
    EXPECT_EQ(Date(mayFirst).secondsSinceReferenceDate(), 736'257'600);
    EXPECT_EQ(Date(mayFirst + 1500ms).secondsSinceReferenceDate(), 736'257'601.5);
}

} // namespace
