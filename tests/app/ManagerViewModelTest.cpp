/*
 * Drives ManagerViewModel from start to end: restore, sign-in, sign-out, library reload, install,
 * re-checks on activation, removal, the action lock and the diagnostics export. The fixture joins
 * the real sign-in, keychain store, inspector and checkpoint store to one local HTTPS test server
 * inside a temporary home. Only the platform seams are lambdas, and they record what they were
 * asked. Three global atomic holds, a blocking library route and a held removal lock keep one
 * operation in flight, so a test can try other actions meanwhile. Every test clears these before
 * it awaits the held task. Table tests run each row under SCOPED_TRACE and restore shared routes
 * and folders between rows.
 */
#include "ManagerViewModel.h"

#include "ManagerErrorMessages.h"
#include "ManagerViewPresentation.h"
#include "ProductInstallServicesBinding.h"

#include "common/BlockingWork.h"
#include "common/UniqueFd.h"
#include "http/NetworkAccessHTTPClient.h"
#include "product/ProductInstallCheckpointStore.h"
#include "product/ProductInstallationInspector.h"
#include "product/ProductUninstallPlanner.h"
#include "signin/KeychainRefreshTokenStore.h"

#include "ErrorOf.h"
#include "EventLoopWait.h"
#include "FaultInjection.h"
#include "HTTPSTestServer.h"
#include "PrivateKeyring.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "TemporaryHome.h"
#include "TestCertificateAuthority.h"
#include "TestEnvironment.h"
#include "TestReleaseSigning.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QThreadPool>
#include <QUrlQuery>
#include <QUuid>

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

using namespace varnel;
using namespace varnel::test;
using State = ManagerViewModel::SessionState;

namespace {

// The id the default library route lists. bundlePlist writes this same bundle identifier, so the
// inspector matches installs to this product.
const QString synthesizer = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// A product of the account that this build cannot inspect.
const QString other = QStringLiteral("de.varnelaudio.other");
// Relative to the temporary home. install() writes an Info.plist below it, which makes the plug-in
// present.
const QString vst3Path = QStringLiteral("Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3");
// The standalone app's bundle, also relative to the home. The removal plan lists it after the
// plug-in.
const QString appPath = QStringLiteral("Applications/Varnel Synthesizer.app");

// Serialises a library answer with one entry per id, in the given order, each at major version 1.
// An empty list gives a products array with nothing in it.
std::string library(const QStringList& ids) {
    nlohmann::json products = nlohmann::json::array();
    for (const QString& id : ids) {
        products.push_back({{"product_id", id.toStdString()}, {"major_version", 1}});
    }
    return nlohmann::json{{"products", products}}.dump();
}

// Token endpoint answer with a fixed access token valid for 3600 seconds and the refresh token
// given. Tests later expect that refresh token in the store.
std::string tokenAnswer(const std::string& refreshToken) {
    return R"({"access_token":"access-token-0123456789abcdef","token_type":"Bearer","expires_in":3600,)"
           R"("refresh_token":")" +
           refreshToken + R"("})";
}

// Smallest Info.plist the inspector reads: the bundle identifier and the short version. The
// version is compared with the release's 1.4.2, so 1.4.1 reads as an update and 1.4.2 as current.
QString bundlePlist(const QString& version) {
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>de.varnelaudio.varnelsynthesizer</string>
<key>CFBundleShortVersionString</key><string>%1</string></dict></plist>
)")
        .arg(version);
}

// A running application known only by process id and display name. The two optional fields stay
// empty.
RunningApplicationDescriptor host(std::int32_t processIdentifier, QString name) {
    return {processIdentifier, std::nullopt, std::move(name), std::nullopt};
}

// Created next to the plug-in by tests that need an installation to count as complete.
const QString noticesPath =
    QStringLiteral("Library/Application Support/Varnel Synthesizer/Third-Party");

// Inspections, downloads and deletes of the stored token wait while these are set, so that a
// test can act while one runs.
std::atomic<bool> holdInspections = false;
// Set only by the activation test, to keep an install in its downloading phase.
std::atomic<bool> holdDownloads = false;
// Keeps a sign-out in its token delete, so the model is still signed in while the sign-out runs.
std::atomic<bool> holdTokenDeletes = false;

