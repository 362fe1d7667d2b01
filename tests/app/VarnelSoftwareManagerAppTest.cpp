#include "VarnelSoftwareManagerApp.h"

#include "ManagerViewModel.h"
#include "SoftwareUpdateController.h"
#include "http/NetworkAccessHTTPClient.h"

#include "AppTestSupport.h"
#include "ColourContrast.h"
#include "EventLoopWait.h"
#include "HTTPSTestServer.h"
#include "QtPrinting.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "TestCertificateAuthority.h"
#include "TestEnvironment.h"
#include "TestReleaseSigning.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

using namespace varnel;
using namespace varnel::test;
using namespace Qt::Literals::StringLiterals;
using State = ManagerViewModel::SessionStateCase;

namespace {

QStringList textsIn(QQuickItem* item) {
    QStringList texts;
    if (const QVariant text = item->property("text"); text.isValid()) {
        texts << text.toString();
    }
    for (QQuickItem* child : item->childItems()) {
        texts << textsIn(child);
    }
    return texts;
}

bool showsText(QQuickWindow* window, const QString& text) {
    return textsIn(window->contentItem()).contains(text);
}

// The session model over the real sign-in and backend client, with the identity service and
// the backend on a local HTTPS server; nothing else of the environment is reached.
class VarnelSoftwareManagerAppTest : public ::testing::Test {
protected:
    VarnelSoftwareManagerAppTest() {
        server.route("POST", "/oauth/token",
                     TestResponse::json(200,
                                        R"({"access_token":"access-token-0123456789abcdef",)"
                                        R"("token_type":"Bearer","expires_in":3600,)"
                                        R"("refresh_token":"refresh-token-0123456789abcdef-2"})"));
        server.route("GET", "/v1/library", TestResponse::json(200, R"({"products": []})"));
    }

    std::unique_ptr<ManagerViewModel> makeModel(std::optional<QString> storedToken) {
        store = std::make_shared<InMemoryTokenStore>(std::move(storedToken));
        return std::make_unique<ManagerViewModel>(
            [this] {
                const ManagerSignIn signIn(
                    testConfiguration(server.url().toString(), server.url().toString()),
                    std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration()),
                    store);
                return ManagerEnvironment{
                    .configuration = signIn.configuration,
                    .authentication = signIn.authentication,
                    .api = signIn.api,
                    .releaseVerifier = ReleaseManifestVerifier(testOnlyReleaseKeyRing()),
                    .homeDirectory = {},
                    .inspect = {},
                    .download = {},
                    .verifyPackage = {},
                    .openInstaller = {},
                    .runningApplications = {},
                    .releaseChannel = ManagerReleaseChannel::stable,
                    .installerReceipts = {},
                    .rememberFormats = {},
                    .loadPendingInstall = {},
                    .savePendingInstall = {},
                    .clearPendingInstall = {},
                };
            },
            ManagerViewModelPlatform{
                // No browser here: a sign-in ends at once, its page counted.
                .openBrowser =
                    [this](const QUrl&) {
                        ++browserPages;
                        return false;
                    },
                .authenticationLogger = std::make_shared<RecordingLogger>(),
                .diagnosticsDestination = [] { return std::optional<QString>(); },
                .applicationVersion = [] { return u"1.0.0"_s; },
                .now = &std::chrono::system_clock::now,
            });
    }

    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    std::shared_ptr<InMemoryTokenStore> store;
    int browserPages = 0;
    SoftwareUpdateController softwareUpdates{BundleInfo{},
                                             std::make_shared<NetworkAccessHTTPClient>()};
};

// The program's objects as it makes them with the shipped property list, which is not set up.
struct UnconfiguredProgram {
    ManagerViewModel model;
    SoftwareUpdateController softwareUpdates{BundleInfo{},
                                             std::make_shared<NetworkAccessHTTPClient>()};
    VarnelSoftwareManagerApp application{model, softwareUpdates};
};

