/*
 * Checks JSONInteger::signed64, which gives a value only for a JSON integer within the signed
 * 64-bit range, and nothing for floats, strings, Booleans, null or arrays.
 */
#include "common/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace varnel {
namespace {

TEST(JSONIntegerTest, ReadsOnlyIntegerTokensWithinSigned64Bits) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.5", std::nullopt},
        {"2.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    // 2.0 and 1e3 are whole numbers yet parse as floats and are refused. 9223372036854775808
    // parses as an unsigned integer and is refused for exceeding INT64_MAX.
    for (const auto& c : cases) {
        EXPECT_EQ(JSONInteger::signed64(nlohmann::json::parse(c.text)), c.value) << c.text;
    }
}

} // namespace
} // namespace varnel
