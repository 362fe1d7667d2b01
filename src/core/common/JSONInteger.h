#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace varnel::JSONInteger {

// The value of a JSON integer token that fits a signed 64-bit integer; nothing for any other
// value. nlohmann keeps 1.5, 2.0 and 1e3 as floating values, which get<std::int64_t>() would
// truncate, and values above INT64_MAX as unsigned ones, which it would wrap.
std::optional<std::int64_t> signed64(const nlohmann::json& value);

} // namespace varnel::JSONInteger
