#pragma once

#include "common/Errors.h"
#include "common/JSONForm.h"
#include "product/ProductInstallerReceiptReader.h"
#include "product/ProductUninstallPlanner.h"
#include "product/ProductUninstaller.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"

#include <ostream>

namespace varnel {

// Readable GoogleTest output for errors that tests compare.
inline void PrintTo(const UrlError& error, std::ostream* out) {
    *out << "UrlError(" << error.code() << ")";
}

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

inline void PrintTo(const JSONFormError& error, std::ostream* out) {
    static constexpr const char* names[] = {"keyNotFound", "typeMismatch", "dataCorrupted"};
    *out << "JSONFormError(" << names[static_cast<int>(error.code())] << ", \""
         << error.payload().toStdString() << "\")";
}

inline void PrintTo(const ProductInstallerReceiptError& error, std::ostream* out) {
    static constexpr const char* names[] = {"unsupportedProduct", "invalidReceipt", "queryFailed"};
    *out << "ProductInstallerReceiptError(" << names[static_cast<int>(error.code())] << ")";
}

// The payload of the removal's errors: a relative path, an errno, or nothing.
inline void printPathOrErrno(const std::variant<std::monostate, QString, std::int32_t>& payload,
                             std::ostream* out) {
    if (const auto* path = std::get_if<QString>(&payload)) {
        *out << ", \"" << path->toStdString() << "\"";
    } else if (const auto* number = std::get_if<std::int32_t>(&payload)) {
        *out << ", errno " << *number;
    }
}

inline void PrintTo(const ProductUninstallPlanError& error, std::ostream* out) {
    static constexpr const char* names[] = {"unsafeAncestor", "unsafeTarget", "fileSystem",
                                            "unsupportedProduct", "unsafeHome"};
    *out << "ProductUninstallPlanError(" << names[static_cast<int>(error.code())];
    printPathOrErrno(error.payload(), out);
    *out << ")";
}

inline void PrintTo(const ProductUninstallExecutionError& error, std::ostream* out) {
    static constexpr const char* names[] = {"unsafeSource",     "fileSystem",
                                            "rollbackFailed",   "recoveryConflict",
                                            "unsafeQuarantine", "invalidJournal"};
    *out << "ProductUninstallExecutionError(" << names[static_cast<int>(error.code())];
    printPathOrErrno(error.payload(), out);
    *out << ")";
}

} // namespace varnel