// Busy-waits in 5 ms steps on whichever thread calls it. A hold left set would block that thread
// forever, so every test that sets one clears it before awaiting.
void waitWhile(const std::atomic<bool>& hold) {
    while (hold) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The keyring store, whose deletes wait while holdTokenDeletes is set.
class HeldDeleteStore : public RefreshTokenStoring {
public:
    // Wraps the fixture's own keychain store, so tests can still load and save tokens directly
    // past the wrapper.
    explicit HeldDeleteStore(std::shared_ptr<RefreshTokenStoring> store)
        : store_(std::move(store)) {}
    std::optional<QString> load() override { return store_->load(); }
    void save(const QString& token) override { store_->save(token); }
    // Only remove waits. Load and save pass straight through, so a held sign-out can still read
    // the token.
    void remove() override {
        waitWhile(holdTokenDeletes);
        store_->remove();
    }

private:
    std::shared_ptr<RefreshTokenStoring> store_;
};

// Runs the real inspector on the global thread pool. While holdInspections is set this blocks a
// pool thread, not the event loop. home and productId are captured by value because the task
// outlives this call.
QCoro::Task<LocalProductInstallationStatus> inspectIn(QString home, QString productId) {
    return runBlocking(QThreadPool::globalInstance(), [home, productId] {
        waitWhile(holdInspections);
        return ProductInstallationInspector(home).inspect(productId);
    });
}

// The model over the real sign-in, backend client, keyring, inspector and checkpoint store, with
// the identity service and the backend on one local HTTPS server. Only the platform's seams are
// fakes: the browser, the running applications, the download, the package check, the Installer
// and the save panel.
class ManagerViewModelTest : public ::testing::Test {
protected:
    // Every test starts with a library that lists only the synthesizer and a signed stable release
    // for it. A test that needs another answer routes the same path again, and the new answer then
    // applies.
    ManagerViewModelTest() {
        server.route("GET", "/v1/library", TestResponse::json(200, library({synthesizer})));
        server.route("GET", "/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                     TestResponse{.body = signedManifest(typicalSignedRelease()).toStdString()});
    }

    // The keychain item outlives the process, so each fixture deletes its token. Errors are
    // swallowed because a locked or unreachable store can throw here, and a destructor must not.
    ~ManagerViewModelTest() override {
        try {
            store->remove();
        } catch (...) {
        }
    }

    // Called anew each time the model's factory runs, so changes to channel, running or
    // destination made before the model is built take effect. Identity service and backend share
    // the test server, its certificate authority is trusted, and token deletes go through
    // HeldDeleteStore.
    ManagerEnvironment environment() {
        const ManagerSignIn signIn(
            testConfiguration(server.url().toString(), server.url().toString()),
            std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration()),
            std::make_shared<HeldDeleteStore>(store));
        const QString homePath = home.path();
        return ManagerEnvironment{
            .configuration = signIn.configuration,
            .authentication = signIn.authentication,
            .api = signIn.api,
            .releaseVerifier = ReleaseManifestVerifier(testOnlyReleaseKeyRing()),
            .homeDirectory = homePath,
            .inspect =
                [this, homePath](QString productId) {
                    // Counted before the inspection is started, so a test sees at once whether an
                    // activation asked for one, even while it is held.
                    ++inspections;
                    return inspectIn(homePath, productId);
                },
            .download = [this](ProductArtifact, ReleaseDownloader::Progress,
                               std::stop_token) -> QCoro::Task<QString> {
                // The package file is written when download is called, on the caller's thread.
                // Only the returned path waits for holdDownloads on the pool.
                return runBlocking(
                    QThreadPool::globalInstance(),
                    [package = home.writeFile(QStringLiteral("Downloads/p.pkg"), "pkg")] {
                        waitWhile(holdDownloads);
                        return package;
                    });
            },
            .verifyPackage = [](QString, QString) -> QCoro::Task<> {
                // The package check always passes, so an install goes on to the host check and the
                // Installer.
                return runBlocking(QThreadPool::globalInstance(), [] {});
            },
            .openInstaller = [this](QString package) -> QCoro::Task<> {
                // Records the path before the pool step, so openedPackages counts an opening even
                // while its task is pending.
                openedPackages.append(package);
                return runBlocking(QThreadPool::globalInstance(), [] {});
            },
            .runningApplications = [this] { return running; },
            .releaseChannel = channel,
            .installerReceipts = [](QString,
                                    std::stop_token) -> QCoro::Task<ManagerEnvironment::Receipts> {
                // No installer receipts are ever found.
                return runBlocking(QThreadPool::globalInstance(),
                                   [] { return ManagerEnvironment::Receipts{}; });
            },
            .rememberFormats = [](QString, std::set<QString>) -> QCoro::Task<> {
                return runBlocking(QThreadPool::globalInstance(), [] {});
            },
            .loadPendingInstall =
                [homePath](QString productId) {
                    // The checkpoint store works in the temporary home. An install waiting for the
                    // Installer leaves its checkpoint there, where later models read it.
                    return ProductInstallCheckpointStore(homePath).read(productId);
                },
            .savePendingInstall =
                [homePath](const ProductInstallCheckpoint& checkpoint) {
                    // Writes into the same home folder that loadPendingInstall reads.
                    ProductInstallCheckpointStore(homePath).write(checkpoint);
                },
            .clearPendingInstall =
                [homePath](QString productId, std::optional<QUuid> matching) {
                    // Passes the optional id straight to the store's remove.
                    ProductInstallCheckpointStore(homePath).remove(productId, matching);
                },
        };
    }

    // The browser only records the URL and reports success. The export writes to whatever
    // destination holds at that moment, and the version is fixed at 2.3.4 for the export test.
    ManagerViewModelPlatform platform() {
        return {
            .openBrowser =
                [this](const QUrl& url) {
                    openedURLs.push_back(url);
                    return true;
                },
            .authenticationLogger = logger,
            .diagnosticsDestination = [this] { return destination; },
            .applicationVersion = [] { return QStringLiteral("2.3.4"); },
            .now = &std::chrono::system_clock::now,
        };
    }

    // Hands the model a factory, not a ready environment, so each build reads the fixture's fields
    // as they are when it runs.
    std::unique_ptr<ManagerViewModel> makeModel() {
        return std::make_unique<ManagerViewModel>([this] { return environment(); }, platform());
    }

    // A model signed in through a stored refresh token, its library loaded.
    std::unique_ptr<ManagerViewModel> signedInModel() {
        // The token route echoes the same refresh token, so the stored value is unchanged after
        // the restore.
        store->save(QStringLiteral("stored-refresh-refresh-token-0123456789abcdef"));
        server.route(
            "POST", "/oauth/token",
            TestResponse::json(200, tokenAnswer("stored-refresh-refresh-token-0123456789abcdef")));
        auto model = makeModel();
        // Drives the restore to its end, library load included, so productIds and the controllers
        // are in place on return.
        runSync(model->restoreTask());
        EXPECT_EQ(model->state(), State::signedIn());
        return model;
    }

    // Counts requests to one exact path over the server's whole life. Tests compare a count before
    // and after an action, not absolute values, wherever earlier steps also made requests.
    int requestsTo(const std::string& path) const {
        int count = 0;
        for (const RecordedRequest& request : server.requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    // The default version matches the release's 1.4.2, which the status check reads as current.
    void install(const QString& relativePath, const QString& version = QStringLiteral("1.4.2")) {
        home.writeFile(relativePath + QStringLiteral("/Contents/Info.plist"),
                       bundlePlist(version).toUtf8());
    }

    // The lock another removal would hold: a removal or recovery started now waits for it.
    UniqueFd holdRemovalLock() {
        // Creates the removal folder in the home's caches, opens it and takes an exclusive flock.
        // A removal or recovery started by the model then blocks until this descriptor is closed.
        UniqueFd folder(::open(
            home.makeDirectory(QStringLiteral("Library/Caches/Varnel Software Manager/Removal"))
                .toUtf8()
                .constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // An empty UniqueFd means the open or the lock failed, and callers assert on it. Assigning
        // a fresh UniqueFd later closes the descriptor and releases the lock.
        return folder && ::flock(folder.get(), LOCK_EX) == 0 ? std::move(folder) : UniqueFd();
    }

    // Must be declared before server, which is built from it.
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    TemporaryHome home;
    // A random account per fixture keeps tests from seeing one another's keychain items.
    std::shared_ptr<KeychainRefreshTokenStore> store = std::make_shared<KeychainRefreshTokenStore>(
        QStringLiteral("de.varnelaudio.softwaremanager.model-test"),
        QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Shared with the model as its authentication logger. Tests read its errors list.
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    // Inspections asked for through the environment.
    int inspections = 0;
    // Each sign-in that opened the browser adds its authorisation URL here, state parameter
    // included.
    std::vector<QUrl> openedURLs;
    // Filled by openInstaller. Checking it shows whether the host check let the package through.
    QStringList openedPackages;
    // Returned by the runningApplications seam on every call, so a test can start a host between a
    // removal request and its confirmation.
    std::vector<RunningApplicationDescriptor> running;
    // nullopt acts as a cancelled save panel, and the export then leaves the message empty.
    std::optional<QString> destination;
    // Read when environment() runs, so it must be set before the model is made.
    ManagerReleaseChannel channel = ManagerReleaseChannel::stable;
};

// Start

TEST_F(ManagerViewModelTest, WithoutConfigurationTheModelIsUnavailableForGood) {
    // A runtime with only the home set. live() finds no configuration in it, so the model is
    // unavailable from construction on.
    ManagerRuntime runtime;
    runtime.homeDirectory = home.path();
    ManagerViewModel model([runtime] { return ManagerEnvironment::live(runtime); }, platform());
    // Stays the state after every action that follows.
    const State unavailable =
        State::unavailable(QStringLiteral("Die Manager-Konfiguration ist unvollständig."));
    EXPECT_EQ(model.state(), unavailable);

    // Restore, sign-in and sign-out run to their end without changing the state, opening a page or
    // reaching the server.
    runSync(model.restoreTask());
    runSync(model.loginTask());
    runSync(model.logoutTask());
    EXPECT_EQ(model.state(), unavailable);
    EXPECT_TRUE(openedURLs.empty());
    EXPECT_TRUE(server.requests().empty());

    // The export still works, with nothing listed.
    destination = home.filePath(QStringLiteral("diagnose.json"));
    // The export does not depend on configuration. It succeeds with an empty product list.
    model.exportDiagnostics();
    EXPECT_EQ(model.message(), QStringLiteral("Die Support-Diagnose wurde exportiert."));
    const auto document =
        nlohmann::json::parse(home.readFile(QStringLiteral("diagnose.json")).toStdString());
    EXPECT_EQ(document["products"], nlohmann::json::array());
}

TEST_F(ManagerViewModelTest, WithAnEnvironmentTheModelWorksUntilRestoreDecides) {
    const auto model = makeModel();
    // Until restore decides, the state is working, yet nothing is locked.
    EXPECT_EQ(model->state(), State::working());
    EXPECT_FALSE(model->actionsLocked());
}

// Restore

struct RestoreCase {
    const char* name;
    // Token put in the store before the model is made. nullopt leaves the store empty.
    std::optional<QString> stored;
    // The token endpoint's answer for this row. Rows that send no refresh never use it.
    TestResponse tokenAnswer;
    State state;
    QString message;
    // Whether the window should offer a retry of the restore instead of a fresh sign-in.
    bool canRetryRestore;
    // Whether the store still holds a token after the restore.
    bool tokenKept;
};

TEST_F(ManagerViewModelTest, RestoreEndsInTheStateItsOutcomeCallsFor) {
    // An empty store ends signed out without contacting the server. invalid_grant deletes the
    // token and shows the ended-session text. A dropped connection (dropAfter 0) ends signed out
    // silently but keeps the token and offers a retry. Success signs in.
    const RestoreCase cases[] = {
        {"nothing stored",
         std::nullopt,
         TestResponse::json(500, "{}"),
         State::signedOut(),
         {},
         false,
         false},
        {"refused", QStringLiteral("old-refresh-token-0123456789abcdef"),
         TestResponse::json(400, R"({"error":"invalid_grant"})"), State::signedOut(),
         QStringLiteral("Die gespeicherte Anmeldung ist nicht mehr gültig. Bitte erneut anmelden."),
         false, false},
        {"network error",
         QStringLiteral("old-refresh-token-0123456789abcdef"),
         TestResponse{.body = "{}", .dropAfter = 0},
         State::signedOut(),
         {},
         true,
         true},
        {"success",
         QStringLiteral("old-refresh-token-0123456789abcdef"),
         TestResponse::json(200, tokenAnswer("old-refresh-token-0123456789abcdef")),
         State::signedIn(),
         {},
         false,
         true},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from an empty store, whatever the previous row left behind.
        store->remove();
        if (c.stored) {
            store->save(*c.stored);
        }
        // Replaces the previous row's token route.
        server.route("POST", "/oauth/token", c.tokenAnswer);
        const auto model = makeModel();
        runSync(model->restoreTask());
        EXPECT_EQ(model->state(), c.state);
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->canRetryRestore(), c.canRetryRestore);
        EXPECT_EQ(store->load().has_value(), c.tokenKept);
        EXPECT_FALSE(model->actionsLocked());
        // Only a successful restore loads the library and builds a controller for the listed
        // product.
        if (c.state == State::signedIn()) {
            EXPECT_EQ(model->productIds(), QStringList{synthesizer});
            EXPECT_NE(model->installController(synthesizer), nullptr);
        }
    }
}

TEST_F(ManagerViewModelTest, ASecondRestoreWhileOneRunsDoesNothing) {
    store->save(QStringLiteral("old-refresh-token-0123456789abcdef"));
    server.route("POST", "/oauth/token",
                 TestResponse::json(200, tokenAnswer("old-refresh-token-0123456789abcdef")));
    const auto model = makeModel();
    // Started but not awaited. It is still in flight and already holds the lock.
    auto first = model->restoreTask();
    EXPECT_TRUE(model->actionsLocked());
    // The second restore returns at once without a request of its own.
    runSync(model->restoreTask());
    runSync(std::move(first));
    // Both restores together made exactly one token request.
    EXPECT_EQ(requestsTo("/oauth/token"), 1);
    EXPECT_EQ(model->state(), State::signedIn());
}

// Runs checks in a death test's child, whose failures gtest does not report: each failed one
// goes to standard error, which the parent shows when the child's exit status differs. True when
// every check held.
template <typename Checks> bool checkedInChild(Checks&& checks) {
    ::testing::TestPartResultArray results;
    {
        // Catches failures from all threads in results. In a death-test child they would otherwise
        // go unreported.
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        checks();
    }
    // Each failed check is printed as file, line and message on standard error, and the child's
    // result turns false.
    bool held = true;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name(), result.line_number(),
                         result.message());
            held = false;
        }
    }
    // True when no intercepted result failed. A success message does not count.
    return held;
}

// A locked keyring, on restoring and on signing out: what the user sees, and that nothing of the
// session can come back. Each story runs in a child process on a keyring of its own: locking the
// test session's keyring would fail the keychain tests beside this one, and a process keeps the
// first bus it reached.
TEST_F(ManagerViewModelTest, ALockedKeyringEndsSignedOutWithTheStoredTokenKept) {
    // The threadsafe style re-runs the test binary for each child. The child starts without the
    // parent's bus connection and reaches the private keyring's address first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        bool signedInFirst; // the session was restored before the keyring locked
        std::function<QCoro::Task<>(ManagerViewModel&)> action;
        QString message;
        bool canRetryRestore;
        QString signInTitle; // the sign-in card the window shows
    } cases[] = {
        {"restore",
         false,
         [](ManagerViewModel& m) { return m.restoreTask(); },
         {},
         true,
         QStringLiteral("Verbindung prüfen")},
        {"sign-out", true, [](ManagerViewModel& m) { return m.logoutTask(); },
         QStringLiteral("Der lokale Anmeldestatus konnte nicht vollständig entfernt werden."),
         false, QStringLiteral("Willkommen")},
    };
    // The same token serves as the stored value and as the refresh answer, so a restore keeps it
    // unchanged.
    const QString token = QStringLiteral("locked-refresh-token-0123456789abcdef");
    // Runs only inside a child process. Its keyring and environment variable die with it.
    const auto story = [&](const auto& c) {
        PrivateKeyring keyring;
        // Set before anything in the child touches the bus, because a process keeps the first bus
        // it reached.
        qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.address());
        store->save(token);
        server.route("POST", "/oauth/token",
                     TestResponse::json(200, tokenAnswer(token.toStdString())));
        const auto model = makeModel();
        // For sign-out the session must exist first, so the restore runs while the keyring is
        // still open.
        if (c.signedInFirst) {
            runSync(model->restoreTask());
            EXPECT_EQ(model->state(), State::signedIn());
            EXPECT_EQ(model->productIds(), QStringList{synthesizer});
        }
        // From here on every keychain access in this child fails with interaction not allowed.
        keyring.lockDefaultCollection();

        // Whether restoring or signing out, the model must end signed out with the row's message
        // and retry flag.
        runSync(c.action(*model));
        EXPECT_EQ(model->state(), State::signedOut());
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->canRetryRestore(), c.canRetryRestore);
        // The retry flag chooses the sign-in card. A retryable restore shows the check-connection
        // card, and a failed sign-out shows the plain welcome card.
        EXPECT_EQ(ManagerViewPresentation::signIn(model->canRetryRestore()).title, c.signInTitle);
        EXPECT_TRUE(model->productIds().isEmpty());
        EXPECT_EQ(model->installController(synthesizer), nullptr);
        EXPECT_TRUE(model->installationStatuses().empty());
        EXPECT_TRUE(model->releaseStatuses().empty());
        EXPECT_FALSE(model->actionsLocked());
        // The stored token is neither refused nor deleted: it waits behind the lock.
        EXPECT_EQ(errorOf<KeychainStoreError>([&] { store->load(); }),
                  KeychainStoreError(KeychainStoreErrorCode::status,
                                     KeychainStatus::interactionNotAllowed));
        // Nothing of the session is left in memory: a reload has no token to list with.
        const int listed = requestsTo("/v1/library");
        // With nothing held in memory, the reload sends no library request and stays signed out.
        runSync(model->refreshLibraryTask());
        EXPECT_EQ(requestsTo("/v1/library"), listed);
        EXPECT_EQ(model->state(), State::signedOut());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // _Exit skips destructors and exit handlers, so the child's exit code reflects only the
        // checks. 0 means every check held, and anything else makes the parent's EXPECT_EXIT fail.
        EXPECT_EXIT(std::_Exit(checkedInChild([&] { story(c); }) ? 0 : 1),
                    testing::ExitedWithCode(0), "");
    }
}

