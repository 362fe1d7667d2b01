#include "SystemInstallerLauncher.h"

#include "ErrorOf.h"
#include "EventLoopWait.h"
#include "FakeTool.h"
#include "RunSync.h"
#include "TemporaryHome.h"
#include "product/InstallerLaunchError.h"

#include <QFile>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <unordered_set>

namespace varnel {
namespace {

using test::TemporaryHome;

constexpr QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Where the install tree's Installer stands, and what the test put there.
struct Installer {
    const TemporaryHome& home;

    QString path() const { return home.filePath(QStringLiteral("libexec/Installer")); }
    // The test program, which records its arguments and then its process id.
    QString placeProgram(const QString& relativePath) const {
        const QString at = home.filePath(relativePath);
        home.makeDirectory(QStringLiteral("libexec"));
        if (!QFile::copy(test::fakeToolPath(), at)) {
            throw std::runtime_error("cannot copy the test program");
        }
        return at;
    }
    QString arguments() const { return home.filePath(QStringLiteral("arguments")); }
    QString marker() const { return home.filePath(QStringLiteral("marker")); }
};

struct LaunchCase {
    const char* story;
    // Prepares the home and returns the path the launcher is given.
    std::function<QString(const Installer&)> place;
    QString package;
    std::optional<InstallerLaunchErrorCode> launchError;
    int errorNumber; // 0: no std::system_error
};

const QString package = QStringLiteral("/home/user/Library/Caches/Varnel Software Manager/"
                                       "Downloads/varnel-synthesizer 2.1.0.pkg");

const LaunchCase failingCases[] = {
    {"no program at the path", [](const Installer& installer) { return installer.path(); }, package,
     InstallerLaunchErrorCode::installerUnavailable, 0},
    {"a link at the path to a program elsewhere",
     [](const Installer& installer) {
         const QString elsewhere = installer.placeProgram(QStringLiteral("Elsewhere"));
         installer.home.makeDirectory(QStringLiteral("libexec"));
         QFile::link(elsewhere, installer.path());
         return installer.path();
     },
     package, InstallerLaunchErrorCode::installerUnavailable, 0},
    {"a path that reaches the program through ..",
     [](const Installer& installer) {
         installer.placeProgram(QStringLiteral("libexec/Installer"));
         installer.home.makeDirectory(QStringLiteral("share"));
         return installer.home.filePath(QStringLiteral("share/../libexec/Installer"));
     },
     package, InstallerLaunchErrorCode::installerUnavailable, 0},
    {"a relative path", [](const Installer&) { return QStringLiteral("libexec/Installer"); },
     package, InstallerLaunchErrorCode::installerUnavailable, 0},
    {"a folder at the path",
     [](const Installer& installer) {
         return installer.home.makeDirectory(QStringLiteral("libexec/Installer"));
     },
     package, InstallerLaunchErrorCode::installerUnavailable, 0},
    {"a program without execute permission",
     [](const Installer& installer) {
         const QString at = installer.placeProgram(QStringLiteral("libexec/Installer"));
         QFile::setPermissions(at, QFile::ReadOwner | QFile::WriteOwner);
         return at;
     },
     package, std::nullopt, EACCES},
    {"an executable file that is no program",
     [](const Installer& installer) {
         const QString at =
             installer.home.writeFile(QStringLiteral("libexec/Installer"), "not a program\n");
         QFile::setPermissions(at, executable);
         return at;
     },
     package, std::nullopt, ENOEXEC},
    {"a package path that could read as an option",
     [](const Installer& installer) {
         return installer.placeProgram(QStringLiteral("libexec/Installer"));
     },
     QStringLiteral("--unattended"), std::nullopt, EINVAL},
};

TEST(SystemInstallerLauncherTest, StartsNothingWhenTheInstallerOrThePackageIsWrong) {
    for (const LaunchCase& row : failingCases) {
        SCOPED_TRACE(row.story);
        TemporaryHome home;
        const Installer installer{home};
        test::useFakeToolScenario(home.filePath(QStringLiteral("scenario")),
                                  {QStringLiteral("args ") + installer.arguments()});
        const SystemInstallerLauncher launcher(row.place(installer));

        const auto run = [&] { test::runSync(launcher.open(row.package)); };
        if (row.launchError) {
            EXPECT_EQ(test::errorCodeOf<InstallerLaunchError>(run), row.launchError);
        } else {
            const std::optional<std::system_error> error = test::errorOf<std::system_error>(run);
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code(), std::error_code(row.errorNumber, std::generic_category()));
        }
        EXPECT_FALSE(QFile::exists(installer.arguments()));
    }
}

// Returns while the Installer runs on, detached in a session of its own, and reaps it once the
// user has closed it.
TEST(SystemInstallerLauncherTest, StartsTheInstallerWithThePackageAsItsOneArgumentAndReapsIt) {
    TemporaryHome home;
    const Installer installer{home};
    test::useFakeToolScenario(home.filePath(QStringLiteral("scenario")),
                              {QStringLiteral("args ") + installer.arguments(),
                               QStringLiteral("marker ") + installer.marker(),
                               QStringLiteral("sleep 600000")});
    const SystemInstallerLauncher launcher(
        installer.placeProgram(QStringLiteral("libexec/Installer")));

    test::runSync(launcher.open(package));

    // The marker is written last and holds the Installer's process id.
    pid_t pid = 0;
    test::runEventsUntil([&] {
        QFile marker(installer.marker());
        pid = marker.open(QIODevice::ReadOnly) ? marker.readAll().toInt() : 0;
        return pid > 0;
    });
    EXPECT_EQ(home.readFile(QStringLiteral("arguments")), QFile::encodeName(package) + '\n');
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));

    // Once it has ended it is reaped: a zombie would still answer kill.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    test::runEventsUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// Equal errors hash alike: a hashed set keeps one of each.
TEST(SystemInstallerLauncherTest, EqualErrorsHashAlike) {
    const InstallerLaunchError unavailable(InstallerLaunchErrorCode::installerUnavailable);
    const InstallerLaunchError failed(InstallerLaunchErrorCode::launchFailed);
    const std::unordered_set<InstallerLaunchError> errors{unavailable, failed, unavailable};
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors.contains(failed));
}

} // namespace
} // namespace varnel