// Each dialog the program shows, by what it says (a message box's text, another dialog's title),
// closed at once as a person closes it.
class ShownDialogs : public QObject {
public:
    ShownDialogs() { qApp->installEventFilter(this); }
    ~ShownDialogs() override { qApp->removeEventFilter(this); }

    QStringList said;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && event->type() == QEvent::Show) {
            const auto* box = qobject_cast<QMessageBox*>(dialog);
            said << (box ? box->text() : dialog->windowTitle());
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        }
        return false;
    }
};

// The application's menu, with the update command set up against the local server's feed,
// which offers the running version.
class VarnelSoftwareManagerAppMenuTest : public VarnelSoftwareManagerAppTest {
protected:
    VarnelSoftwareManagerAppMenuTest() {
        server.route("GET", "/feed.json",
                     TestResponse::json(
                         200, signedUpdateFeed({{"version", "1.4.0"},
                                                {"download_page", "https://varnelaudio.example/"}})
                                  .dump()));
    }

    const QString noticesTitle = u"Drittanbieter-Lizenzen"_s;
    const QString upToDate = u"Der Manager ist auf dem neuesten Stand."_s;
    std::unique_ptr<ManagerViewModel> model = makeModel(std::nullopt);
    SoftwareUpdateController configuredUpdates{
        BundleInfo{{u"VarnelConfigurationReady"_s, true},
                   {u"VarnelUpdateFeedURL"_s, server.url(u"/feed.json"_s).toString()},
                   {u"VarnelUpdatePublicKey"_s, testOnlyReleasePublicKeyBase64()},
                   {u"CFBundleShortVersionString"_s, u"1.4.0"_s}},
        std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration())};
    VarnelSoftwareManagerApp application{*model, configuredUpdates};
    ShownDialogs dialogs;
};

} // namespace

// The stored sign-in is restored once per process: closing the window and showing it again
// starts no second restore.
TEST_F(VarnelSoftwareManagerAppTest, RestoresOnceWhenTheWindowIsShownTwice) {
    auto model = makeModel(std::nullopt);
    VarnelSoftwareManagerApp application(*model, softwareUpdates);
    EXPECT_FALSE(model->didStart);
    EXPECT_EQ(application.window(), nullptr);

    application.showWindow();
    ASSERT_NE(application.window(), nullptr);
    EXPECT_EQ(application.window()->title(), u"Varnel Software Manager"_s);
    EXPECT_TRUE(model->didStart);
    runEventsUntil([&] { return model->stateCase() == State::signedOut; });
    EXPECT_EQ(store->loads(), 1);

    application.window()->close();
    EXPECT_FALSE(application.window()->isVisible());
    application.showWindow();
    // A restore would have set the session to working before its first suspension.
    EXPECT_EQ(model->stateCase(), State::signedOut);
    QCoreApplication::processEvents();
    EXPECT_EQ(store->loads(), 1);
    EXPECT_TRUE(application.window()->isVisible());
}

// The sign-in card's main button restores again while the stored sign-in could not be checked,
// and signs in otherwise; "Neu anmelden" always signs in.
TEST_F(VarnelSoftwareManagerAppTest, TheSignInCardsButtonsRestoreOrSignIn) {
    const struct {
        const char* name;
        bool networkFails; // the stored token cannot be checked: a retry is offered
        const char* button;
        int restores;
        int browserPages;
    } cases[] = {
        {"retry offered, main button", true, "Erneut versuchen", 1, 0},
        {"retry offered, new sign-in", true, "Neu anmelden", 0, 1},
        {"nothing stored, main button", false, "Anmelden", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.networkFails) {
            server.route("POST", "/oauth/token", TestResponse{.body = "{}", .dropAfter = 0});
        }
        auto model = makeModel(c.networkFails ? std::optional(u"refresh-token-0123456789abcdef-1"_s)
                                              : std::nullopt);
        VarnelSoftwareManagerApp application(*model, softwareUpdates);
        application.showWindow();
        const auto settled = [&] {
            return model->stateCase() == State::signedOut && !model->actionsLocked();
        };
        runEventsUntil(settled);
        EXPECT_EQ(model->canRetryRestore(), c.networkFails);
        const int loads = store->loads();
        browserPages = 0;

        ASSERT_TRUE(pressButton(application.window()->contentItem(), QString::fromUtf8(c.button)));
        runEventsUntil(settled);
        EXPECT_EQ(store->loads() - loads, c.restores);
        EXPECT_EQ(browserPages, c.browserPages);
    }
}

