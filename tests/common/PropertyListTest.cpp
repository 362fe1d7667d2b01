/*
 * Checks parsePropertyList and loadBundleInfo on XML and binary property lists. xml() wraps XML
 * bodies in the usual declaration, document type and plist element. BinaryDocument assembles
 * binary ones byte by byte, so references, key encodings, integer widths and trailers can be set
 * freely. Readable documents are compared with the expected PropertyListValue; refused ones go
 * through parseError, which gives the PropertyListError code thrown, or nothing. The refusal cases
 * are lenient readings libplist would allow, and the hostile cases are documents an XML reader and
 * libplist could read differently.
 */
#include "common/PropertyList.h"

#include "TemporaryHome.h"

#include <QProcess>
#include <QtEndian>

#include "ErrorOf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <vector>

using varnel::BundleInfo;
using varnel::parsePropertyList;
using varnel::PropertyListArray;
using varnel::PropertyListDictionary;
using varnel::PropertyListError;
using varnel::PropertyListErrorCode;
using varnel::PropertyListValue;

using varnel::test::errorCodeOf;

namespace {

// The body goes inside the plist element, and the closing tag and a final line feed follow it.
QByteArray xml(QByteArrayView body) {
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)")
        .append(body)
        .append("\n</plist>\n");
}

// All bytes of a literal, NUL bytes included.
template <std::size_t N> QByteArray bytes(const char (&text)[N]) {
    // N - 1 drops only the terminating NUL; a QByteArray built from the bare pointer would stop at
    // the first embedded NUL.
    return QByteArray(text, N - 1);
}

// Qt::UTC fixes the zone so comparisons do not depend on the machine's time zone; ms defaults to 0
// for whole-second dates.
QDateTime utc(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC);
}

// errorCodeOf gives nothing when the parse returns, so one comparison checks either refusal or
// acceptance.
std::optional<PropertyListErrorCode> parseError(const QByteArray& bytes) {
    return errorCodeOf<PropertyListError>([&] { parsePropertyList(bytes); });
}

// A binary property list assembled object by object, so that documents libplist's own writer
// would never produce can be made: 4-byte offsets, 1-byte references.
class BinaryDocument {
public:
    // Objects are numbered from 0 in the order added, and the number returned is the one-byte
    // reference other objects use. The cast keeps the low byte, so only the first 256 objects can
    // be referenced.
    std::uint8_t add(QByteArray object) {
        objects_.push_back(std::move(object));
        return static_cast<std::uint8_t>(objects_.size() - 1);
    }

    // Lays out the binary format: the bplist00 header, then each object at its recorded offset,
    // then the table of 4-byte big-endian offsets. Any beforeTrailer bytes follow, then the
    // 32-byte trailer. top is the number of the root object, 0 unless given.
    QByteArray bytes(std::uint64_t top = 0, const QByteArray& beforeTrailer = {}) const {
        QByteArray document("bplist00");
        std::vector<quint32> offsets;
        for (const QByteArray& object : objects_) {
            offsets.push_back(static_cast<quint32>(document.size()));
            document += object;
        }
        // The table's own offset is taken after the last object so the trailer can point at it.
        const auto table = static_cast<quint64>(document.size());
        for (quint32 offset : offsets) {
            document += bigEndian(offset);
        }
        document += beforeTrailer;
        // The trailer holds six unused bytes, the offset size and the reference size. Then come
        // the object count, the root object number and the table offset, eight big-endian bytes
        // each.
        document += QByteArray(6, '\0');
        document += char(4); // offset size
        document += char(1); // reference size
        document += bigEndian(quint64{objects_.size()});
        document += bigEndian(top);
        document += bigEndian(table);
        return document;
    }

