/*
 * Checks JSONDocument's two readers on bodies that differ in where they end, how they repeat
 * members or how deep they nest. read() and readStrict() must both reject any byte left after the
 * value, NUL bytes included. Only readStrict() refuses repeated members and nesting past its depth
 * limit, where read() keeps the last member and reads the deep value. errorCodeOf runs a callable
 * and gives the StrictJSONError code it threw, or nothing.
 */
#include "common/JSONDocument.h"

#include "common/StrictJSON.h"

#include "ErrorOf.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnel {
namespace {

using namespace std::string_literals;

// Wraps every byte of the string, because the s-suffixed literals keep embedded NULs, which a
// C-string view would cut at the first one.
QByteArrayView view(const std::string& text) {
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// Each body is read by both readers: read() gives the value or nothing, readStrict() the same
// value or its StrictJSONError.
TEST(JSONDocumentTest, ReadsOnlyBodiesThatAreJSONOverAllTheirBytes) {
    const struct {
        const char* name;
        std::string body;
        std::optional<nlohmann::json> value;            // none: read() refuses
        std::optional<StrictJSONErrorCode> strictError; // none: readStrict() reads the value
    } cases[] = {
        {"object", R"( {"a": [1, "x"]} )", nlohmann::json{{"a", {1, "x"}}}, std::nullopt},
        {"escaped NUL in a string", R"("a\u0000b")", nlohmann::json("a\0b"s), std::nullopt},
        {"object, NUL, anything", "{}\0garbage"s, std::nullopt, StrictJSONErrorCode::malformed},
        {"object, white space, NUL", "{\"a\":1} \n\0"s, std::nullopt,
         StrictJSONErrorCode::malformed},
        {"number cut by a NUL", "1\0002"s, std::nullopt, StrictJSONErrorCode::malformed},
        {"raw NUL in a string", "\"a\0b\""s, std::nullopt, StrictJSONErrorCode::malformed},
        {"NUL alone", "\0"s, std::nullopt, StrictJSONErrorCode::malformed},
        {"text after the value", "{} x", std::nullopt, StrictJSONErrorCode::malformed},
        {"empty", "", std::nullopt, StrictJSONErrorCode::malformed},
        {"number the strict check passes", "1-2", std::nullopt, StrictJSONErrorCode::malformed},
        {"repeated member, the last kept", R"({"a":1,"a":2})", nlohmann::json{{"a", 2}},
         StrictJSONErrorCode::duplicateKey},
        {"nesting past the strict limit", std::string(40, '[') + std::string(40, ']'),
         nlohmann::json::parse(std::string(40, '[') + std::string(40, ']')),
         StrictJSONErrorCode::tooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JSONDocument::read(view(c.body)), c.value);
        std::optional<nlohmann::json> strict;
        EXPECT_EQ(test::errorCodeOf<StrictJSONError>(
                      [&] { strict = JSONDocument::readStrict(view(c.body)); }),
                  c.strictError);
        // The strict value is compared only when no error is expected, since after a throw strict
        // keeps its empty state.
        if (!c.strictError) {
            EXPECT_EQ(strict, c.value);
        }
    }
}

} // namespace
} // namespace varnel