// Sign-in

QString callbackWithState(const QString& state) {
    // A callback on the app's URL scheme with a fixed code. Only the state parameter changes
    // between tests.
    return QStringLiteral("de.varnelaudio.softwaremanager://auth/callback?code=abc&state=") + state;
}

TEST_F(ManagerViewModelTest, ACancelledSignInEndsSignedOutWithoutMessageOrLog) {
    const auto model = makeModel();
    // Opens exactly one browser page and stays in flight, in the working state with actions
    // locked.
    auto signingIn = model->loginTask();
    ASSERT_EQ(openedURLs.size(), 1u);
    EXPECT_EQ(model->state(), State::working());
    EXPECT_TRUE(model->actionsLocked());
    // The cancellation ends the waiting sign-in. It adds no message and no log entry.
    model->cancelLogin();
    runSync(std::move(signingIn));
    EXPECT_EQ(model->state(), State::signedOut());
    EXPECT_EQ(model->message(), QString());
    EXPECT_TRUE(logger->errors.isEmpty());
    EXPECT_FALSE(model->actionsLocked());
}

// The window may close while the browser is open: the model goes with it, and the sign-in it
// waited for ends without it.
TEST_F(ManagerViewModelTest, AModelGoneWhileTheBrowserIsOpenEndsItsSignInQuietly) {
    auto model = makeModel();
    auto signingIn = model->loginTask();
    ASSERT_EQ(openedURLs.size(), 1u);
    // Destroys the model while its sign-in still waits for the browser.
    model.reset();
    // The orphaned task still runs to its end and must log nothing.
    runSync(std::move(signingIn));
    EXPECT_TRUE(logger->errors.isEmpty());
}

TEST_F(ManagerViewModelTest, AStateMismatchEndsSignedOutWithItsTextAndOneLogEntry) {
    const auto model = makeModel();
    auto signingIn = model->loginTask();
    ASSERT_EQ(openedURLs.size(), 1u);
    // A state that differs from the one in the opened URL must be refused before any code
    // exchange.
    model->browser().receiveCallback(callbackWithState(QStringLiteral("wrong")));
    runSync(std::move(signingIn));
    EXPECT_EQ(model->state(), State::signedOut());
    EXPECT_EQ(model->message(), QStringLiteral("Die Rückkehr vom Browser konnte nicht sicher "
                                               "zugeordnet werden. Bitte die Anmeldung neu "
                                               "starten."));
    EXPECT_EQ(logger->errors, QStringList{QStringLiteral("Sign-in failed: oauth_state_mismatch")});
    // No token request was made for the mismatched callback.
    EXPECT_EQ(requestsTo("/oauth/token"), 0);
}

