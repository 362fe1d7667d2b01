#include "SystemInstallerLauncher.h"

#include "common/Errors.h"
#include "common/SpawnAttributes.h"
#include "product/InstallerLaunchError.h"

#include <QDir>
#include <QFile>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace varnel {

namespace {

void start(const QString& installer, const QString& package) {
    // Exact path equality, resolving nothing: no "..", no link standing in for the program.
    const QByteArray program = QFile::encodeName(installer);
    struct stat status {};
    if (!QDir::isAbsolutePath(installer) || QDir::cleanPath(installer) != installer ||
        program.contains('\0') || ::lstat(program.constData(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        throw InstallerLaunchError(InstallerLaunchErrorCode::installerUnavailable);
    }
    // An absolute path never reads as one of the Installer's options.
    const QByteArray argument = QFile::encodeName(package);
    if (!QDir::isAbsolutePath(package) || argument.contains('\0')) {
        throwErrno("installer package", EINVAL);
    }
    char* arguments[] = {const_cast<char*>(program.constData()),
                         const_cast<char*>(argument.constData()), nullptr};
    // Its own session: the Installer outlives the manager and takes no signal meant for it.
    const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn returns once the program runs, or with the errno of the failed exec.
    if (const int result =
            ::posix_spawn(&pid, program.constData(), nullptr, attributes.get(), arguments, environ);
        result != 0) {
        throwErrno("posix_spawn", result);
    }
    // Only this process may reap its child; waiting on a thread of its own lets the Installer
    // run as long as the user takes and leaves no zombie behind.
    std::thread([pid] {
        int waitStatus = 0;
        while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

SystemInstallerLauncher::SystemInstallerLauncher(QString installerPath)
    : installerPath_(std::move(installerPath)) {}

QCoro::Task<> SystemInstallerLauncher::open(QString package) const {
    start(installerPath_, package);
    co_return;
}

} // namespace varnel