    // qToBigEndian writes sizeof(T) bytes, so the caller's type fixes the width: quint32 for
    // offsets, quint64 for trailer fields, quint16 for UTF-16 units.
    template <typename T> static QByteArray bigEndian(T value) {
        QByteArray bytes(sizeof(T), '\0');
        qToBigEndian(value, bytes.data());
        return bytes;
    }
    // A marker holds the object kind in its high four bits and a count in its low four. Every
    // count passed in this file stays below 15, so no separate length ever follows.
    static QByteArray marker(int kind, int count) { return QByteArray(1, char(kind << 4 | count)); }
    // 0x08 and 0x09 are the format's false and true, each a whole object in one byte.
    static QByteArray boolean(bool value) { return QByteArray(1, value ? '\x09' : '\x08'); }
    // For integers the count is a power of two: 3 means 2^3 = 8 bytes, 4 means 16 and 0 means a
    // single byte.
    static QByteArray integer(qint64 value) { return marker(0x1, 3) + bigEndian(value); }
    // A 16-byte integer as two 64-bit halves, high first. Its value fits 64 signed bits only when
    // high is the sign extension of low, as with ~0ULL and -5.
    static QByteArray integer128(quint64 high, quint64 low) {
        return marker(0x1, 4) + bigEndian(high) + bigEndian(low);
    }
    static QByteArray real(double value) {
        return marker(0x2, 3) + bigEndian(std::bit_cast<quint64>(value));
    }
    // Dates are stored like reals, as an 8-byte big-endian double, here of seconds since 1 January
    // 2001; bit_cast keeps a NaN's bits as well.
    static QByteArray date(double secondsSince2001) {
        return marker(0x3, 3) + bigEndian(std::bit_cast<quint64>(secondsSince2001));
    }
    static QByteArray data(const QByteArray& bytes) {
        return marker(0x4, int(bytes.size())) + bytes;
    }
    static QByteArray ascii(const QByteArray& text) { return marker(0x5, int(text.size())) + text; }
    // The count of a UTF-16 string is in units, not bytes, so a surrogate pair counts as two.
    static QByteArray utf16(const std::vector<char16_t>& units) {
        QByteArray object = marker(0x6, int(units.size()));
        for (char16_t unit : units) {
            object += bigEndian(quint16{unit});
        }
        return object;
    }
    // Array entries are one-byte object references, matching the reference size written in the
    // trailer.
    static QByteArray array(const std::vector<std::uint8_t>& references) {
        QByteArray object = marker(0xA, int(references.size()));
        for (std::uint8_t reference : references) {
            object += char(reference);
        }
        return object;
    }
    // A dictionary of n entries stores all n key references, then all n value references, under a
    // count of n.
    static QByteArray dictionary(const std::vector<std::uint8_t>& keys,
                                 const std::vector<std::uint8_t>& values) {
        QByteArray object = marker(0xD, int(keys.size()));
        for (std::uint8_t reference : keys) {
            object += char(reference);
        }
        for (std::uint8_t reference : values) {
            object += char(reference);
        }
        return object;
    }

private:
    std::vector<QByteArray> objects_;
};

using B = BinaryDocument;

// A one-entry dictionary {"k": value}.
QByteArray binaryEntry(const QByteArray& valueObject) {
    // Object 0 is the root dictionary, 1 the key k and 2 the value, so the default top of 0 points
    // at the dictionary.
    BinaryDocument document;
    document.add(B::dictionary({1}, {2}));
    document.add(B::ascii("k"));
    document.add(valueObject);
    return document.bytes();
}

PropertyListValue entry(PropertyListValue value) {
    return PropertyListDictionary{{QStringLiteral("k"), std::move(value)}};
}

struct ReadCase {
    const char* name;
    QByteArray document;
    PropertyListValue expected;
};