TEST_F(ManagerViewModelTest, ASignInStoresTheSessionAndLoadsTheLibrary) {
    server.route("POST", "/oauth/token",
                 TestResponse::json(200, tokenAnswer("fresh-refresh-token-0123456789abcdef")));
    const auto model = makeModel();
    auto signingIn = model->loginTask();
    ASSERT_EQ(openedURLs.size(), 1u);
    // A second sign-in while the first waits opens no second page.
    runSync(model->loginTask());
    EXPECT_EQ(openedURLs.size(), 1u);
    // Reads the state the model put into the authorisation URL, so the callback matches it.
    const QString state = QUrlQuery(openedURLs[0]).queryItemValue(QStringLiteral("state"));
    model->browser().receiveCallback(callbackWithState(state));
    runSync(std::move(signingIn));
    EXPECT_EQ(model->state(), State::signedIn());
    // The refresh token from the token answer has replaced whatever the store held.
    EXPECT_EQ(store->load(), QStringLiteral("fresh-refresh-token-0123456789abcdef"));
    EXPECT_EQ(model->productIds(), QStringList{synthesizer});
    EXPECT_TRUE(logger->errors.isEmpty());
}

// Sign-out and reload

TEST_F(ManagerViewModelTest, SignOutForgetsTheSessionAndEverythingListed) {
    const auto model = signedInModel();
    // Sign-out empties the store and every list the window shows, and leaves no message.
    runSync(model->logoutTask());
    EXPECT_EQ(model->state(), State::signedOut());
    EXPECT_TRUE(model->productIds().isEmpty());
    EXPECT_TRUE(model->installationStatuses().empty());
    EXPECT_TRUE(model->releaseStatuses().empty());
    EXPECT_EQ(model->installController(synthesizer), nullptr);
    EXPECT_FALSE(store->load().has_value());
    EXPECT_EQ(model->message(), QString());
}

TEST_F(ManagerViewModelTest, AReloadKeepsTheControllersOfProductsStillListed) {
    const auto model = signedInModel();
    ProductInstallController* kept = model->installController(synthesizer);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(model->releaseStatuses().at(synthesizer).isVerified());
    QStringList announcements;
    QObject::connect(model.get(), &ManagerViewModel::installControllerChanged,
                     [&](const QString& productId) { announcements.append(productId); });

    // A reload that still lists the product keeps the very same controller object.
    runSync(model->refreshLibraryTask());
    EXPECT_EQ(model->installController(synthesizer), kept);
    // One subscription: a change of the controller is announced once.
    announcements.clear();
    // After the reload the controller's change is announced exactly once, so the reload did not
    // add a second connection.
    Q_EMIT kept->changed();
    EXPECT_EQ(announcements, QStringList{synthesizer});

    // A product that is no longer listed loses its controller and its release status, and
    // keeps its installation status until sign-out.
    server.route("GET", "/v1/library", TestResponse::json(200, library({})));
    // QPointer becomes null once the controller is deleted.
    QPointer<ProductInstallController> dropped(kept);
    runSync(model->refreshLibraryTask());
    EXPECT_EQ(model->installController(synthesizer), nullptr);
    // The dropped product's controller was deleted, not just detached.
    EXPECT_TRUE(dropped.isNull());
    EXPECT_FALSE(model->releaseStatuses().contains(synthesizer));
    // The installation status stays until sign-out, even though the product is no longer listed.
    EXPECT_TRUE(model->installationStatuses().contains(synthesizer));
}

// Only the managed product can have a checkpoint; asking the store about another one is an
// error, which must not block that product's controller and so lock every action.
TEST_F(ManagerViewModelTest, AnotherProductOfTheAccountLocksNothing) {
    // Lists a second product that this build cannot inspect, beside the synthesizer.
    server.route("GET", "/v1/library", TestResponse::json(200, library({synthesizer, other})));
    const auto model = signedInModel();
    // That product still gets a controller, idle and without a pending installer.
    ProductInstallController* controller = model->installController(other);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->phase(), ProductInstallPhase::idle);
    EXPECT_FALSE(controller->hasPendingInstaller());
    // Its failed checkpoint lookup must not count as a lock.
    EXPECT_FALSE(model->actionsLocked());

    runSync(model->logoutTask());
    EXPECT_EQ(model->state(), State::signedOut());
}

TEST_F(ManagerViewModelTest, AFailedReloadKeepsWhatWasListedAndShowsTheError) {
    const auto model = signedInModel();
    ProductInstallController* kept = model->installController(synthesizer);
    const auto installation = model->installationStatuses();
    const auto release = model->releaseStatuses();
    server.route("GET", "/v1/library",
                 TestResponse::json(429, R"({"error": {"code": "rate_limit_exceeded"}})"));
    // The library answers 429 with rate_limit_exceeded, which maps to the rate-limit text.
    runSync(model->refreshLibraryTask());
    EXPECT_EQ(model->message(), QStringLiteral("Zu viele Anfragen. Bitte kurz warten."));
    // The failed reload keeps the session, the list, the controller and both status maps as they
    // were.
    EXPECT_EQ(model->state(), State::signedIn());
    EXPECT_EQ(model->productIds(), QStringList{synthesizer});
    EXPECT_EQ(model->installController(synthesizer), kept);
    EXPECT_EQ(model->installationStatuses(), installation);
    EXPECT_EQ(model->releaseStatuses(), release);
    // The reload flag is cleared even though the reload failed.
    EXPECT_FALSE(model->isReloading());
}

TEST_F(ManagerViewModelTest, ARefusedRefreshDuringAReloadSignsOutWithTheEndedSessionText) {
    const auto model = signedInModel();
    // The access token runs out; its refresh is refused.
    server.route("POST", "/oauth/token", TestResponse::json(400, R"({"error":"invalid_grant"})"));
    server.route("GET", "/v1/library", TestResponse::json(401, "{}"));
    runSync(model->logoutTask());
    store->save(QStringLiteral("stored-refresh-refresh-token-0123456789abcdef"));
    // After sign-out only the store holds a token. The reload must end signed out with the same
    // text as a refused restore, and with nothing listed.
    runSync(model->refreshLibraryTask());
    EXPECT_EQ(model->state(), State::signedOut());
    EXPECT_EQ(
        model->message(),
        QStringLiteral("Die gespeicherte Anmeldung ist nicht mehr gültig. Bitte erneut anmelden."));
    EXPECT_TRUE(model->productIds().isEmpty());
}

// Install

TEST_F(ManagerViewModelTest, AnInstallRunsThroughTheModelToTheInstallerAndLocksActions) {
    const auto model = signedInModel();
    ProductInstallController* controller = model->installController(synthesizer);
    ASSERT_NE(controller, nullptr);
    // An alert and a banner are set first to show that starting an install clears both at once.
    model->setMessage(QStringLiteral("old alert"));
    model->setNotice(QStringLiteral("old banner"));
    model->install(synthesizer);
    EXPECT_EQ(model->message(), QString());
    EXPECT_EQ(model->notice(), QString());
    // Drives the event loop until the install has opened the Installer and waits for it.
    runEventsUntil([&] { return controller->hasPendingInstaller(); });
    EXPECT_EQ(openedPackages.size(), 1);
    // actionLocks is a set of flags. While the Installer is awaited, installerPending is among
    // them.
    EXPECT_TRUE(model->actionLocks().testFlag(ManagerActionLock::installerPending));
    EXPECT_TRUE(model->actionsLocked());
    // Locked: neither a second install nor a removal starts.
    model->install(synthesizer);
    runSync(model->removal()->requestTask(synthesizer));
    // A refused removal request leaves nothing pending and no product busy.
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_EQ(model->removal()->busyProductID(), QString());
    EXPECT_EQ(openedPackages.size(), 1);
}

TEST_F(ManagerViewModelTest, TheInstallerIsNotOpenedWhileAnAudioHostRuns) {
    const auto model = signedInModel();
    ProductInstallController* controller = model->installController(synthesizer);
    // A running host is present before the install starts, so the host check fails.
    running = {host(42, QStringLiteral("REAPER"))};
    model->install(synthesizer);
    // The controller fails with the host-names text, the package is never opened and nothing stays
    // locked.
    runEventsUntil([&] { return controller->phase() == ProductInstallPhase::failed; });
    EXPECT_EQ(controller->feedback(), QStringLiteral("Bitte zuerst diese Audio-Anwendungen "
                                                     "schließen: REAPER. Das Paket wurde nicht "
                                                     "geöffnet."));
    EXPECT_TRUE(openedPackages.isEmpty());
    EXPECT_FALSE(model->actionsLocked());
}

