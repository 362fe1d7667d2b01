/*
 * Table-driven tests of StrictJSONValidator. Each case's document is validated, and the thrown
 * StrictJSONError code, or none, is turned into a word and compared, so a failure names both
 * outcomes and the row. The tables cover whitespace and top-level rules, numbers, containers,
 * string escapes, duplicate member names and nesting depth. They also cover the order of the UTF-8
 * text stage and the syntax stage, and both stages are called alone through validateText and
 * validateSyntax.
 */
#include "common/StrictJSON.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using varnel::StrictJSONError;
using varnel::StrictJSONValidator;
using Code = varnel::StrictJSONErrorCode;

namespace {

struct Case {
    const char* name;
    std::string document;
    std::optional<Code> expected; // nullopt: passes
};

// nestedArrays(3, "1") gives "[[[1]]]"; the default innermost gives empty arrays.
std::string nestedArrays(int count, const std::string& innermost = {}) {
    return std::string(count, '[') + innermost + std::string(count, ']');
}

std::optional<Code> outcome(const std::string& document) {
    try {
        // The view is sized from the string rather than ended at a terminator.
        StrictJSONValidator::validate(QByteArrayView(document.data(), qsizetype(document.size())));
        return std::nullopt;
    } catch (const StrictJSONError& error) {
        return error.code();
    }
}

// Strings rather than codes so a mismatch prints readably; "?" only for a code outside the switch.
std::string describe(std::optional<Code> code) {
    if (!code) {
        return "passes";
    }
    switch (*code) {
    case Code::malformed:
        return "malformed";
    case Code::duplicateKey:
        return "duplicateKey";
    case Code::tooDeep:
        return "tooDeep";
    }
    return "?";
}

// EXPECT rather than ASSERT, so every row runs and each failing row is reported by its name.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(describe(outcome(c.document)), describe(c.expected)) << c.name;
    }
}

} // namespace

TEST(StrictJSONValidator, WhitespaceAndTopLevel) {
    expectAll({
        {"true amid the four whitespace bytes", " \t\r\ntrue \t\r\n", std::nullopt},
        {"form feed before a value", "\ftrue", Code::malformed},
        {"non-breaking space after a value", "true\xC2\xA0", Code::malformed},
        {"empty document", "", Code::malformed},
        {"whitespace only", " \n\t ", Code::malformed},
        {"two values in a row", "1 2", Code::malformed},
        {"value then a byte", "{}x", Code::malformed},
        {"literal followed by letters", "truex", Code::malformed},
        {"literal cut short", "tru", Code::malformed},
        {"null cut short", "nul", Code::malformed},
        {"capitalised literal", "True", Code::malformed},
        {"all three literals", "[true,false,null]", std::nullopt},
    });
}

// Only a leading plus and a leading point are expected to be refused; the other odd runs must keep
// passing if number handling changes.
TEST(StrictJSONValidator, Numbers) {
    expectAll({
        {"zero", "0", std::nullopt},
        {"negative", "-1", std::nullopt},
        {"exponent", "1.5e10", std::nullopt},
        {"leading zero", "01", std::nullopt},
        {"lone minus", "-", std::nullopt},
        {"run with two signs", "1-2", std::nullopt},
        {"leading plus", "+1", Code::malformed},
        {"leading point", ".5", Code::malformed},
        {"number in an array", "[1,-2.5E+3]", std::nullopt},
    });
}

TEST(StrictJSONValidator, ObjectsAndArrays) {
    expectAll({
        {"empty object", "{}", std::nullopt},
        {"empty object with whitespace", "{ \n }", std::nullopt},
        {"empty array with whitespace", "[ \t ]", std::nullopt},
        {"comma before closing brace", "{\"a\":1,}", Code::malformed},
        {"comma before closing bracket", "[1,]", Code::malformed},
        {"leading comma in an array", "[,1]", Code::malformed},
        {"name that is not a string", "{a:1}", Code::malformed},
        {"number as a name", "{1:1}", Code::malformed},
        {"missing colon", "{\"a\" 1}", Code::malformed},
        {"missing value", "{\"a\":}", Code::malformed},
        {"unterminated object", "{\"a\":1", Code::malformed},
        {"unterminated after comma", "{\"a\":1,", Code::malformed},
        {"unterminated array", "[1", Code::malformed},
        {"wrong separator", "[1;2]", Code::malformed},
        {"wrong separator between members", "{\"a\":1;\"b\":2}", Code::malformed},
        {"no separator between members", "{\"a\":1 \"b\":2}", Code::malformed},
    });
}

TEST(StrictJSONValidator, Strings) {
    expectAll({
        {"unterminated string", "\"abc", Code::malformed},
        {"raw tab in a string", "\"a\tb\"", Code::malformed},
        {"raw line feed in a string", "\"a\nb\"", Code::malformed},
        {"escaped tab and line feed", "\"a\\tb\\n\"", std::nullopt},
        {"every standard escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", std::nullopt},
        {"backslash before a raw control byte", std::string("\"a\\\x01\""), Code::malformed},
        {"unknown escape", "\"\\x41\"", Code::malformed},
        {"short unicode escape", "\"\\u12\"", Code::malformed},
        {"non-hex unicode escape", "\"\\u12G4\"", Code::malformed},
        {"surrogate pair escape", "\"\\ud83c\\udfb9\"", std::nullopt},
        {"lone high surrogate escape", "\"\\ud83c\"", Code::malformed},
        {"lone low surrogate escape", "\"\\udfb9x\"", Code::malformed},
        {"escape in a member value is decoded too", "{\"a\":\"\\q\"}", Code::malformed},
        {"DEL and multi-byte text taken", "\"\x7F\xC3\xA9\xF0\x9F\x8E\xB9\"", std::nullopt},
    });
}

