#pragma once

#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace varnel::Version {

// The one rule for version strings from outside: exactly `count` runs of the ASCII digits 0-9
// joined by ".", each non-empty and fitting a signed 64-bit integer, at most 64 UTF-8 bytes in
// all. Leading zeros are allowed ("01" is 1). Gives the runs' values, or nothing.
std::optional<std::vector<std::int64_t>> parse(QStringView text, qsizetype count);

// Compares two versions of `count` runs numerically, run by run: -1, 0 or 1. Nothing when
// either side is not a valid version, so an invalid version never counts as new enough.
std::optional<int> compare(QStringView a, QStringView b, qsizetype count);

} // namespace varnel::Version