TEST_F(ManagerViewModelTest, TheBetaChannelIsAskedForAndExpected) {
    // Must be set before signedInModel builds the environment, which reads the channel.
    channel = ManagerReleaseChannel::beta;
    nlohmann::json release = typicalSignedRelease();
    release["channel"] = "beta";
    const std::string betaPath = "/v1/releases/de.varnelaudio.varnelsynthesizer/beta";
    // The beta route serves a signed release whose channel field says beta, matching the channel
    // asked for.
    server.route("GET", betaPath, TestResponse{.body = signedManifest(release).toStdString()});
    const auto model = signedInModel();
    EXPECT_TRUE(model->releaseStatuses().at(synthesizer).isVerified());

    ProductInstallController* controller = model->installController(synthesizer);
    model->install(synthesizer);
    runEventsUntil([&] { return controller->hasPendingInstaller(); });
    // The beta release is fetched twice, once when the library loads and once for the install. The
    // stable path is never asked for.
    EXPECT_EQ(requestsTo(betaPath), 2);
    EXPECT_EQ(requestsTo("/v1/releases/de.varnelaudio.varnelsynthesizer/stable"), 0);
}

// The install callable of the services bound for a product: the Installer opens only what the
// host check allows, and the host check knows only the product this build can install.
TEST_F(ManagerViewModelTest, TheInstallerCallableOpensOnlyWhatTheHostCheckAllows) {
    const QString hostsRunning = QStringLiteral(
        "Bitte zuerst diese Audio-Anwendungen schließen: Logic Pro, REAPER. Das Paket wurde nicht "
        "geöffnet.");
    const QString unsupported =
        QStringLiteral("Dieses Produkt unterstützt die Host-Prüfung noch nicht.");
    const struct {
        const char* name;
        QString productId;
        std::vector<RunningApplicationDescriptor> running;
        QString failure; // the text the user sees; empty: the package is opened
    } cases[] = {
        {"managed product, no host running", synthesizer, {}, {}},
        {"managed product, hosts running",
         synthesizer,
         {host(7, QStringLiteral("REAPER")), host(8, QStringLiteral("Logic Pro"))},
         hostsRunning},
        {"product this build cannot install", other, {}, unsupported},
        {"product this build cannot install, a host running",
         other,
         {host(7, QStringLiteral("REAPER"))},
         unsupported},
    };
    // One package file serves every row. Only the product and the running hosts change.
    const QString package = home.writeFile(QStringLiteral("Downloads/p.pkg"), "pkg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running = c.running;
        openedPackages.clear();
        // Binds the services the model would use for this product. The third argument is left
        // empty.
        const ProductInstallServices services =
            bindProductInstallServices(environment(), c.productId, {});
        std::exception_ptr failure;
        try {
            // openInstaller throws when the host check refuses. The test catches the error and
            // maps it to the user text, as the window would.
            runSync(services.openInstaller(package));
        } catch (...) {
            failure = std::current_exception();
        }
        // No exception means success, so the expected text is then empty.
        EXPECT_EQ(failure ? ManagerErrorMessages::message(failure) : QString(), c.failure);
        // The package is opened exactly once when the check passes, and never otherwise.
        EXPECT_EQ(openedPackages, c.failure.isEmpty() ? QStringList{package} : QStringList{});
    }
}

// Status callback

TEST_F(ManagerViewModelTest, AFreshInspectionJudgesTheSameReleaseAgain) {
    // Installed completely, one version behind the release.
    install(vst3Path, QStringLiteral("1.4.1"));
    // With the notices folder present, the plug-in counts as a complete installation.
    home.makeDirectory(noticesPath);
    const auto model = signedInModel();
    const ProductReleaseDisplayStatus before = model->releaseStatuses().at(synthesizer);
    ASSERT_TRUE(before.isVerified());
    // The installed 1.4.1 against the release's 1.4.2 gives an update.
    EXPECT_EQ(before.assessment->disposition, LocalProductReleaseDisposition::update);

    // Puts 1.4.2 in place, as an update outside the model would.
    install(vst3Path); // the release's own version
    // The activation inspects again and judges the release already held, now as current.
    runSync(model->applicationBecameActiveTask());
    const ProductReleaseDisplayStatus after = model->releaseStatuses().at(synthesizer);
    ASSERT_TRUE(after.isVerified());
    EXPECT_EQ(after.assessment->availableVersion, QStringLiteral("1.4.2"));
    EXPECT_EQ(after.assessment->installedVersion, QStringLiteral("1.4.2"));
    EXPECT_EQ(after.assessment->disposition, LocalProductReleaseDisposition::current);
    // Only one release request was made in all: the re-judgement used the release fetched at
    // sign-in.
    EXPECT_EQ(requestsTo("/v1/releases/de.varnelaudio.varnelsynthesizer/stable"), 1);

    // A product that can no longer be inspected safely has no status and no release.
    QDir(home.filePath(vst3Path)).removeRecursively();
    ASSERT_EQ(
        ::symlink(home.path().toUtf8().constData(), home.filePath(vst3Path).toUtf8().constData()),
        0);
    // After this re-check the product has no installation status, and its release shows as
    // unavailable.
    runSync(model->applicationBecameActiveTask());
    EXPECT_FALSE(model->installationStatuses().contains(synthesizer));
    EXPECT_EQ(model->releaseStatuses().at(synthesizer), ProductReleaseDisplayStatus::unavailable());
}

// Activation

// Becoming active inspects every product again, then checks each run that waits for the
// Installer; only while signed in and while nothing else runs, for the re-check would otherwise
// overlap it. A run that waits for the Installer is no obstacle: it is what the re-check is for.
enum class ActivationCondition {
    // Each member names one situation the activation test sets up before activating. The expected
    // outcome for each is in the test's table.
    signedOut,
    signInRunning,
    signOutRunning,
    removalStepRunning,
    reloadRunning,
    inspectionRunning,
    pendingUninstall,
    installStepRunning,
    installerAwaited,
    nothingRunning,
};

