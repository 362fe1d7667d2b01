#pragma once

#include "common/Errors.h"

#include <ostream>

namespace varnel {

// Readable GoogleTest output for errors that tests compare.
inline void PrintTo(const UrlError& error, std::ostream* out) {
    *out << "UrlError(" << error.code() << ")";
}

} // namespace varnel
