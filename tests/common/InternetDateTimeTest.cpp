/*
 * Checks InternetDateTime::parse, which accepts date-times with whole seconds and either an
 * upper-case Z or a numeric offset. It gives the instant, compared here in its UTC ISO form, or
 * nothing for a refused text.
 */
#include "common/InternetDateTime.h"

#include <QString>

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(InternetDateTimeTest, ReadsWholeSecondsWithZuluOrANumericOffset) {
    const struct {
        const char* text;
        const char* utc; // ISO form of the instant, or nullptr when refused
    } cases[] = {
        {"2025-03-14T09:30:00Z", "2025-03-14T09:30:00Z"},
        {"2025-03-14T10:30:00+01:00", "2025-03-14T09:30:00Z"},
        {"2025-03-14T00:15:00-05:30", "2025-03-14T05:45:00Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2023-02-29T12:00:00Z", nullptr}, // no such day
        {"2025-13-01T00:00:00Z", nullptr},
        {"2025-03-14T24:00:00Z", nullptr},
        {"2025-03-14T09:60:00Z", nullptr},
        {"2025-03-14T09:30:60Z", nullptr}, // leap seconds are not taken
        {"2025-03-14T09:30:00.5Z", nullptr},
        {"2025-03-14T09:30:00", nullptr},
        {"2025-03-14t09:30:00z", nullptr},
        {"2025-03-14 09:30:00Z", nullptr},
        {"2025-03-14T09:30:00+0100", nullptr},
        {"2025-03-14T09:30:00+01", nullptr},
        {"2025-03-14T09:30:00+24:00", nullptr},
        {"2025-03-14T09:30Z", nullptr},
        {"2025-3-14T09:30:00Z", nullptr},
        {"+025-03-14T09:30:00Z", nullptr},
        {"", nullptr},
    };
    // Offsets are taken back out to reach UTC: 10:30+01:00 is 09:30Z, and 00:15-05:30 plus five
    // and a half hours is 05:45Z. An offset of +24:00, one without a colon, or any field out of
    // its range is refused.
    for (const auto& c : cases) {
        const auto parsed = InternetDateTime::parse(QString::fromUtf8(c.text));
        if (c.utc) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->toString(Qt::ISODate), QString::fromUtf8(c.utc)) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

} // namespace
} // namespace varnel
