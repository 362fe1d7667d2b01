#pragma once

#include "common/Errors.h"

namespace varnel {

enum class InstallerLaunchErrorCode {
    // The Installer is not where it is expected, or something else stands there.
    installerUnavailable,
    // The platform reported neither an error nor a started Installer.
    launchFailed,
};

using InstallerLaunchError = ComponentError<InstallerLaunchErrorCode>;

} // namespace varnel
