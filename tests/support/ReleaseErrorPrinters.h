#pragma once

#include "CommonErrorPrinters.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"

#include <ostream>

namespace varnel {

inline void PrintTo(ReleaseManifestErrorCode code, std::ostream* out) {
    static constexpr const char* names[] = {
        "documentTooLarge", "malformed",           "duplicateKey",       "unsupportedSchema",
        "unknownKey",       "deniedKey",           "invalidSignature",   "wrongProduct",
        "wrongChannel",     "incompatibleManager", "incompatibleSystem",
    };
    *out << names[static_cast<int>(code)];
}

inline void PrintTo(const ReleaseManifestError& error, std::ostream* out) {
    *out << "ReleaseManifestError(";
    PrintTo(error.code(), out);
    *out << ")";
}

inline void PrintTo(ReleaseDownloadErrorCode code, std::ostream* out) {
    static constexpr const char* names[] = {
        "fileSystem",   "unsafeDirectory", "invalidResponse",
        "invalidRange", "sizeMismatch",    "hashMismatch",
    };
    *out << names[static_cast<int>(code)];
}

inline void PrintTo(const ReleaseDownloadError& error, std::ostream* out) {
    *out << "ReleaseDownloadError(";
    PrintTo(error.code(), out);
    if (error.code() == ReleaseDownloadErrorCode::fileSystem) {
        *out << ", errno " << error.payload();
    }
    *out << ")";
}

} // namespace varnel
