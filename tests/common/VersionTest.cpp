/*
 * Tests Version::parse, which splits text into exactly count dot-separated decimal runs, and
 * Version::compare, which compares two such texts run by run as numbers and gives no result when
 * either side fails to parse.
 */
#include "common/Version.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace varnel {
namespace {

using Values = std::vector<std::int64_t>;

struct ParseCase {
    const char* text;
    qsizetype count;
    std::optional<Values> expected;
};

// Runs may carry leading zeros but must be ASCII digits with no sign or space, and each must fit
// int64_t. The whole text is capped: longest, 4 + 60 = 64, parses, and tooLong at 65 does not.
TEST(VersionTest, ParsesOnlyTheExactNumberOfDecimalRuns) {
    const QString longest = QStringLiteral("1.2.") + QString(60, u'0'); // 64 bytes
    const QString tooLong = QStringLiteral("1.2.") + QString(61, u'0');
    const ParseCase cases[] = {
        {"1.2.3", 3, Values{1, 2, 3}},
        {"01.02.03", 3, Values{1, 2, 3}},
        {"0.0.0", 3, Values{0, 0, 0}},
        {"9223372036854775807.0.1", 3, Values{INT64_MAX, 0, 1}},
        {"9223372036854775808.0.1", 3, std::nullopt},
        {"12.0", 2, Values{12, 0}},
        {"12", 2, std::nullopt},
        {"12.0.1", 2, std::nullopt},
        {"1.2", 3, std::nullopt},
        {"1.2.3.4", 3, std::nullopt},
        {"1.2.", 3, std::nullopt},
        {"1..3", 3, std::nullopt},
        {".1.2", 3, std::nullopt},
        {"v1.2.3", 3, std::nullopt},
        {"1.-2.3", 3, std::nullopt},
        {"1.+2.3", 3, std::nullopt},
        {"1. 2.3", 3, std::nullopt},
        {"1.2.3 ", 3, std::nullopt},
        {"", 3, std::nullopt},
        {"1.2.\xd9\xa3", 3, std::nullopt}, // Arabic-Indic digit three
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(Version::parse(QString::fromUtf8(c.text), c.count), c.expected) << c.text;
    }
    EXPECT_EQ(Version::parse(longest, 3), (Values{1, 2, 0}));
    EXPECT_EQ(Version::parse(tooLong, 3), std::nullopt);
}

// 1.10.0 beats 1.9.9 because 10 > 9 numerically; 1.0 against 1.0.0 with count 3 has no result
// because the first side has only two runs.
TEST(VersionTest, ComparesNumericallyRunByRunAndNeverAnInvalidSide) {
    const struct {
        const char* a;
        const char* b;
        qsizetype count;
        std::optional<int> expected;
    } cases[] = {
        {"1.0.0", "1.0.0", 3, 0},        {"1.0.0", "1.0.1", 3, -1},
        {"1.0.0", "2.0.0", 3, -1},       {"1.10.0", "1.9.9", 3, 1},
        {"01.2.3", "1.2.3", 3, 0},       {"13.4", "12.0", 2, 1},
        {"12.7", "13.0", 2, -1},         {"1.0", "1.0.0", 3, std::nullopt},
        {"1.0.0", "x", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version::compare(QString::fromUtf8(c.a), QString::fromUtf8(c.b), c.count),
                  c.expected)
            << c.a << " vs " << c.b;
    }
}

} // namespace
} // namespace varnel
