#pragma once

#include "common/Errors.h"
#include "common/JSONForm.h"

#include <ostream>

namespace varnel {

// Readable GoogleTest output for errors that tests compare, one header per subsystem level:
// this one for common's, ReleaseErrorPrinters.h and ProductErrorPrinters.h for the higher ones.
inline void PrintTo(const UrlError& error, std::ostream* out) {
    *out << "UrlError(" << error.code() << ")";
}

inline void PrintTo(const JSONFormError& error, std::ostream* out) {
    static constexpr const char* names[] = {"keyNotFound", "typeMismatch", "dataCorrupted"};
    *out << "JSONFormError(" << names[static_cast<int>(error.code())] << ", \""
         << error.payload().toStdString() << "\")";
}

} // namespace varnel
