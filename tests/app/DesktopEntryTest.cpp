#include "AppTestSupport.h"
#include "BrowserAuthenticationSession.h"
#include "InstanceChannel.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace varnel {
namespace {

using test::runSync;

const QString callbackURL =
    QStringLiteral("de.varnelaudio.softwaremanager://auth/callback?code=c0de&state=st4te");

QString registrationScript() {
    return QDir::cleanPath(qEnvironmentVariable("VARNEL_TEST_DATA") +
                           QStringLiteral("/../../scripts/register-desktop-entry.sh"));
}

// The registration of the run command, into a private home: the desktop entry of the callback
// scheme, the desktop database and the default handler; then the scheme is opened the way a
// browser hands it to the desktop (xdg-open), which must reach the waiting sign-in.
TEST(DesktopEntryTest, OpeningACallbackURLReachesTheWaitingSignIn) {
    test::TemporaryHome home;
    QTemporaryDir runtime;
    auto environment = test::environmentWithRuntime(runtime.path());
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"),
                       home.makeDirectory(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       home.makeDirectory(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"),
                       home.makeDirectory(QStringLiteral("system")));

    const auto registration = runSync(test::runProgram(
        QStringLiteral("bash"), {registrationScript(), test::managerProgram()}, environment));
    ASSERT_EQ(registration.exitCode, 0) << registration.standardError.constData();

    const QString entry =
        QStringLiteral(".local/share/applications/de.varnelaudio.softwaremanager.desktop");
    const QString execLine = QStringLiteral("Exec=") +
                             QFileInfo(test::managerProgram()).canonicalFilePath() +
                             QStringLiteral(" %u");
    EXPECT_TRUE(QString::fromUtf8(home.readFile(entry)).split(u'\n').contains(execLine));
    EXPECT_TRUE(home.readFile(QStringLiteral(".local/share/applications/mimeinfo.cache"))
                    .contains("x-scheme-handler/de.varnelaudio.softwaremanager="
                              "de.varnelaudio.softwaremanager.desktop;"));

    auto endpoint = InstanceEndpoint::establish(runtime.path());
    ASSERT_TRUE(endpoint.isListening());
    InstanceChannel channel(std::move(endpoint));
    BrowserAuthenticationSession session([](const QUrl&) { return true; });
    QObject::connect(&channel, &InstanceChannel::urlReceived, &session,
                     &BrowserAuthenticationSession::receiveCallback);
    auto signIn =
        session.authenticate(QUrl(QStringLiteral("https://login.varnelaudio.test/authorize")),
                             QStringLiteral("de.varnelaudio.softwaremanager"));

    // xdg-open's own dispatch, with no desktop environment to hand over to (it needs a display
    // name to consider desktop entries at all; nothing connects to it).
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("BROWSER"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    const auto opened =
        runSync(test::runProgram(QStringLiteral("xdg-open"), {callbackURL}, environment));
    EXPECT_EQ(opened.exitCode, 0) << opened.standardError.constData();
    EXPECT_EQ(runSync(std::move(signIn)), callbackURL);
}

} // namespace
} // namespace varnel
