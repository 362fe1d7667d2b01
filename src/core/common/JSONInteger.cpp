/*
 * Accepts only integer tokens within int64. Unsigned ones are range-checked before the cast,
 * signed ones are returned as they are, and floating ones are refused.
 */
#include "common/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace varnel::JSONInteger {

std::optional<std::int64_t> signed64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // 9223372036854775808 is held as unsigned and exceeds INT64_MAX, so it gives nothing.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    return value.get<std::int64_t>();
}

} // namespace varnel::JSONInteger
