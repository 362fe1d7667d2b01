#pragma once

#include "product/RunningApplicationDescriptor.h"

#include <QString>

#include <vector>

namespace varnel {

// The running applications, read from the process file system: every process of the user, as
// the home platform lists every running application.
class RunningApplicationProvider {
public:
    // The most of a process's environment and of a desktop entry that is read.
    static constexpr qsizetype environmentCap = 1024 * 1024;
    static constexpr qsizetype desktopEntryCap = 64 * 1024;

    // One descriptor per process of this user under `processRoot`, in process-id order: the
    // executable name (the last component of the "exe" link, without the " (deleted)" the
    // kernel adds); for an executable in "<name>.app/Contents/MacOS/", the bundle identifier
    // and name from that bundle's Info.plist, read under its cap without following links;
    // otherwise the name and application id of the desktop entry the process was launched from
    // (GIO_LAUNCHED_DESKTOP_FILE, when GIO_LAUNCHED_DESKTOP_FILE_PID is the process's own).
    // A process that ends or cannot be read meanwhile is left out; empty texts are absent.
    // Throws std::system_error only when `processRoot` itself cannot be read.
    static std::vector<RunningApplicationDescriptor>
    descriptors(const QString& processRoot = QStringLiteral("/proc"));
};

} // namespace varnel