// Each time the application becomes active the signed-in model re-checks the local state; when
// it is not signed in the model's guard lets nothing run.
TEST_F(VarnelSoftwareManagerAppTest, ReChecksEachTimeTheApplicationBecomesActive) {
    auto model = makeModel(u"refresh-token-0123456789abcdef-1"_s);
    VarnelSoftwareManagerApp application(*model, softwareUpdates);
    int inspections = 0;
    QObject::connect(model.get(), &ManagerViewModel::isInspectingLocalStateChanged,
                     [&] { inspections += model->isInspectingLocalState() ? 1 : 0; });
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(inspections, 0);

    application.showWindow();
    runEventsUntil(
        [&] { return model->stateCase() == State::signedIn && !model->actionsLocked(); });
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(inspections, 0);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    runEventsUntil([&] { return !model->isInspectingLocalState(); });
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    runEventsUntil([&] { return !model->isInspectingLocalState(); });
    EXPECT_EQ(inspections, 2);
}

// The shipped property list is not set up: the window says so, and the update command is off.
TEST(VarnelSoftwareManagerAppUnconfiguredTest, TheWindowSaysTheManagerIsNotSetUp) {
    UnconfiguredProgram program;
    VarnelSoftwareManagerApp& application = program.application;
    application.showWindow();
    runEventsUntil(
        [&] { return showsText(application.window(), u"Manager noch nicht eingerichtet"_s); });
    EXPECT_FALSE(program.softwareUpdates.isAvailable());
}

// After start-up Qt's own texts are German, and every window the program opens wears the
// window's dark palette: the window, its menu bar, and the widget windows (a message box here,
// drawn).
TEST(VarnelSoftwareManagerAppLookTest, QtsOwnTextsAreGermanAndEveryWindowWearsTheWindowsPalette) {
    prepareManagerApplication(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), u"Abbrechen"_s);

    UnconfiguredProgram program;
    VarnelSoftwareManagerApp& application = program.application;
    application.showWindow();
    QObject* menuBar = application.window()->property("menuBar").value<QObject*>();
    ASSERT_NE(menuBar, nullptr);
    const QPalette palette = QApplication::palette();
    EXPECT_LT(palette.color(QPalette::Window).lightness(), 64);
    EXPECT_GT(palette.color(QPalette::Text).lightness(), 192);
    const struct {
        QPalette::ColorRole role;
        const char* name; // in QML
    } roles[] = {
        {QPalette::Window, "window"},
        {QPalette::Base, "base"},
        {QPalette::Text, "text"},
        {QPalette::WindowText, "windowText"},
        {QPalette::ButtonText, "buttonText"},
        {QPalette::Highlight, "highlight"},
    };
    for (const auto& role : roles) {
        SCOPED_TRACE(role.name);
        for (QObject* shown : {static_cast<QObject*>(application.window()), menuBar}) {
            const auto* quickPalette = shown->property("palette").value<QObject*>();
            ASSERT_NE(quickPalette, nullptr);
            EXPECT_EQ(quickPalette->property(role.name).value<QColor>(), palette.color(role.role))
                << shown->metaObject()->className();
        }
    }
    EXPECT_NE(palette.color(QPalette::Disabled, QPalette::ButtonText),
              palette.color(QPalette::Active, QPalette::ButtonText));

    QMessageBox box(QMessageBox::Information, u"Varnel Software Manager"_s, u"Text"_s,
                    QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), u"Abbrechen"_s);
    EXPECT_EQ(box.grab().toImage().pixel(1, 1), palette.color(QPalette::Window).rgb());
}