TEST(PropertyList, ReadsEveryTypeFromXMLAndBinary) {
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    // The one-byte integer 0xff reads as 255, unsigned, and integer128(~0ULL, -5) is -5
    // sign-extended to 128 bits. 736'257'600 is 2024-05-01 12:00 UTC, so the binary date
    // 737'208'000.5 lies 950'400 seconds (11 days) later, at 2024-05-12 12:00:00.500. The UTF-16
    // case ends in a surrogate pair that makes one character.
    const ReadCase cases[] = {
        {"xml true", xml("<true/>"), true},
        {"xml false", xml("<false></false>"), false},
        {"xml integer", xml("<integer>42</integer>"), std::int64_t{42}},
        {"xml negative integer", xml("<integer>-5</integer>"), std::int64_t{-5}},
        {"xml zero", xml("<integer>0</integer>"), std::int64_t{0}},
        {"xml negative zero", xml("<integer>-0</integer>"), std::int64_t{0}},
        {"xml integer ending in zeros", xml("<integer>100</integer>"), std::int64_t{100}},
        {"xml largest integer", xml("<integer>9223372036854775807</integer>"), int64Max},
        {"xml smallest integer", xml("<integer>-9223372036854775808</integer>"), int64Min},
        {"xml real", xml("<real>-0.25</real>"), -0.25},
        {"xml real exponent", xml("<real>1.5e3</real>"), 1500.0},
        {"xml string with references", xml("<string>a&amp;b&#x41;&lt;</string>"),
         QStringLiteral("a&bA<")},
        {"xml CDATA string", xml("<string><![CDATA[a<b]]></string>"), QStringLiteral("a<b")},
        {"xml empty string", xml("<string/>"), QString()},
        {"xml non-ASCII string", xml("<string>Grüße €</string>"), QString::fromUtf8("Grüße €")},
        {"xml data with line breaks", xml("<data>\n\tAAEC\n\tAw==\n</data>"),
         QByteArray::fromHex("00010203")},
        {"xml empty data", xml("<data></data>"), QByteArray()},
        {"xml date", xml("<date>2024-05-01T12:00:00Z</date>"), utc(2024, 5, 1, 12, 0, 0)},
        {"xml date before 2001", xml("<date>1990-01-01T00:00:00Z</date>"),
         utc(1990, 1, 1, 0, 0, 0)},
        {"xml nested containers with comments",
         xml("<dict><!-- c --><key>a</key><array><integer>1</integer><!-- c --><true/></array>"
             "<key>b</key><dict/></dict>"),
         PropertyListDictionary{{QStringLiteral("a"), PropertyListArray{std::int64_t{1}, true}},
                                {QStringLiteral("b"), PropertyListDictionary{}}}},
        {"xml without declaration or doctype", "<plist><integer>1</integer></plist>",
         std::int64_t{1}},
        {"binary true", binaryEntry(B::boolean(true)), entry(true)},
        {"binary one-byte integer", binaryEntry(B::marker(0x1, 0) + "\xff"),
         entry(std::int64_t{255})},
        {"binary eight-byte negative integer", binaryEntry(B::integer(-5)),
         entry(std::int64_t{-5})},
        {"binary sixteen-byte integer that fits", binaryEntry(B::integer128(~0ULL, -5LL)),
         entry(std::int64_t{-5})},
        {"binary sixteen-byte largest integer", binaryEntry(B::integer128(0, int64Max)),
         entry(int64Max)},
        {"binary real", binaryEntry(B::real(2.5)), entry(2.5)},
        {"binary ASCII string", binaryEntry(B::ascii("text")), entry(QStringLiteral("text"))},
        {"binary UTF-16 string", binaryEntry(B::utf16({u'G', u'r', 0xFC, 0xD83C, 0xDFB9})),
         entry(QString::fromUtf8("Grü🎹"))},
        {"binary data", binaryEntry(B::data(QByteArray::fromHex("00ff"))),
         entry(QByteArray::fromHex("00ff"))},
        {"binary date", binaryEntry(B::date(737'208'000.5)),
         entry(utc(2024, 5, 12, 12, 0, 0, 500))},
        {"binary string key in UTF-16",
         [] {
             BinaryDocument document;
             document.add(B::dictionary({1}, {2}));
             document.add(B::utf16({u'k'}));
             document.add(B::boolean(false));
             return document.bytes();
         }(),
         entry(false)},
        {"binary shared value",
         [] {
             // The array refers twice to object 1, so one stored integer is read as two equal
             // entries.
             BinaryDocument document;
             document.add(B::array({1, 1}));
             document.add(B::integer(7));
             return document.bytes();
         }(),
         PropertyListArray{std::int64_t{7}, std::int64_t{7}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A throw becomes a test failure carrying its code, so one refused case does not end the
        // loop.
        try {
            EXPECT_EQ(parsePropertyList(c.document), c.expected);
        } catch (const PropertyListError& error) {
            ADD_FAILURE() << "refused with code " << int(error.code());
        }
    }
}

// The application takes its locale from the environment (QCoreApplication does), and a German
// one writes numbers with a decimal comma; reals must read the same under it.
TEST(PropertyList, ReadsRealsTheSameUnderALocaleWithADecimalComma) {
    // Builds a German locale with localedef into a temporary folder and makes it the calling
    // thread's locale. XML reals must still read with a decimal point under it.
    varnel::test::TemporaryHome home;
    const QString locales = home.makeDirectory(QStringLiteral("locales"));
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("localedef"),
                          {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                           QStringLiteral("UTF-8"), locales + QStringLiteral("/de_DE.UTF-8")}),
        0);
    // LOCPATH points glibc at the folder of compiled locales while newlocale loads it, and is
    // unset right after so later lookups use the usual search path.
    qputenv("LOCPATH", QFile::encodeName(locales));
    const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t{});
    qunsetenv("LOCPATH");
    ASSERT_NE(german, locale_t{});
    // uselocale changes only this thread's locale and returns the previous one, which is restored
    // once the parse has run.
    const locale_t previous = ::uselocale(german);
    // Under a decimal comma strtod stops at the point, so 1.5 reads as 1.0; any other result means
    // the locale did not take effect and the check would prove nothing.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0) << "the locale has no decimal comma";
    std::optional<PropertyListValue> value;
    EXPECT_NO_THROW(value = parsePropertyList(xml("<array><real>1.5</real><real>-2.25e2</real>"
                                                  "<integer>7</integer></array>")));
    ::uselocale(previous);
    ::freelocale(german);
    // -2.25e2 is -225, so the exponent, not only the fraction, must be read without regard to the
    // locale.
    EXPECT_EQ(value, PropertyListValue(PropertyListArray{1.5, -225.0, std::int64_t{7}}));
}

