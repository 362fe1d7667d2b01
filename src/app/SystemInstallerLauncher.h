#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace varnel {

// Hands a package to the Installer: the program at one absolute path that the composition root
// gives (the stand-in Installer of the install tree), and nowhere else.
class SystemInstallerLauncher {
public:
    explicit SystemInstallerLauncher(QString installerPath);

    // Starts the Installer detached, in a session of its own, with the package's absolute path as
    // its one argument, and completes once it runs; the installation itself is not awaited, and
    // the ended Installer is reaped. Throws InstallerLaunchError::installerUnavailable when the
    // Installer's path is not absolute and clean or no regular file stands exactly there (a
    // link, even to an Installer, is another place); std::system_error with EINVAL for a package
    // path that is not absolute, and with the platform's errno when the start fails (a program
    // that cannot be executed).
    QCoro::Task<> open(QString package) const;

private:
    QString installerPath_;
};

} // namespace varnel