// Widgets paint the application palette's colours over their own, so the palette the window hands
// them is opaque, and every text reads against what it is drawn on: 4.5:1 (WCAG 2's minimum for
// text) in the active and inactive groups, 2:1 for disabled text. The bevels widget styles draw
// around a button run from light to shadow.
TEST(VarnelSoftwareManagerAppLookTest, TheWidgetPaletteIsOpaqueAndEveryTextReads) {
    UnconfiguredProgram program;
    VarnelSoftwareManagerApp& application = program.application;
    application.showWindow();
    const QPalette palette = QApplication::palette();

    const struct {
        QPalette::ColorRole text;
        QPalette::ColorRole background;
    } pairs[] = {
        {QPalette::WindowText, QPalette::Window},
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::Text, QPalette::Base},
        {QPalette::Text, QPalette::AlternateBase},
        {QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::ToolTipText, QPalette::ToolTipBase},
        {QPalette::PlaceholderText, QPalette::Base},
        {QPalette::BrightText, QPalette::Dark},
        {QPalette::Link, QPalette::Base},
        {QPalette::LinkVisited, QPalette::Base},
    };
    const struct {
        QPalette::ColorGroup group;
        double minimumContrast;
    } groups[] = {
        {QPalette::Active, 4.5},
        {QPalette::Inactive, 4.5},
        {QPalette::Disabled, 2.0},
    };
    const QMetaEnum roleNames = QMetaEnum::fromType<QPalette::ColorRole>();
    const QMetaEnum groupNames = QMetaEnum::fromType<QPalette::ColorGroup>();
    for (const auto& [group, minimumContrast] : groups) {
        SCOPED_TRACE(groupNames.valueToKey(group));
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            if (role != QPalette::NoRole) {
                EXPECT_EQ(palette.color(group, QPalette::ColorRole(role)).alpha(), 255)
                    << roleNames.valueToKey(role);
            }
        }
        for (const auto& [text, background] : pairs) {
            EXPECT_GE(contrastRatio(palette.color(group, text), palette.color(group, background)),
                      minimumContrast)
                << roleNames.valueToKey(text) << " on " << roleNames.valueToKey(background);
        }
        const QPalette::ColorRole bevels[] = {QPalette::Light,  QPalette::Midlight,
                                              QPalette::Button, QPalette::Mid,
                                              QPalette::Dark,   QPalette::Shadow};
        for (std::size_t index = 1; index < std::size(bevels); ++index) {
            EXPECT_GT(relativeLuminance(palette.color(group, bevels[index - 1])),
                      relativeLuminance(palette.color(group, bevels[index])))
                << roleNames.valueToKey(bevels[index - 1]) << " against "
                << roleNames.valueToKey(bevels[index]);
        }
    }
}

// The window opens within the available area of its screen, in the window's logical units: its
// size and its minimum size fit, and its frame lies on the screen. Where the screen has room, it
// opens at its own size and keeps the views' minimum. Whatever screen and scale this process
// has; the next test runs it on several.
TEST(VarnelSoftwareManagerAppScreenTest, TheWindowFitsItsScreen) {
    UnconfiguredProgram program;
    VarnelSoftwareManagerApp& application = program.application;
    application.showWindow();
    QQuickWindow* window = application.window();
    // The first frame on the screen: an X11 window manager has framed the window by then, and
    // the window's fit to that frame is queued.
    bool shown = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { shown = true; });
    runEventsUntil([&] { return shown; });
    QCoreApplication::sendPostedEvents();

    const QRect available = window->screen()->availableGeometry();
    const QSize room = available.marginsRemoved(window->frameMargins()).size();
    SCOPED_TRACE("available " + testing::PrintToString(available));
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "frame " << testing::PrintToString(window->frameGeometry());
    EXPECT_EQ(window->size(), QSize(960, 700).boundedTo(room));
    EXPECT_EQ(window->minimumSize(), QSize(800, 560).boundedTo(room));
}