// Names are compared after escapes are decoded, with precomposed and combining accents treated
// alike, but case and a U+FEFF are kept. A duplicate is reported as soon as the second name is
// read, before its value. Between depth and duplicates, whichever comes first in reading order
// wins.
TEST(StrictJSONValidator, DuplicateMemberNames) {
    expectAll({
        {"same name twice", "{\"a\":1,\"a\":1}", Code::duplicateKey},
        {"same name, different values", "{\"a\":1,\"a\":[true]}", Code::duplicateKey},
        {"second writing escapes a letter", "{\"ab\":1,\"\\u0061b\":2}", Code::duplicateKey},
        {"escaped slash equals plain slash", "{\"a/b\":1,\"a\\/b\":2}", Code::duplicateKey},
        {"precomposed and combining accent", "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}",
         Code::duplicateKey},
        {"same name in sibling objects", "[{\"a\":1},{\"a\":1}]", std::nullopt},
        {"same name in nested objects", "{\"a\":{\"a\":{\"a\":1}}}", std::nullopt},
        {"names differing in case", "{\"a\":1,\"A\":1}", std::nullopt},
        {"names differing in a leading U+FEFF",
         "{\"\xEF\xBB\xBF"
         "a\":1,\"a\":1}",
         std::nullopt},
        {"names differing in a U+FEFF after an escape",
         "{\"\\n\xEF\xBB\xBF"
         "a\":1,\"\\na\":1}",
         std::nullopt},
        {"duplicate reported before a later fault", "{\"a\":1,\"a\":x", Code::duplicateKey},
        {"duplicate reported before a deep value", "{\"a\":1,\"a\":" + nestedArrays(40) + "}",
         Code::duplicateKey},
        {"deep value reported before a later duplicate", "{\"a\":" + nestedArrays(40) + ",\"a\":1}",
         Code::tooDeep},
    });
}

TEST(StrictJSONValidator, DuplicateNamesInLargeObjects) {
    std::string object = "{";
    for (int i = 0; i < 100; ++i) {
        object += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    EXPECT_EQ(describe(outcome(object + "\"k99x\":0}")), describe(std::nullopt));
    EXPECT_EQ(describe(outcome(object + "\"k7\":0}")), describe(Code::duplicateKey));
    EXPECT_EQ(describe(outcome(object + "\"k\\u00397\":0}")), describe(Code::duplicateKey));
}

// 33 empty nested arrays pass, while 34, or 33 with a number inside, are tooDeep; 32 objects
// holding a scalar pass and 33 do not. 33 unclosed brackets give tooDeep but 32 give malformed, so
// depth is reported while opening, before the missing closers are found.
TEST(StrictJSONValidator, Depth) {
    expectAll({
        {"33 nested arrays, innermost empty", nestedArrays(33), std::nullopt},
        {"34 nested arrays", nestedArrays(34), Code::tooDeep},
        {"array at depth 32 holding a number", nestedArrays(33, "1"), Code::tooDeep},
        {"33 opening brackets alone", std::string(33, '['), Code::tooDeep},
        {"32 opening brackets alone", std::string(32, '['), Code::malformed},
        {"objects count as levels",
         [] {
             std::string s;
             for (int i = 0; i < 33; ++i) {
                 s += "{\"a\":";
             }
             return s + "1" + std::string(33, '}');
         }(),
         Code::tooDeep},
        {"32 nested objects with a scalar",
         [] {
             std::string s;
             for (int i = 0; i < 32; ++i) {
                 s += "{\"a\":";
             }
             return s + "1" + std::string(32, '}');
         }(),
         std::nullopt},
    });
}

// An invalid byte wins over a duplicate or an excessive depth found earlier in the bytes, so the
// whole text is checked as UTF-8 before any syntax.
TEST(StrictJSONValidator, TextStageComesFirst) {
    expectAll({
        {"invalid byte after a duplicate", "{\"a\":1,\"a\":\"\xFF\"}", Code::malformed},
        {"invalid byte after a deep prefix", nestedArrays(40) + "\xC0\xAF", Code::malformed},
        {"overlong slash", "\"\xC0\xAF\"", Code::malformed},
        {"encoded surrogate", "\"\xED\xA0\x80\"", Code::malformed},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Code::malformed},
        {"truncated sequence", "\"\xE2\x82\"", Code::malformed},
    });
    EXPECT_THROW(StrictJSONValidator::validateText("\"\xE2\x82\""), StrictJSONError);
    // The text stage alone accepts empty input, which the full validator refuses as malformed.
    EXPECT_NO_THROW(StrictJSONValidator::validateText(""));
}

TEST(StrictJSONValidator, SyntaxStageAlone) {
    // The syntax stage alone still reports duplicates, with an error equal to a fresh one of the
    // same code.
    EXPECT_NO_THROW(StrictJSONValidator::validateSyntax("{\"error\":\"invalid_grant\"}"));
    try {
        StrictJSONValidator::validateSyntax("{\"a\":1,\"a\":2}");
        FAIL() << "a duplicate passed";
    } catch (const StrictJSONError& error) {
        EXPECT_EQ(error, StrictJSONError(Code::duplicateKey));
    }
}
