#pragma once

#include "ReleaseErrorPrinters.h"
#include "product/ProductInstallerReceiptReader.h"
#include "product/ProductUninstallPlanner.h"
#include "product/ProductUninstaller.h"

#include <cstdint>
#include <ostream>
#include <variant>

namespace varnel {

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