// Runs the test above in a child process with the given environment.
void expectWindowFitsIn(const QProcessEnvironment& environment) {
    const auto result = runSync(
        runProgram(QCoreApplication::applicationFilePath(),
                   {u"--gtest_filter=VarnelSoftwareManagerAppScreenTest.TheWindowFitsItsScreen"_s},
                   environment));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    // Google Test reports the child's failures on its standard output.
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput.toStdString()
                                  << result.standardError.toStdString();
}

// On screens of a few sizes and scale factors, each in a process of its own (the offscreen
// platform's screen is read from a file as the process starts): 1600 x 1000 pixels at scale 2 hold
// 800 x 500 logical pixels, less than the window's size and its minimum.
TEST(VarnelSoftwareManagerAppScreenTest, TheWindowFitsScreensOfEverySizeAndScale) {
    const struct {
        int width;
        int height;
        const char* scale;
    } screens[] = {
        {1600, 1000, "2"},
        {1280, 800, "1.5"},
        {1600, 1000, "1"},
        {3840, 2160, "2"},
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(u"%1 x %2 at scale %3"_s.arg(screen.width)
                         .arg(screen.height)
                         .arg(QString::fromLatin1(screen.scale))
                         .toStdString());
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QFile configuration(folder.filePath(u"screens.json"_s));
        ASSERT_TRUE(configuration.open(QIODevice::WriteOnly));
        configuration.write(QJsonDocument(QJsonObject{
                                              {u"screens"_s, QJsonArray{QJsonObject{
                                                                 {u"name"_s, u"screen"_s},
                                                                 {u"x"_s, 0},
                                                                 {u"y"_s, 0},
                                                                 {u"width"_s, screen.width},
                                                                 {u"height"_s, screen.height},
                                                                 {u"logicalDpi"_s, 96},
                                                                 {u"logicalBaseDpi"_s, 96},
                                                                 {u"dpr"_s, 1},
                                                             }}},
                                          })
                                .toJson());
        configuration.close();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_QPA_PLATFORM"_s,
                           u"offscreen:configfile="_s + configuration.fileName());
        environment.insert(u"QT_SCALE_FACTOR"_s, QString::fromLatin1(screen.scale));
        expectWindowFitsIn(environment);
    }
}

// A window manager frames the window only as it maps it, so the frame is not known before the
// window shows: on a virtual X display of 1600 x 1000 pixels at scale 2, under Openbox.
TEST(VarnelSoftwareManagerAppScreenTest, TheWindowFitsItsScreenWithTheFrameOfAWindowManager) {
    QProcess display;
    display.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1600x1000x24"_s,
                              u"-nolisten"_s, u"tcp"_s});
    ASSERT_TRUE(display.waitForStarted(-1));
    // Xvfb writes its display number once it serves it.
    runEventsUntil(
        [&] { return display.canReadLine() || display.state() == QProcess::NotRunning; });
    const QString number = QString::fromUtf8(display.readLine()).trimmed();
    ASSERT_FALSE(number.isEmpty()) << display.readAllStandardError().toStdString();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DISPLAY"_s, u':' + number);

    QProcess windowManager;
    windowManager.setProcessEnvironment(environment);
    // Openbox runs the start-up command once it manages the display; its other messages go to
    // the same output first.
    windowManager.start(u"openbox"_s, {u"--startup"_s, u"echo managing"_s});
    ASSERT_TRUE(windowManager.waitForStarted(-1));
    QByteArray said;
    runEventsUntil([&] {
        said += windowManager.readAllStandardOutput();
        return said.contains("managing\n") || windowManager.state() == QProcess::NotRunning;
    });
    ASSERT_TRUE(said.contains("managing\n")) << windowManager.readAllStandardError().toStdString();

    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    environment.insert(u"QT_SCALE_FACTOR"_s, u"2"_s);
    // Xvfb has no GPU: the software renderer, and no GL integration.
    environment.insert(u"QT_QUICK_BACKEND"_s, u"software"_s);
    environment.insert(u"QT_XCB_GL_INTEGRATION"_s, u"none"_s);
    // libxkbcommon-x11 copies X atom names, which have no NUL, with strndup, and the strict
    // check reads a byte past the bound: a false report in Qt's start-up, before our code runs.
    environment.insert(u"ASAN_OPTIONS"_s,
                       environment.value(u"ASAN_OPTIONS"_s) + u":strict_string_checks=0"_s);
    expectWindowFitsIn(environment);

    windowManager.terminate();
    windowManager.waitForFinished(-1);
    display.terminate();
    display.waitForFinished(-1);
}

