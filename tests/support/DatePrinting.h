#pragma once

#include "common/Date.h"

#include <charconv>
#include <ostream>

namespace varnel {

// GoogleTest prints a date as the shortest number of seconds since 2001 that reads back as it.
inline void PrintTo(const Date& date, std::ostream* out) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, date.secondsSinceReferenceDate()).ptr;
    *out << std::string_view(text, std::size_t(end - text)) << " s since 2001";
}

} // namespace varnel