TEST(PropertyList, TypesStayApart) {
    const PropertyListValue value = parsePropertyList(
        xml("<array><true/><integer>1</integer><real>1</real><string>1</string><data>MQ==</data>"
            "</array>"));
    // array() is dereferenced without a check because the root of this document is an array.
    const PropertyListArray& items = *value.array();
    ASSERT_EQ(items.size(), 5U);
    // Each item answers only to its own accessor: integer 1, real 1 and string 1 never read as one
    // another, nor data as a string.
    EXPECT_TRUE(items[0].boolean() && !items[0].integer());
    EXPECT_TRUE(items[1].integer() && !items[1].boolean() && !items[1].real());
    EXPECT_TRUE(items[2].real() && !items[2].integer());
    EXPECT_TRUE(items[3].string() && !items[3].data());
    EXPECT_TRUE(items[4].data() && !items[4].string());
}

struct RefusedCase {
    const char* name;
    QByteArray document;
};

// Opens and then closes levels arrays, giving levels nested arrays with an empty one innermost.
QByteArray nestedArrays(int levels) {
    QByteArray body;
    for (int i = 0; i < levels; ++i) {
        body += "<array>";
    }
    for (int i = 0; i < levels; ++i) {
        body += "</array>";
    }
    return xml(body);
}

// Every document here must be refused as malformed. Integers must be decimal, with no sign but
// minus, no spaces and no leading zero except in 0 itself. Dates must be whole-second Z dates,
// data padded base64, and a plist must hold one value. Keys must be unique after references are
// resolved. Only UTF-8 is read, with no entity declarations or processing instructions.
TEST(PropertyList, RefusesWhatLibplistWouldReadLeniently) {
    const RefusedCase cases[] = {
        {"empty input", ""},
        {"trailing garbage after the document", xml("<true/>") + "garbage"},
        {"trailing element after the document", xml("<true/>") + "<true/>"},
        {"two values in the document", xml("<true/><false/>")},
        {"no value in the document", xml("")},
        {"no plist element", "<dict></dict>"},
        {"duplicate key", xml("<dict><key>a</key><true/><key>a</key><false/></dict>")},
        {"duplicate key after references",
         xml("<dict><key>a&amp;</key><true/><key>a&#38;</key><false/></dict>")},
        {"integer with letters", xml("<integer>12abc</integer>")},
        {"integer with plus sign", xml("<integer>+5</integer>")},
        {"integer with spaces", xml("<integer> 5 </integer>")},
        {"hexadecimal integer", xml("<integer>0x10</integer>")},
        {"integer with a leading zero", xml("<integer>010</integer>")},
        {"integer with a leading zero and a non-octal digit", xml("<integer>09</integer>")},
        {"negative integer with a leading zero", xml("<integer>-010</integer>")},
        {"empty integer", xml("<integer></integer>")},
        {"integer above int64", xml("<integer>9223372036854775808</integer>")},
        {"integer below int64", xml("<integer>-9223372036854775809</integer>")},
        {"integer of uint64 max", xml("<integer>18446744073709551615</integer>")},
        {"real with letters", xml("<real>1.5abc</real>")},
        {"real with two signs", xml("<real>+-1</real>")},
        {"empty real", xml("<real></real>")},
        {"date that is no date", xml("<date>garbage</date>")},
        {"date with fraction", xml("<date>2024-05-01T12:00:00.5Z</date>")},
        {"date without zone", xml("<date>2024-05-01T12:00:00</date>")},
        {"impossible date", xml("<date>2024-02-30T12:00:00Z</date>")},
        {"date at hour 24", xml("<date>2024-05-01T24:00:00Z</date>")},
        {"date with a leap second", xml("<date>2016-12-31T23:59:60Z</date>")},
        {"date libplist cannot hold", xml("<date>2100-01-01T00:00:00Z</date>")},
        {"unpadded data", xml("<data>AAECAw</data>")},
        {"data outside the alphabet", xml("<data>AA-_</data>")},
        {"data with text after padding", xml("<data>AA==AA==</data>")},
        {"text in a Boolean", xml("<true>yes</true>")},
        {"element in a string", xml("<string>a<b/></string>")},
        {"unknown element", xml("<null/>")},
        {"key outside a dictionary", xml("<key>a</key>")},
        {"key without value", xml("<dict><key>a</key></dict>")},
        {"value without key", xml("<dict><true/></dict>")},
        {"key as value", xml("<dict><key>a</key><key>b</key></dict>")},
        {"text between elements", xml("<array>junk<true/></array>")},
        {"attribute on a value", xml("<string id=\"1\">x</string>")},
        {"invalid UTF-8", xml("<string>\xff</string>")},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>x</string></plist>"},
        {"entity declaration",
         "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
        {"undeclared entity", xml("<string>&x;</string>")},
        {"processing instruction", xml("<?do something?><true/>")},
        {"nesting too deep", nestedArrays(130)},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseError(c.document), PropertyListErrorCode::malformed);
    }
    // 120 nested arrays still read while 130 are refused, so the XML depth limit lies between the
    // two.
    EXPECT_EQ(parseError(nestedArrays(120)), std::nullopt);
}