// A screen reader runs each menu command with the accessible "Press": on the menu's title, which
// opens the menu, then on the command, which triggers the command's action.
TEST_F(VarnelSoftwareManagerAppMenuTest, ScreenReadersRunEachMenuCommand) {
    const struct {
        const char* command;
        QString says;
    } rows[] = {
        {"Drittanbieter-Lizenzen…", noticesTitle},
        {"Nach Updates suchen...", upToDate},
    };
    application.showWindow();
    // As when a screen reader runs: Qt's items describe themselves.
    QAccessible::setActive(true);
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(application.window());
    const auto press = [](QAccessibleInterface* item) {
        QAccessibleActionInterface* actions = item->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        dialogs.said.clear();
        QAccessibleInterface* title =
            findAccessible(window, QAccessible::MenuItem, u"Varnel Software Manager"_s);
        ASSERT_NE(title, nullptr);
        const QObject* menu = title->object()->property("menu").value<QObject*>();
        press(title);
        ASSERT_TRUE(menu->property("visible").toBool());
        QAccessibleInterface* command = nullptr;
        runEventsUntil([&] {
            command = findAccessible(window, QAccessible::MenuItem, QString::fromUtf8(row.command));
            return command != nullptr || !menu->property("visible").toBool();
        });
        ASSERT_NE(command, nullptr);
        QSignalSpy triggered(command->object()->property("action").value<QObject*>(),
                             SIGNAL(triggered(QObject*)));
        press(command);
        ASSERT_EQ(triggered.count(), 1);
        runEventsUntil([&] { return !dialogs.said.isEmpty(); });
        EXPECT_EQ(dialogs.said, QStringList{row.says});
    }
}

// The menu from the keyboard: F10 opens it with its first command current, the title's mnemonic
// (Alt+V) opens it with none; the arrow keys move, Return runs the current command.
TEST_F(VarnelSoftwareManagerAppMenuTest, TheKeyboardOpensTheMenuAndRunsItsCommands) {
    using Key = std::pair<Qt::Key, Qt::KeyboardModifiers>;
    const Key f10{Qt::Key_F10, Qt::NoModifier}, altV{Qt::Key_V, Qt::AltModifier},
        down{Qt::Key_Down, Qt::NoModifier};
    const struct {
        const char* keys;
        std::vector<Key> typed;
        const char* current;
        QString says;
    } rows[] = {
        {"F10", {f10}, "Drittanbieter-Lizenzen…", noticesTitle},
        {"F10, Down", {f10, down}, "Nach Updates suchen...", upToDate},
        {"Alt+V, Down", {altV, down}, "Drittanbieter-Lizenzen…", noticesTitle},
    };
    application.showWindow();
    QQuickWindow* window = application.window();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        dialogs.said.clear();
        // Back in the window, as after the last dialog closed.
        window->requestActivate();
        runEventsUntil([&] { return window->isActive(); });
        for (const auto& [key, modifiers] : row.typed)
            QTest::keyClick(window, key, modifiers);
        const QQuickItem* current = window->activeFocusItem();
        ASSERT_NE(current, nullptr);
        ASSERT_EQ(current->property("text").toString(), QString::fromUtf8(row.current));
        QTest::keyClick(window, Qt::Key_Return);
        runEventsUntil([&] { return !dialogs.said.isEmpty(); });
        EXPECT_EQ(dialogs.said, QStringList{row.says});
    }
}
