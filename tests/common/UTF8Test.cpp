/*
 * Checks varnel::utf8 on raw byte strings. isValid is tested against well-formed and ill-formed
 * sequences, some placed after more than eight ASCII bytes. decodeReplacingInvalid must produce
 * one U+FFFD for each maximal ill-formed subpart.
 */
#include "common/UTF8.h"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = varnel::utf8;

namespace {

// Sized from the string, so every byte counts and nothing stops at a NUL.
QByteArrayView view(const std::string& s) {
    return {s.data(), qsizetype(s.size())};
}

} // namespace

// The ASCII rows longer than eight bytes make sure a bad or cut-off byte after a long ASCII run is
// still found.
TEST(UTF8, ValidityFollowsTheWellFormedTable) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII longer than a word", "abcdefghijklmnopqrstuvwxyz", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9", true},
        {"highest scalar", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "\x80", false},
        {"overlong two-byte form", "\xC1\xBF", false},
        {"overlong three-byte form", "\xE0\x9F\xBF", false},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"truncated at the end", "abcdefgh\xE2\x82", false},
        {"invalid byte after eight ASCII bytes", "abcdefgh\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::isValid(view(c.bytes)), c.valid) << c.name;
    }
}

// A cut-off but otherwise valid prefix becomes a single replacement, while a byte that can neither
// start nor continue a sequence at its place gets its own.
TEST(UTF8, OneReplacementPerMaximalSubpart) {
    const struct {
        const char* name;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x8E\xB9", u"a\u00E9\U0001F3B9"},
        {"truncated three-byte sequence is one subpart", "a\xE2\x82z", u"a\uFFFDz"},
        {"truncated four-byte sequence at the end", "\xF0\x9F\x8E", u"\uFFFD"},
        {"each bad lead byte on its own", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"surrogate encoding: lead, then two loose bytes", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"example of the Unicode standard", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::decodeReplacingInvalid(view(c.bytes)), QString::fromStdU16String(c.text))
            << c.name;
    }
}
