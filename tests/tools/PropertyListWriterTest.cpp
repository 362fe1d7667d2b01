/*
 * Checks that tools::writePropertyList and parsePropertyList round-trip: each value is written,
 * parsed back, and must compare equal to the value it came from.
 */
#include "package/PropertyListWriter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace varnel {
namespace {

// What the stand-ins write, the core's reader reads back as it was.
TEST(PropertyListWriterTest, TheReaderReadsBackWhatWasWritten) {
    // Each case aims at something a writer must encode: every value type, markup including the
    // CDATA terminator, each line-end form, a carriage return inside a key, and a leading
    // byte-order-mark character.
    const struct {
        const char* name;
        PropertyListValue value;
    } cases[] = {
        {"every type",
         PropertyListDictionary{
             {QStringLiteral("b"), true},
             {QStringLiteral("i"), std::int64_t{-42}},
             {QStringLiteral("r"), 0.1},
             {QStringLiteral("d"), QByteArray::fromHex("00ff10")},
             {QStringLiteral("t"), QDateTime(QDate(1990, 1, 2), QTime(3, 4, 5), Qt::UTC)},
             {QStringLiteral("a"), PropertyListArray{QString(), PropertyListDictionary{}}}}},
        {"markup characters", QStringLiteral("<a & b> ]]> \"'")},
        {"line ends of every kind", QStringLiteral("a\r\nb\rc\nd\r")},
        {"key with a carriage return", PropertyListDictionary{{QStringLiteral("k\r\n"), false}}},
        {"leading U+FEFF", QStringLiteral("\uFEFFx")},
    };
    for (const auto& c : cases) {
        // Names the failing case in the report, since every case shares one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parsePropertyList(tools::writePropertyList(c.value)), c.value);
    }
}

} // namespace
} // namespace varnel
