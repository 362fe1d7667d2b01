#pragma once

#include "common/Errors.h"

#include <cstddef>
#include <functional>

namespace varnel {

enum class InstallerLaunchErrorCode {
    // The Installer is not where it is expected, or something else stands there.
    installerUnavailable,
    // The platform reported neither an error nor a started Installer.
    launchFailed,
};

using InstallerLaunchError = ComponentError<InstallerLaunchErrorCode>;

} // namespace varnel

// Equal errors hash alike.
template <> struct std::hash<varnel::InstallerLaunchError> {
    std::size_t operator()(const varnel::InstallerLaunchError& error) const noexcept {
        return std::hash<varnel::InstallerLaunchErrorCode>()(error.code());
    }
};
