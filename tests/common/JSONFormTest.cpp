/*
 * Checks JSONForm's date and optional-text readers, its date writer and its parse, with each error
 * compared as a JSONFormError of a code and the member name. Dates are seconds since 1 January
 * 2001, readable from integers and doubles alike. They are written as an integer while a whole
 * second fits a signed 64-bit integer and as a double otherwise. Each readable value must also
 * survive a round trip through JSONForm::date.
 */
#include "common/JSONForm.h"

#include "CommonErrorPrinters.h"
#include "DatePrinting.h"
#include "ErrorOf.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using namespace varnel;
using namespace std::chrono;
using test::errorOf;

// 2024-05-01 12:00:00 UTC.
const sys_seconds mayFirst{seconds(1'714'564'800)};

// value() throws when the seconds give no Date, so it is used only with values the cases expect to
// be readable.
Date fromSeconds(double seconds) {
    return Date::fromSecondsSinceReferenceDate(seconds).value();
}

TEST(JSONFormTest, DatesAreSecondsSince2001) {
    // 978'307'200 is the Unix time of the 2001 reference, so 736'257'600 + 978'307'200 =
    // 1'714'564'800, the mayFirst instant, and -978'307'200 lands on the default Date.
    const struct {
        nlohmann::json value;
        Date date;
    } readable[] = {
        {736'257'600, mayFirst},
        {736'257'601.5, Date(mayFirst + milliseconds(1500))},
        {0, sys_seconds(seconds(978'307'200))},
        {-978'307'200, Date()},
        {1'000'000'000'000'000, fromSeconds(1e15)},
        {18'446'744'073'709'551'615ULL, fromSeconds(18'446'744'073'709'551'615.0)},
        {1e300, fromSeconds(1e300)},
        {-1e13, fromSeconds(-1e13)},
    };
    for (const auto& c : readable) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(JSONForm::readDate({{"at", c.value}}, "at"), c.date);
        EXPECT_EQ(JSONForm::readDate({{"at", JSONForm::date(c.date)}}, "at"), c.date);
    }
    // A whole second is written as an integer while one fits.
    EXPECT_TRUE(JSONForm::date(mayFirst).is_number_integer());
    EXPECT_TRUE(JSONForm::date(fromSeconds(-1e13)).is_number_integer());
    // Doubles near 2^63 lie 1024 apart, so 0x1p63 - 1024 is the largest one below 2^63 and still
    // fits a signed 64-bit integer, while 2^63 itself does not.
    EXPECT_TRUE(JSONForm::date(fromSeconds(0x1p63 - 1024)).is_number_integer());
    EXPECT_TRUE(JSONForm::date(fromSeconds(0x1p63)).is_number_float());
    EXPECT_TRUE(JSONForm::date(Date(mayFirst + milliseconds(1500))).is_number_float());

    using E = JSONFormErrorCode;
    const struct {
        nlohmann::json record;
        JSONFormError error;
    } refused[] = {
        {{{"at", "736257600"}}, JSONFormError(E::typeMismatch, QStringLiteral("at"))},
        {{{"at", true}}, JSONFormError(E::typeMismatch, QStringLiteral("at"))},
        {{{"other", 1}}, JSONFormError(E::keyNotFound, QStringLiteral("at"))},
        {{{"at", std::numeric_limits<double>::quiet_NaN()}},
         JSONFormError(E::dataCorrupted, QStringLiteral("at"))},
        {{{"at", std::numeric_limits<double>::infinity()}},
         JSONFormError(E::dataCorrupted, QStringLiteral("at"))},
    };
    // A string of digits and a Boolean are type mismatches and a missing member is keyNotFound.
    // NaN and infinity are numbers but name no instant, so they are dataCorrupted.
    for (const auto& c : refused) {
        EXPECT_EQ(errorOf<JSONFormError>([&] { JSONForm::readDate(c.record, "at"); }), c.error)
            << c.record.dump();
    }
}

// The clock ticks in nanoseconds, which a double of seconds cannot hold; its time, taken to the
// microsecond, reads back exactly, from 1970 to the clock's end in 2262.
TEST(JSONFormTest, ClockTimesReadBackEqual) {
    // A fixed seed draws the same 20,000 ticks on each run, so a failing instant repeats and is
    // printed through its written value.
    std::mt19937_64 random(2026);
    std::uniform_int_distribution<std::int64_t> tick(0, std::numeric_limits<std::int64_t>::max());
    for (int round = 0; round < 20'000; ++round) {
        const Date date = sys_time<nanoseconds>(nanoseconds(tick(random)));
        ASSERT_EQ(JSONForm::readDate({{"at", JSONForm::date(date)}}, "at"), date)
            << JSONForm::date(date).dump();
    }
}

TEST(JSONFormTest, OptionalMembersReadNullAsAbsentButKeepTheirType) {
    const nlohmann::json record = {{"null", nullptr}, {"text", "x"}, {"number", 1}};
    // A null member and a missing one both read as no text, but a present number is a type error,
    // and the required reader treats null as a type error too.
    EXPECT_EQ(JSONForm::readOptionalText(record, "null"), std::nullopt);
    EXPECT_EQ(JSONForm::readOptionalText(record, "missing"), std::nullopt);
    EXPECT_EQ(JSONForm::readOptionalText(record, "text"), QStringLiteral("x"));
    EXPECT_EQ(errorOf<JSONFormError>([&] { JSONForm::readOptionalText(record, "number"); }),
              JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("number")));
    EXPECT_EQ(errorOf<JSONFormError>([&] { JSONForm::readText(record, "null"); }),
              JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("null")));
}

TEST(JSONFormTest, ParseTurnsANumberBeyondADoubleIntoARecordError) {
    EXPECT_EQ(JSONForm::parse(R"({"a":[1.5,"x"]})"), nlohmann::json::parse(R"({"a":[1.5,"x"]})"));
    // Strictly valid JSON that the parser cannot hold.
    EXPECT_EQ(errorOf<JSONFormError>([] { JSONForm::parse(R"({"a":1e999})"); }),
              JSONFormError(JSONFormErrorCode::dataCorrupted, QString()));
}

} // namespace