TEST(PropertyList, RefusesBinaryDocumentsLibplistWouldReadLeniently) {
    BinaryDocument duplicate;
    // a stored once as ASCII and once as UTF-16 is one key, so the dictionary repeats it.
    duplicate.add(B::dictionary({1, 2}, {3, 3}));
    duplicate.add(B::ascii("a"));
    duplicate.add(B::utf16({u'a'}));
    duplicate.add(B::boolean(true));

    BinaryDocument sameKeyTwice;
    // Both key references point at object 1, the same key with no second encoding involved.
    sameKeyTwice.add(B::dictionary({1, 1}, {2, 2}));
    sameKeyTwice.add(B::ascii("a"));
    sameKeyTwice.add(B::boolean(true));

    BinaryDocument numberKey;
    // The key reference points at an integer, which no dictionary key may be.
    numberKey.add(B::dictionary({1}, {1}));
    numberKey.add(B::integer(1));

    BinaryDocument cycle;
    // The only object is an array that refers to object 0, itself.
    cycle.add(B::array({0}));

    BinaryDocument badReference;
    // Reference 7 in a document of one object points past the end.
    badReference.add(B::array({7}));

    // Twenty levels of arrays that each use the next level twice: a million values from a
    // few hundred bytes.
    BinaryDocument expansion;
    // Level n refers twice to level n + 1 and the 21st object is true; 21 objects keep every
    // reference within one byte.
    for (std::uint8_t level = 0; level < 20; ++level) {
        expansion.add(B::array({std::uint8_t(level + 1), std::uint8_t(level + 1)}));
    }
    expansion.add(B::boolean(true));

    const QByteArray valid = binaryEntry(B::boolean(true));
    // For the gap, valid.size() - 32 is where the trailer starts, so the x falls between the
    // offset table and the trailer. For the top object, valid.size() - 9 is the last byte of the
    // big-endian top field, so writing 9 there names root object 9 in a document of three.
    const RefusedCase cases[] = {
        {"duplicate key in two encodings", duplicate.bytes()},
        {"same key object twice", sameKeyTwice.bytes()},
        {"integer above int64 in sixteen bytes", binaryEntry(B::integer128(0, 1ULL << 63))},
        {"integer beyond 64 bits", binaryEntry(B::integer128(1, 5))},
        {"negative integer beyond 64 bits", binaryEntry(B::integer128(~0ULL, 5))},
        {"integer of thirty-two bytes", binaryEntry(B::marker(0x1, 5) + QByteArray(32, '\0'))},
        {"gap before the trailer", binaryEntry(B::boolean(true)).insert(valid.size() - 32, "x")},
        {"trailing garbage after the trailer", valid + "garbage"},
        {"truncated", valid.first(valid.size() - 1)},
        {"UID object", binaryEntry(B::marker(0x8, 0) + "\x01")},
        {"null object", binaryEntry(QByteArray(1, '\0'))},
        {"set object", binaryEntry(B::marker(0xC, 0))},
        {"ASCII string with a high byte", binaryEntry(B::ascii("a\x80"))},
        {"ASCII string with NUL", binaryEntry(B::ascii(QByteArray("a\0b", 3)))},
        {"UTF-16 string with a lone surrogate", binaryEntry(B::utf16({u'a', 0xD83C}))},
        {"UTF-16 string with a lone low surrogate", binaryEntry(B::utf16({0xDFB9, u'a'}))},
        {"date libplist cannot hold", binaryEntry(B::date(3e9))},
        {"date that is not a number", binaryEntry(B::date(std::nan("")))},
        {"key that is no string", numberKey.bytes()},
        {"object containing itself", cycle.bytes()},
        {"reference past the objects", badReference.bytes()},
        {"shared objects expanding past the limit", expansion.bytes()},
        {"top object past the objects",
         binaryEntry(B::boolean(true)).replace(valid.size() - 9, 1, "\x09")},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseError(c.document), PropertyListErrorCode::malformed);
    }
}