// Each row signs in afresh, sets up one condition and then activates. The row says how many
// inspections the activation asks for and which install phase the controller ends in.
TEST_F(ManagerViewModelTest, ActivationChecksAgainOnlyWhenSignedInAndNothingElseRuns) {
    const struct {
        const char* name;
        ActivationCondition condition;
        // What the activation asks for at once: nothing, or an inspection of the listed product
        // (and one more where a run's check follows it).
        int inspections;
        // The product's install controller's phase when the activation has ended; none while
        // signed out, where there is no controller.
        std::optional<ProductInstallPhase> phase;
    } cases[] = {
        {"signed out", ActivationCondition::signedOut, 0, std::nullopt},
        {"sign-in waiting for the browser", ActivationCondition::signInRunning, 0, std::nullopt},
        // Still signed in while the stored token is deleted.
        {"sign-out running", ActivationCondition::signOutRunning, 0, ProductInstallPhase::idle},
        {"removal step running", ActivationCondition::removalStepRunning, 0,
         ProductInstallPhase::idle},
        {"library reload running", ActivationCondition::reloadRunning, 0,
         ProductInstallPhase::idle},
        {"re-check already running", ActivationCondition::inspectionRunning, 0,
         ProductInstallPhase::idle},
        {"removal awaiting confirmation", ActivationCondition::pendingUninstall, 0,
         ProductInstallPhase::idle},
        {"install step running", ActivationCondition::installStepRunning, 0,
         ProductInstallPhase::downloading},
        {"install waiting for the Installer", ActivationCondition::installerAwaited, 2,
         ProductInstallPhase::confirmed},
        {"nothing running", ActivationCondition::nothingRunning, 1, ProductInstallPhase::idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts with nothing installed.
        QDir(home.filePath(QStringLiteral("Library"))).removeRecursively();
        const auto model = signedInModel();
        ProductInstallController* controller = model->installController(synthesizer);
        // The task that holds the row's condition. It is awaited in the guard after its hold is
        // released.
        std::optional<QCoro::Task<>> running;
        std::atomic<bool> releaseLibrary = false;
        UniqueFd removalLock;
        // Clears every hold a row may have set, including the removal lock, whose descriptor is
        // closed here.
        const auto releaseHolds = [&] {
            releaseLibrary = true;
            holdInspections = false;
            holdDownloads = false;
            holdTokenDeletes = false;
            removalLock = UniqueFd();
        };
        // Whatever the row holds is let go before the next row, also when a check fails.
        const auto letGo = qScopeGuard([&] {
            // Releases first, so the awaited task below can end.
            releaseHolds();
            // Ends a sign-in still waiting for the browser. Otherwise runSync would wait forever.
            model->cancelLogin();
            if (running) {
                runSync(std::move(*running));
            }
            // Fetched again, because the row may have signed out and dropped the controller.
            controller = model->installController(synthesizer);
            if (controller) {
                // Waits for the controller to be idle before it is dismissed.
                runEventsUntil([&] { return !controller->isBusy(); });
                controller->dismiss();
            }
            // Restores the normal library route that the reload row replaced.
            server.route("GET", "/v1/library", TestResponse::json(200, library({synthesizer})));
        });
        switch (c.condition) {
        case ActivationCondition::signedOut:
            // Signed out, the model has no controller. The local pointer is cleared so the guard
            // and the checks do not use a stale one.
            runSync(model->logoutTask());
            controller = nullptr;
            break;
        case ActivationCondition::signInRunning:
            runSync(model->logoutTask());
            controller = nullptr;
            // Sign-in waits for a browser callback that never arrives until the guard cancels it.
            running.emplace(model->loginTask());
            break;
        case ActivationCondition::signOutRunning:
            // The sign-out stops in its token delete while the model still reports signed in.
            holdTokenDeletes = true;
            running.emplace(model->logoutTask());
            ASSERT_EQ(model->state(), State::signedIn());
            break;
        case ActivationCondition::removalStepRunning:
            install(vst3Path);
            // With the lock held, the request's recovery blocks and the product stays busy.
            removalLock = holdRemovalLock();
            ASSERT_TRUE(removalLock);
            running.emplace(model->removal()->requestTask(synthesizer));
            ASSERT_EQ(model->removal()->busyProductID(), synthesizer);
            break;
        case ActivationCondition::reloadRunning:
            // This route runs on the server's thread and answers only after releaseLibrary is set.
            server.route("GET", "/v1/library", [&](const RecordedRequest&) {
                while (!releaseLibrary) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return TestResponse::json(200, library({synthesizer}));
            });
            running.emplace(model->refreshLibraryTask());
            ASSERT_TRUE(model->isReloading());
            break;
        case ActivationCondition::inspectionRunning:
            // The first activation's inspection is held, so a second activation meets one still
            // running.
            holdInspections = true;
            running.emplace(model->applicationBecameActiveTask());
            ASSERT_TRUE(model->isInspectingLocalState());
            break;
        case ActivationCondition::pendingUninstall:
            install(vst3Path);
            // Planning ends with a removal awaiting confirmation.
            runSync(model->removal()->requestTask(synthesizer));
            ASSERT_TRUE(model->removal()->pendingUninstall());
            break;
        case ActivationCondition::installStepRunning:
            // The fake download blocks on the pool, so the controller stays in its downloading
            // phase.
            holdDownloads = true;
            model->install(synthesizer);
            runEventsUntil([&] { return controller->phase() == ProductInstallPhase::downloading; });
            break;
        case ActivationCondition::installerAwaited:
            model->install(synthesizer);
            // The install stops at awaiting the Installer, which is the run the activation
            // re-check is meant to confirm.
            runEventsUntil(
                [&] { return controller->phase() == ProductInstallPhase::awaitingInstaller; });
            break;
        case ActivationCondition::nothingRunning:
            break;
        }
        // What the Installer would have put in place: the release's version, complete.
        install(vst3Path);
        home.makeDirectory(noticesPath);

        // Counts the inspections this activation asks for, apart from those of the setup.
        const int before = inspections;
        bool lockedWhileChecking = false;
        const QMetaObject::Connection watching =
            QObject::connect(model.get(), &ManagerViewModel::isInspectingLocalStateChanged, [&] {
                // Records whether actions were ever locked at a moment when the model reported it
                // was inspecting.
                lockedWhileChecking |= model->isInspectingLocalState() && model->actionsLocked();
            });
        // Started but not awaited, so the check below sees whether it acted before its first
        // suspension.
        auto activation = model->applicationBecameActiveTask();
        // A refused activation returns before its first step; an accepted one has asked for an
        // inspection by now (more, when the inspections ended at once).
        EXPECT_EQ(inspections > before, c.inspections > 0);
        // An activation that went ahead where it must not cannot then wait for the row's hold.
        releaseHolds();
        runSync(std::move(activation));
        QObject::disconnect(watching);
        controller = model->installController(synthesizer);
        // A refused activation asked for nothing. An accepted one asked for one inspection, plus
        // one more for the awaited Installer run's check.
        EXPECT_EQ(inspections - before, c.inspections);
        // Every accepted activation locked actions while inspecting. No refused one ever did.
        EXPECT_EQ(lockedWhileChecking, c.inspections > 0);
        if (c.inspections > 0) {
            EXPECT_FALSE(model->isInspectingLocalState());
            EXPECT_EQ(model->installationStatuses().at(synthesizer).state,
                      LocalProductInstallationState::installed);
        }
        // The Installer run found the version in place and became confirmed. Other held runs kept
        // their phase.
        EXPECT_EQ(controller ? std::optional(controller->phase()) : std::nullopt, c.phase);
        QDir(home.filePath(QStringLiteral("Library"))).removeRecursively();
    }
}

// Removal

TEST_F(ManagerViewModelTest, ARemovalRequestNamesThePresentComponentsInPlanOrder) {
    const auto model = signedInModel();
    install(appPath);
    install(vst3Path);
    // Installed app first, plug-in second, yet the plan names the plug-in first.
    runSync(model->removal()->requestTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(),
              (PendingProductUninstall{
                  synthesizer, {QStringLiteral("VST3"), QStringLiteral("Standalone-App")}}));
    EXPECT_EQ(model->removal()->busyProductID(), QString());
    // A pending confirmation locks actions, but it is not a busy product.
    EXPECT_TRUE(model->actionsLocked());
    EXPECT_EQ(model->message(), QString());
}

TEST_F(ManagerViewModelTest, ARemovalRequestWithNothingPresentShowsTheNothingFoundAlert) {
    const auto model = signedInModel();
    // With nothing present there is no plan, only the nothing-found alert.
    runSync(model->removal()->requestTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_EQ(
        model->message(),
        QStringLiteral("Für dieses Produkt wurden keine installierten Komponenten gefunden."));
}

TEST_F(ManagerViewModelTest, ARemovalRequestWhileAHostRunsNamesTheHosts) {
    const auto model = signedInModel();
    install(vst3Path);
    // Two hosts are running. The text below names them in a different order from the one given
    // here.
    running = {host(7, QStringLiteral("REAPER")), host(8, QStringLiteral("Logic Pro"))};
    runSync(model->removal()->requestTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_EQ(model->message(),
              QStringLiteral("Bitte zuerst diese Audio-Anwendungen schließen: Logic Pro, REAPER."));
    EXPECT_EQ(model->removal()->busyProductID(), QString());
}

TEST_F(ManagerViewModelTest, AConfirmedRemovalRemovesAndInspectsAgain) {
    const auto model = signedInModel();
    install(vst3Path);
    // The reload makes the model see the plug-in installed before the removal.
    runSync(model->refreshLibraryTask());
    runSync(model->removal()->requestTask(synthesizer));
    ASSERT_TRUE(model->removal()->pendingUninstall());
    // The confirmation removes the plug-in, shows the removal banner and inspects again, so the
    // status reads not installed.
    runSync(model->removal()->confirmTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_EQ(model->notice(),
              QStringLiteral("Das Produkt wurde entfernt. Eigene Presets bleiben erhalten."));
    EXPECT_FALSE(QFileInfo::exists(home.filePath(vst3Path)));
    EXPECT_EQ(model->installationStatuses().at(synthesizer).state,
              LocalProductInstallationState::notInstalled);
    EXPECT_EQ(model->removal()->busyProductID(), QString());
    EXPECT_FALSE(model->actionsLocked());
}

TEST_F(ManagerViewModelTest, AHostStartedAfterTheDialogOpenedStopsTheRemoval) {
    const auto model = signedInModel();
    install(vst3Path);
    runSync(model->removal()->requestTask(synthesizer));
    ASSERT_TRUE(model->removal()->pendingUninstall());
    // A host starts after the request. The confirmation checks hosts again and refuses.
    running = {host(7, QStringLiteral("REAPER"))};
    runSync(model->removal()->confirmTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_EQ(model->message(),
              QStringLiteral("Bitte zuerst diese Audio-Anwendungen schließen: REAPER."));
    // The plug-in is untouched.
    EXPECT_TRUE(QFileInfo::exists(home.filePath(vst3Path)));
}

TEST_F(ManagerViewModelTest, AnInterruptedRemovalIsRestoredAndTheNextRequestPlans) {
    const auto model = signedInModel();
    install(vst3Path);
    install(appPath);
    // A removal killed right after it moved its first component.
    const QByteArray program =
        qEnvironmentVariable("VARNEL_BUILD_DIR").toUtf8() + "/tests/varnel-removal-helper";
    QProcess helper;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QString::fromLatin1(faultVariable), QStringLiteral("renameat2:1:kill-after"));
    helper.setProcessEnvironment(variables);
    helper.start(QString::fromUtf8(program), {home.path(), synthesizer});
    ASSERT_TRUE(helper.waitForFinished(-1));
    // The helper must have been killed, not finished.
    ASSERT_EQ(helper.exitStatus(), QProcess::CrashExit);
    // The plug-in was moved away before the kill.
    ASSERT_FALSE(QFileInfo::exists(home.filePath(vst3Path)));

    // This request recovers the interrupted removal instead of planning. It puts the plug-in back
    // and asks for a new start.
    runSync(model->removal()->requestTask(synthesizer));
    EXPECT_EQ(model->message(), QStringLiteral("Eine unterbrochene frühere Entfernung wurde "
                                               "zurückgesetzt. Bitte die Entfernung erneut "
                                               "starten."));
    EXPECT_EQ(model->removal()->pendingUninstall(), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(home.filePath(vst3Path)));

    // With recovery done, the next request plans both components as usual.
    runSync(model->removal()->requestTask(synthesizer));
    EXPECT_EQ(model->removal()->pendingUninstall(),
              (PendingProductUninstall{
                  synthesizer, {QStringLiteral("VST3"), QStringLiteral("Standalone-App")}}));
}

TEST_F(ManagerViewModelTest, ARemovalWhoseCleanUpFailedSaysSoAndInspectsAgain) {
    const auto model = signedInModel();
    install(vst3Path);
    runSync(model->removal()->requestTask(synthesizer));
    ASSERT_TRUE(model->removal()->pendingUninstall());
    {
        // The first unlinkat fails with EIO. The product is removed all the same, and only the
        // clean-up notice differs.
        const InjectedFault fault({"unlinkat", 1, FaultAction::fail, EIO});
        runSync(model->removal()->confirmTask(synthesizer));
    }
    EXPECT_EQ(model->notice(), QStringLiteral("Das Produkt wurde entfernt. Temporäre Dateien "
                                              "konnten noch nicht vollständig bereinigt werden."));
    EXPECT_FALSE(QFileInfo::exists(home.filePath(vst3Path)));
    EXPECT_EQ(model->installationStatuses().at(synthesizer).state,
              LocalProductInstallationState::notInstalled);
}

TEST_F(ManagerViewModelTest, AFailedRemovalInspectsTheProductAgain) {
    // Signed in before the product was installed: the model still holds "not installed".
    const auto model = signedInModel();
    install(vst3Path);
    runSync(model->removal()->requestTask(synthesizer));
    ASSERT_TRUE(model->removal()->pendingUninstall());
    {
        // The first renameat2 fails with EIO, so the removal rolls back and the plug-in stays in
        // place.
        const InjectedFault fault({"renameat2", 1, FaultAction::fail, EIO});
        runSync(model->removal()->confirmTask(synthesizer));
    }
    EXPECT_EQ(model->message(), QStringLiteral("Das Produkt konnte nicht sicher entfernt werden. "
                                               "Bereits bewegte Komponenten wurden "
                                               "zurückgesetzt."));
    EXPECT_EQ(model->notice(), QString());
    EXPECT_TRUE(QFileInfo::exists(home.filePath(vst3Path)));
    // The fresh inspection after the failure replaces the stale not-installed status held since
    // sign-in.
    EXPECT_NE(model->installationStatuses().at(synthesizer).state,
              LocalProductInstallationState::notInstalled);
    EXPECT_EQ(model->removal()->busyProductID(), QString());
}

// A removal closes the product's ended install run, so the window never reports an installation
// beside a card that says nothing is installed. A failed removal puts the product back and leaves
// the panel as it is.
TEST_F(ManagerViewModelTest, ARemovalClosesTheEndedInstallRunOfTheProduct) {
    // The controller's feedback after a successful Installer run, when no installer receipts were
    // found.
    const QString recognised = QStringLiteral(
        "Installation erkannt: Version 1.4.2. Die vorhandenen Formate wurden erneut geprüft. Die "
        "Formatauswahl wurde ohne neue vollständige Installer-Belege nicht gespeichert.");
    const struct {
        const char* name;
        bool hostAtInstall; // an audio host keeps the Installer closed: the run fails
        bool removalFails;
        ProductInstallPhase ended; // the run's phase before the removal
        ProductInstallPhase after;
    } cases[] = {
        {"confirmed update, removed", false, false, ProductInstallPhase::confirmed,
         ProductInstallPhase::idle},
        {"failed install, removed", true, false, ProductInstallPhase::failed,
         ProductInstallPhase::idle},
        {"confirmed update, removal failed", false, true, ProductInstallPhase::confirmed,
         ProductInstallPhase::confirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One version behind the release, complete.
        install(vst3Path, QStringLiteral("1.4.1"));
        home.makeDirectory(noticesPath);
        const auto model = signedInModel();
        ProductInstallController* controller = model->installController(synthesizer);
        ASSERT_NE(controller, nullptr);
        // A host at install time keeps the Installer closed, and the run ends failed.
        running = c.hostAtInstall ? std::vector{host(7, QStringLiteral("REAPER"))}
                                  : std::vector<RunningApplicationDescriptor>{};
        model->install(synthesizer);
        runEventsUntil([&] { return !controller->isBusy(); });
        // Cleared after the install, so the removal request later is not refused for a running
        // host.
        running.clear();
        // Only a run that opened the Installer gets the release's version put in place and
        // checked.
        if (controller->hasPendingInstaller()) {
            install(vst3Path); // what the Installer put in place
            runSync(controller->checkInstallation());
            EXPECT_EQ(controller->feedback(), recognised);
        }
        ASSERT_EQ(controller->phase(), c.ended);

        // Whenever the card learns that nothing is installed, the panel must be closed by then.
        bool saidBoth = false;
        // Flags any moment at which the status says not installed while the controller is not yet
        // idle.
        QObject::connect(model.get(), &ManagerViewModel::installationStatusesChanged, [&] {
            const auto status = model->installationStatuses().find(synthesizer);
            saidBoth |= status != model->installationStatuses().end() &&
                        status->second.state == LocalProductInstallationState::notInstalled &&
                        controller->phase() != ProductInstallPhase::idle;
        });
        runSync(model->removal()->requestTask(synthesizer));
        ASSERT_TRUE(model->removal()->pendingUninstall());
        {
            // Only the failing row injects a fault, on the first renameat2.
            std::optional<InjectedFault> fault;
            if (c.removalFails) {
                fault.emplace(Fault{"renameat2", 1, FaultAction::fail, EIO});
            }
            runSync(model->removal()->confirmTask(synthesizer));
        }
        EXPECT_EQ(model->installationStatuses().at(synthesizer).state,
                  c.removalFails ? LocalProductInstallationState::installed
                                 : LocalProductInstallationState::notInstalled);
        EXPECT_FALSE(saidBoth);
        // A successful removal sets the run back to idle. A failed removal leaves the confirmed
        // run as it was.
        EXPECT_EQ(controller->phase(), c.after);
        if (c.after == ProductInstallPhase::idle) {
            EXPECT_EQ(controller->feedback(), std::nullopt);
        }
        EXPECT_FALSE(model->actionsLocked());
        QDir(home.filePath(QStringLiteral("Library"))).removeRecursively();
    }
}

// The lock

// What the window can see; a refused action changes none of it and sends nothing.
struct Snapshot {
    // With the fields below, what a refused action must leave unchanged.
    State state;
    QStringList products;
    QString message;
    std::optional<PendingProductUninstall> pending;
    QString busy;
    std::optional<ProductInstallPhase> phase; // none: the product has no controller
    // Count of server requests, so an action that sent anything changes the snapshot.
    std::size_t requests;
    std::size_t browserPages;
    qsizetype installerOpenings;

    // Memberwise equality, so one comparison covers every field.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

enum class LockTerm {
    removalStepRunning,
    installerAwaited,
    reloadRunning,
    inspectionRunning,
    pendingUninstall,
    signInRunning,
    signOutRunning,
};

// Wraps the void install call in a task, so it fits the action table. The task is ready as soon as
// it is made.
QCoro::Task<> installAction(ManagerViewModel& model) {
    model.install(synthesizer);
    co_return;
}

// Each term is set up on a freshly signed-in model. While it holds, every action and any
// confirmation outside the pending term must return ready and change nothing. Only the export
// still works.
TEST_F(ManagerViewModelTest, EveryLockTermRefusesEveryActionButTheExport) {
    const struct {
        const char* name;
        LockTerm term;
        ManagerActionLock reason; // the one reason the model names for the lock
    } terms[] = {
        {"removal step running", LockTerm::removalStepRunning, ManagerActionLock::removalBusy},
        {"library reload running", LockTerm::reloadRunning, ManagerActionLock::reloading},
        {"re-check on activation running", LockTerm::inspectionRunning,
         ManagerActionLock::inspecting},
        {"removal awaiting confirmation", LockTerm::pendingUninstall,
         ManagerActionLock::removalPending},
        {"sign-in waiting for the browser", LockTerm::signInRunning,
         ManagerActionLock::authenticating},
        {"sign-out deleting the stored token", LockTerm::signOutRunning,
         ManagerActionLock::authenticating},
        // Last: its checkpoint stays in the home folder.
        {"install waiting for the Installer", LockTerm::installerAwaited,
         ManagerActionLock::installerPending},
    };
    const struct {
        const char* name;
        std::function<QCoro::Task<>(ManagerViewModel&)> run;
    } actions[] = {
        {"restore", [](ManagerViewModel& m) { return m.restoreTask(); }},
        {"login", [](ManagerViewModel& m) { return m.loginTask(); }},
        {"logout", [](ManagerViewModel& m) { return m.logoutTask(); }},
        {"refresh", [](ManagerViewModel& m) { return m.refreshLibraryTask(); }},
        {"install", &installAction},
        {"request removal",
         [](ManagerViewModel& m) { return m.removal()->requestTask(synthesizer); }},
    };
    for (const auto& term : terms) {
        SCOPED_TRACE(term.name);
        // A separate folder that receives only this term's export.
        TemporaryHome termHome;
        const auto model = signedInModel();
        // Installed so that removal requests have something to plan.
        install(vst3Path);
        std::optional<QCoro::Task<>> running;
        std::atomic<bool> releaseLibrary = false;
        UniqueFd removalLock;
        switch (term.term) {
        case LockTerm::removalStepRunning: {
            // Another removal holds the lock: the request's recovery waits for it.
            removalLock = holdRemovalLock();
            ASSERT_TRUE(removalLock);
            // The request's recovery blocks on the held lock, and the product stays busy.
            running.emplace(model->removal()->requestTask(synthesizer));
            EXPECT_EQ(model->removal()->busyProductID(), synthesizer);
            break;
        }
        case LockTerm::inspectionRunning:
            holdInspections = true;
            // The re-check stays in flight, with isInspectingLocalState true.
            running.emplace(model->applicationBecameActiveTask());
            EXPECT_TRUE(model->isInspectingLocalState());
            break;
        case LockTerm::pendingUninstall:
            // Awaited to its end. The pending confirmation itself is the lock.
            runSync(model->removal()->requestTask(synthesizer));
            ASSERT_TRUE(model->removal()->pendingUninstall());
            break;
        case LockTerm::signInRunning:
            // Waits for a browser callback that never comes.
            running.emplace(model->loginTask());
            break;
        case LockTerm::signOutRunning:
            // The sign-out stops in its token delete while still signed in.
            holdTokenDeletes = true;
            running.emplace(model->logoutTask());
            EXPECT_EQ(model->state(), State::signedIn());
            break;
        case LockTerm::reloadRunning:
            // The reload waits on the server thread until releaseLibrary is set.
            server.route("GET", "/v1/library", [&](const RecordedRequest&) {
                while (!releaseLibrary) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return TestResponse::json(200, library({synthesizer}));
            });
            running.emplace(model->refreshLibraryTask());
            break;
        case LockTerm::installerAwaited:
            // The install stops at awaiting the Installer, and its checkpoint stays in the home.
            model->install(synthesizer);
            runEventsUntil([&] {
                return model->installController(synthesizer)->phase() ==
                       ProductInstallPhase::awaitingInstaller;
            });
            break;
        }
        EXPECT_TRUE(model->actionsLocked());
        // The lock names exactly this term's reason and no other flag.
        EXPECT_EQ(model->actionLocks(), term.reason);
        // A message the snapshot must still show, so any action that cleared it is caught.
        model->setMessage(QStringLiteral("shown"));
        const auto snapshot = [&] {
            const ProductInstallController* controller = model->installController(synthesizer);
            return Snapshot{model->state(),
                            model->productIds(),
                            model->message(),
                            model->removal()->pendingUninstall(),
                            model->removal()->busyProductID(),
                            controller ? std::optional(controller->phase()) : std::nullopt,
                            server.requests().size(),
                            openedURLs.size(),
                            openedPackages.size()};
        };
        const Snapshot before = snapshot();
        // Actions that went ahead where they must not, ended once the term lets go.
        std::vector<QCoro::Task<>> wentAhead;
        for (const auto& action : actions) {
            SCOPED_TRACE(action.name);
            // A refused action is already ready here and changed nothing.
            QCoro::Task<> acting = action.run(*model);
            // A refused action returns before its first step, so it cannot wait for the term.
            EXPECT_TRUE(acting.isReady());
            EXPECT_TRUE(snapshot() == before);
            // An action that went ahead is kept and awaited after the term is released.
            if (!acting.isReady()) {
                wentAhead.push_back(std::move(acting));
            }
        }
        // A confirmation goes ahead only where the pending removal is the one reason.
        if (term.term != LockTerm::pendingUninstall) {
            // Confirmation is refused under every term except the pending removal, which it is
            // meant to end.
            QCoro::Task<> confirming = model->removal()->confirmTask(synthesizer);
            EXPECT_TRUE(confirming.isReady());
            EXPECT_TRUE(snapshot() == before);
            if (!confirming.isReady()) {
                wentAhead.push_back(std::move(confirming));
            }
        }
        destination = termHome.filePath(QStringLiteral("diagnose.json"));
        // The export ignores the lock and replaces the message with its success text.
        model->exportDiagnostics();
        EXPECT_EQ(model->message(), QStringLiteral("Die Support-Diagnose wurde exportiert."));

        // Releases every hold set above. holdDownloads is left alone because no term sets it.
        releaseLibrary = true;
        holdInspections = false;
        holdTokenDeletes = false;
        removalLock = UniqueFd();
        model->cancelLogin();
        if (running) {
            runSync(std::move(*running));
        }
        // A sign-in that went ahead is cancelled again before each task is awaited, so none waits
        // for a browser.
        for (QCoro::Task<>& acting : wentAhead) {
            model->cancelLogin();
            runSync(std::move(acting));
        }
        // Restores the normal library route and removes the plug-in for the next term.
        server.route("GET", "/v1/library", TestResponse::json(200, library({synthesizer})));
        QDir(home.filePath(vst3Path)).removeRecursively();
    }
}

// Export

TEST_F(ManagerViewModelTest, TheExportWritesWhatTheModelKnows) {
    // Two products, and only the synthesizer has a release route.
    server.route("GET", "/v1/library", TestResponse::json(200, library({synthesizer, other})));
    const auto model = signedInModel();

    // No destination, like a cancelled save panel, writes nothing and shows no message.
    destination = std::nullopt;
    model->exportDiagnostics();
    EXPECT_EQ(model->message(), QString());

    // A destination in a missing folder fails with the could-not-save text.
    destination = home.filePath(QStringLiteral("missing/diagnose.json"));
    model->exportDiagnostics();
    EXPECT_EQ(model->message(),
              QStringLiteral("Die Support-Diagnose konnte nicht sicher gespeichert werden."));

    destination = home.filePath(QStringLiteral("diagnose.json"));
    model->exportDiagnostics();
    EXPECT_EQ(model->message(), QStringLiteral("Die Support-Diagnose wurde exportiert."));
    const auto document =
        nlohmann::json::parse(home.readFile(QStringLiteral("diagnose.json")).toStdString());
    // Carries the version from the platform's applicationVersion seam.
    EXPECT_EQ(document["manager_version"], "2.3.4");
    // Every listed product is written, with or without a release.
    ASSERT_EQ(document["products"].size(), 2u);
    // The product without a release has neither a version nor a disposition.
    EXPECT_EQ(document["products"][0]["release"],
              nlohmann::json({{"lookup_state", "unavailable"}}));
    // The synthesizer's entry has a verified release with the available version 1.4.2.
    EXPECT_EQ(document["products"][1]["release"]["lookup_state"], "verified");
    EXPECT_EQ(document["products"][1]["release"]["available_version"], "1.4.2");
}

} // namespace
