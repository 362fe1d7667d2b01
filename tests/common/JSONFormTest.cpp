#include "common/JSONForm.h"

#include "ErrorOf.h"
#include "ErrorPrinters.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace {

using namespace varnel;
using namespace std::chrono;
using test::errorOf;

// 2024-05-01 12:00:00 UTC.
const JSONForm::Date mayFirst = sys_seconds(seconds(1'714'564'800));

TEST(JSONFormTest, DatesAreSecondsSince2001) {
    EXPECT_EQ(JSONForm::date(mayFirst), nlohmann::json(736'257'600));
    EXPECT_TRUE(JSONForm::date(mayFirst).is_number_integer());
    EXPECT_EQ(JSONForm::date(mayFirst + milliseconds(1500)), nlohmann::json(736'257'601.5));
    EXPECT_EQ(JSONForm::date(sys_seconds(seconds(0))), nlohmann::json(-978'307'200));

    const struct {
        nlohmann::json value;
        JSONForm::Date expected;
    } readable[] = {
        {736'257'600, mayFirst},
        {736'257'601.5, mayFirst + milliseconds(1500)},
        {0, sys_seconds(seconds(978'307'200))},
        {-978'307'200.0, sys_seconds(seconds(0))},
    };
    for (const auto& c : readable) {
        EXPECT_EQ(JSONForm::readDate({{"at", c.value}}, "at"), c.expected) << c.value;
        EXPECT_EQ(JSONForm::readDate({{"at", JSONForm::date(c.expected)}}, "at"), c.expected);
    }

    using E = JSONFormErrorCode;
    const struct {
        nlohmann::json record;
        JSONFormError error;
    } refused[] = {
        {{{"at", "736257600"}}, JSONFormError(E::typeMismatch, QStringLiteral("at"))},
        {{{"at", true}}, JSONFormError(E::typeMismatch, QStringLiteral("at"))},
        {{{"other", 1}}, JSONFormError(E::keyNotFound, QStringLiteral("at"))},
        // Beyond what the clock holds: refused rather than wrapped.
        {{{"at", 1e300}}, JSONFormError(E::dataCorrupted, QStringLiteral("at"))},
        {{{"at", -1e13}}, JSONFormError(E::dataCorrupted, QStringLiteral("at"))},
        {{{"at", 18'446'744'073'709'551'615ULL}},
         JSONFormError(E::dataCorrupted, QStringLiteral("at"))},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(errorOf<JSONFormError>([&] { JSONForm::readDate(c.record, "at"); }), c.error)
            << c.record.dump();
    }
}

// The clock ticks in nanoseconds, which a double of seconds cannot hold; a date kept to the
// microsecond reads back exactly, from 1970 to 2130.
TEST(JSONFormTest, DatesKeptToTheMicrosecondReadBackEqual) {
    EXPECT_EQ(JSONForm::representableDate(mayFirst + 123'456'789ns), mayFirst + 123'456us);
    EXPECT_EQ(JSONForm::representableDate(mayFirst - 1ns), mayFirst - 1us);
    std::mt19937_64 random(2026);
    std::uniform_int_distribution<std::int64_t> microsecond(0, 160LL * 365 * 86'400'000'000);
    const JSONForm::Date first = sys_days(1970y / 1 / 1);
    for (int round = 0; round < 20'000; ++round) {
        const JSONForm::Date date = JSONForm::representableDate(
            first + microseconds(microsecond(random)) + nanoseconds(round % 1000));
        ASSERT_EQ(JSONForm::readDate({{"at", JSONForm::date(date)}}, "at"), date)
            << JSONForm::date(date).dump();
    }
}

TEST(JSONFormTest, OptionalMembersReadNullAsAbsentButKeepTheirType) {
    const nlohmann::json record = {{"null", nullptr}, {"text", "x"}, {"number", 1}};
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