// An internal subset whose comment holds "]>" and, behind it, a document of its own: libplist
// ends the declaration there and reads the hidden document, the check the one after the subset.
QByteArray hiddenBehindSubset(const QByteArray& hidden) {
    return "<!DOCTYPE plist [<!-- ]>" + hidden + " -->]>\n<plist><integer>1</integer></plist>";
}

// Object n is an array holding object n + 1, so levels arrays nest around a final true; references
// up to 130 still fit in one byte.
QByteArray binaryNesting(int levels) {
    BinaryDocument document;
    for (int level = 0; level < levels; ++level) {
        document.add(B::array({std::uint8_t(level + 1)}));
    }
    document.add(B::boolean(true));
    return document.bytes();
}

struct HostileCase {
    const char* name;
    QByteArray document;
    std::optional<PropertyListValue> expected; // none: refused as malformed
};

// Documents on which the check and libplist could read two different things: each is refused,
// or reads as a conforming XML reader reads it.
TEST(PropertyList, HostileDocumentsReadAsCheckedOrAreRefused) {
    // A document type is accepted in the plain PUBLIC form with two identifiers, in double or
    // single quotes. It is refused without identifiers, with SYSTEM alone, under another name,
    // with any internal subset, twice, or with > or a control character inside. CR LF and a lone
    // CR read as LF, except when written as references. References count in numbers, dates and
    // data as well as in strings.
    const HostileCase cases[] = {
        // Document type declarations.
        {"octal integer behind an internal subset",
         hiddenBehindSubset("<plist><integer>010</integer></plist>"), std::nullopt},
        {"repeated key behind an internal subset",
         hiddenBehindSubset("<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>"),
         std::nullopt},
        {"date libplist cannot hold behind an internal subset",
         hiddenBehindSubset("<plist><date>9999-01-01T00:00:00Z</date></plist>"), std::nullopt},
        {"nesting past the stack behind an internal subset",
         hiddenBehindSubset("<plist>" + QByteArray("<array>").repeated(100'000) +
                            QByteArray("</array>").repeated(100'000) + "</plist>"),
         std::nullopt},
        {"empty internal subset",
         "<!DOCTYPE plist PUBLIC \"p\" \"s\" []><plist><true/></plist>", std::nullopt},
        {"document type without identifiers", "<!DOCTYPE plist><plist><true/></plist>",
         std::nullopt},
        {"document type with a system identifier only",
         "<!DOCTYPE plist SYSTEM \"s\"><plist><true/></plist>", std::nullopt},
        {"document type of another name",
         "<!DOCTYPE html PUBLIC \"p\" \"s\"><plist><true/></plist>", std::nullopt},
        {"two document types",
         "<!DOCTYPE plist PUBLIC \"p\" \"s\"><!DOCTYPE plist PUBLIC \"p\" \"s\"><plist><true/>"
         "</plist>",
         std::nullopt},
        {"document type with > in its system identifier",
         "<!DOCTYPE plist PUBLIC \"p\" \"s>\"><plist><true/></plist>", std::nullopt},
        {"document type with a control character",
         "<!DOCTYPE plist PUBLIC \"p\" \"s\x01\"><plist><true/></plist>", std::nullopt},
        {"plain document type in single quotes over two lines",
         "<?xml version='1.0'?><!-- c --><!DOCTYPE plist PUBLIC 'p'\n 's' ><plist><true/></plist>",
         true},
        // Characters XML does not allow.
        {"two keys that differ after a NUL",
         xml(bytes("<dict><key>a]\0b</key><true/><key>a]\0c</key><false/></dict>")), std::nullopt},
        {"string with a NUL", xml(bytes("<string>a]\0bc</string>")), std::nullopt},
        {"string with a control character", xml("<string>a]\x01</string>"), std::nullopt},
        {"string with U+FFFF", xml("<string>a]\xEF\xBF\xBF</string>"), std::nullopt},
        {"comment with a NUL after the document", xml("<true/>") + bytes("<!-- ]\0 -->"),
         std::nullopt},
        {"binary key with a NUL",
         [] {
             BinaryDocument document;
             document.add(B::dictionary({1}, {2}));
             document.add(B::ascii(QByteArray("a\0b", 3)));
             document.add(B::boolean(true));
             return document.bytes();
         }(),
         std::nullopt},
        {"string with tab, line feed and U+FFFD", xml("<string>\ta\n\xEF\xBF\xBD</string>"),
         QString::fromUtf8("\ta\n\xEF\xBF\xBD")},
        // Binary dates before 2001 with a fraction.
        {"binary date half a second before 2001", binaryEntry(B::date(-0.5)),
         entry(utc(2000, 12, 31, 23, 59, 59, 500))},
        {"binary date one and a half seconds before 2001", binaryEntry(B::date(-1.5)),
         entry(utc(2000, 12, 31, 23, 59, 58, 500))},
        {"binary date a day and a quarter second before 2001", binaryEntry(B::date(-86'400.25)),
         entry(utc(2000, 12, 30, 23, 59, 59, 750))},
        {"binary dates in entries and a shared object",
         [] {
             // Keys b and a map to a date and to an array that refers twice to one date object.
             // -0.25 is 23:59:59.750 on 31 December 2000, 0.75 is 00:00:00.750 on 1 January 2001
             // and -2.0 is 23:59:58. A negative fraction lands in the earlier second, as
             // -86'400.25 gives 23:59:59.750 on 30 December.
             BinaryDocument document;
             document.add(B::dictionary({1, 2}, {3, 4}));
             document.add(B::ascii("b"));
             document.add(B::ascii("a"));
             document.add(B::date(-0.25));
             document.add(B::array({5, 6, 5}));
             document.add(B::date(0.75));
             document.add(B::date(-2.0));
             return document.bytes();
         }(),
         PropertyListDictionary{
             {QStringLiteral("b"), utc(2000, 12, 31, 23, 59, 59, 750)},
             {QStringLiteral("a"),
              PropertyListArray{utc(2001, 1, 1, 0, 0, 0, 750), utc(2000, 12, 31, 23, 59, 58),
                                utc(2001, 1, 1, 0, 0, 0, 750)}}}},
        // Line ends in text.
        {"string with CR LF and a lone CR", xml("<string>a\r\nb\rc\r</string>"),
         QStringLiteral("a\nb\nc\n")},
        {"CDATA with CR LF", xml("<string><![CDATA[a\r\nb]]></string>"), QStringLiteral("a\nb")},
        {"carriage return written as a reference", xml("<string>a&#13;&#10;b&#xD;</string>"),
         QStringLiteral("a\r\nb\r")},
        {"key with CR LF", xml("<dict><key>a\r\nb</key><true/></dict>"),
         PropertyListDictionary{{QStringLiteral("a\nb"), true}}},
        {"keys equal after line-end normalisation",
         xml("<dict><key>a\r\nb</key><true/><key>a\nb</key><false/></dict>"), std::nullopt},
        {"document with CR LF line ends",
         "<?xml version=\"1.0\"?>\r\n<plist>\r\n<array>\r\n<integer>1</integer>\r\n</array>\r\n"
         "</plist>\r\n",
         PropertyListArray{std::int64_t{1}}},
        // Character references, which libplist resolves only in strings and keys.
        {"integer written with a reference", xml("<integer>&#49;2</integer>"), std::int64_t{12}},
        {"real written with a reference", xml("<real>&#x31;.5</real>"), 1.5},
        {"date written with a reference", xml("<date>&#50;024-05-01T12:00:00Z</date>"),
         utc(2024, 5, 1, 12, 0, 0)},
        {"data written with references", xml("<data>&#65;A&#13;EC</data>"),
         QByteArray::fromHex("000102")},
        // U+FEFF, which is no byte order mark inside a document.
        {"string starting with U+FEFF", xml("<string>\xEF\xBB\xBF" "b</string>"),
         QStringLiteral("\uFEFFb")},
        {"keys that differ in a leading U+FEFF",
         xml("<dict><key>\xEF\xBB\xBF" "b</key><true/><key>b</key><false/></dict>"),
         PropertyListDictionary{{QStringLiteral("\uFEFFb"), true},
                                {QStringLiteral("b"), false}}},
        // Depth.
        {"binary nesting past the limit", binaryNesting(130), std::nullopt},
        {"binary nesting at the limit", binaryNesting(128),
         [] {
             // Wraps true in 128 arrays, the nesting binaryNesting(128) builds, which must still
             // read whole.
             PropertyListValue value = true;
             for (int level = 0; level < 128; ++level) {
                 value = PropertyListArray{value};
             }
             return value;
         }()},
    };
    // A case with an expected value must parse to it. One without must be refused with exactly the
    // malformed code, so any other refusal also fails.
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            try {
                EXPECT_EQ(parsePropertyList(c.document), *c.expected);
            } catch (const PropertyListError& error) {
                ADD_FAILURE() << "refused with code " << int(error.code());
            }
        } else {
            EXPECT_EQ(parseError(c.document), PropertyListErrorCode::malformed);
        }
    }
}

// The file's top dictionary becomes the BundleInfo table, each key with its value.
TEST(PropertyList, LoadBundleInfoReadsTheTopDictionary) {
    varnel::test::TemporaryHome home;
    const QString path = home.writeFile(
        QStringLiteral("Info.plist"),
        xml("<dict><key>VarnelConfigurationReady</key><true/><key>Name</key><string>x</string>"
            "</dict>"));
    const BundleInfo expected{{QStringLiteral("VarnelConfigurationReady"), true},
                              {QStringLiteral("Name"), QStringLiteral("x")}};
    EXPECT_EQ(varnel::loadBundleInfo(path), expected);
}

// A missing file is no error: the result is an empty table.
TEST(PropertyList, LoadBundleInfoGivesAnEmptyTableForAMissingFile) {
    varnel::test::TemporaryHome home;
    EXPECT_EQ(varnel::loadBundleInfo(home.filePath(QStringLiteral("Info.plist"))), BundleInfo{});
}

// loadBundleInfo has errors of its own: tooLarge past maximumBundleInfoSize, malformed for
// unreadable or non-dictionary documents, and fileSystem when the path cannot be read as a file.
TEST(PropertyList, LoadBundleInfoRefusesWhatItCannotUse) {
    varnel::test::TemporaryHome home;
    const auto loadError = [](const QString& path) {
        return errorCodeOf<PropertyListError>([&] { varnel::loadBundleInfo(path); });
    };
    // Exactly at the limit the document is read; one byte more is refused before parsing.
    QByteArray atLimit = xml("<dict/>");
    // Spaces after the closing tag are allowed white space, so padding to exactly
    // maximumBundleInfoSize bytes keeps the document valid, and one more space goes over the
    // limit.
    atLimit += QByteArray(varnel::maximumBundleInfoSize - atLimit.size(), ' ');
    EXPECT_EQ(loadError(home.writeFile(QStringLiteral("limit.plist"), atLimit)), std::nullopt);
    EXPECT_EQ(loadError(home.writeFile(QStringLiteral("large.plist"), atLimit + " ")),
              PropertyListErrorCode::tooLarge);

    // A root array is refused as malformed, since a BundleInfo table needs a dictionary.
    EXPECT_EQ(loadError(home.writeFile(QStringLiteral("array.plist"), xml("<array/>"))),
              PropertyListErrorCode::malformed);
    EXPECT_EQ(loadError(home.writeFile(QStringLiteral("broken.plist"), xml("<dict>"))),
              PropertyListErrorCode::malformed);
    // A folder at the path and a path through a plain file, file/Info.plist, both fail at the file
    // system rather than in parsing.
    EXPECT_EQ(loadError(home.makeDirectory(QStringLiteral("folder.plist"))),
              PropertyListErrorCode::fileSystem);
    home.writeFile(QStringLiteral("file"), "x");
    EXPECT_EQ(loadError(home.filePath(QStringLiteral("file/Info.plist"))),
              PropertyListErrorCode::fileSystem);
}

} // namespace
