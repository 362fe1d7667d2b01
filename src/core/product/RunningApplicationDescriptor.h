#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace varnel {

// One running application as the platform reports it. An empty text never stands for a value:
// the platform adapters report it as absent.
struct RunningApplicationDescriptor {
    std::int32_t processIdentifier = 0;
    std::optional<QString> bundleIdentifier;
    std::optional<QString> localizedName;
    // The last path component of the application's executable file.
    std::optional<QString> executableName;

    friend bool operator==(const RunningApplicationDescriptor&,
                           const RunningApplicationDescriptor&) = default;
};

} // namespace varnel
