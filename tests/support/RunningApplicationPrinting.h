#pragma once

#include "QtPrinting.h"
#include "product/ProductRemovalHostPreflight.h"
#include "product/RunningApplicationDescriptor.h"

#include <optional>
#include <ostream>

namespace varnel {

// Readable GoogleTest output for snapshots and the hosts picked out of them.
inline void PrintTo(const std::optional<QString>& text, std::ostream* out) {
    if (text) {
        ::PrintTo(*text, out);
    } else {
        *out << "absent";
    }
}

inline void PrintTo(const RunningApplicationDescriptor& application, std::ostream* out) {
    *out << "{pid " << application.processIdentifier << ", bundle ";
    PrintTo(application.bundleIdentifier, out);
    *out << ", name ";
    PrintTo(application.localizedName, out);
    *out << ", executable ";
    PrintTo(application.executableName, out);
    *out << '}';
}

inline void PrintTo(const BlockingHostProcess& host, std::ostream* out) {
    *out << "{pid " << host.processIdentifier << ", ";
    ::PrintTo(host.displayName, out);
    *out << '}';
}

} // namespace varnel
