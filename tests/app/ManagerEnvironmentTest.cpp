#include "ManagerEnvironment.h"

#include "ManagerErrorMessages.h"
#include "ManagerViewModel.h"
#include "ProductInstallServicesBinding.h"
#include "common/Base64URL.h"
#include "http/NetworkAccessHTTPClient.h"
#include "product/InstallerLaunchError.h"
#include "product/ProductInstallController.h"
#include "product/ProductRemovalHostPreflight.h"
#include "release/CurlFileDownloadTransport.h"
#include "release/ReleaseKeyRing.h"

#include "ErrorOf.h"
#include "EventLoopWait.h"
#include "QtPrinting.h"
#include "RecordingHTTPClient.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "StandInTools.h"
#include "TemporaryHome.h"
#include "TestEnvironment.h"
#include "TestReleaseSigning.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

using namespace varnel;
using namespace Qt::StringLiterals;
using varnel::test::InMemoryBackend;
using varnel::test::inMemoryEnvironment;
using varnel::test::InMemoryTokenStore;
using varnel::test::RecordingHTTPClient;
using varnel::test::World;

namespace {

QString text(const char16_t* value) {
    return QString::fromUtf16(value);
}

TEST(ManagerReleaseChannel, OnlyTheExactSpellingsGiveAChannel) {
    const struct {
        const char16_t* text;
        std::optional<ManagerReleaseChannel> channel;
    } cases[] = {
        {u"stable", ManagerReleaseChannel::stable},
        {u"beta", ManagerReleaseChannel::beta},
        {u"Stable", std::nullopt},
        {u"Beta", std::nullopt},
        {u"BETA", std::nullopt},
        {u"stable ", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(managerReleaseChannelFromString(text(c.text)), c.channel);
        if (c.channel) {
            EXPECT_EQ(toString(*c.channel), text(c.text));
        }
    }
}

// The real network underneath, with every request it was given kept: live() must give none.
class RecordingDownloadTransport final : public FileDownloadTransport {
public:
    QCoro::Task<FileDownload> download(HTTPRequest request, int folder, Progress progress,
                                       std::stop_token stopToken) override {
        requests.push_back(request);
        return inner_.download(std::move(request), folder, std::move(progress),
                               std::move(stopToken));
    }

    std::vector<HTTPRequest> requests;

private:
    CurlFileDownloadTransport inner_;
};

BundleInfo goodBundle() {
    return {
        {text(u"VarnelConfigurationReady"), true},
        {text(u"VarnelAuth0Issuer"), text(u"https://tenant.example.com")},
        {text(u"VarnelAuth0ClientID"), text(u"client-123")},
        {text(u"VarnelAuth0Audience"), text(u"https://api.example.com/")},
        {text(u"VarnelBackendBaseURL"), text(u"https://backend.example.com")},
        {text(u"VarnelCallbackScheme"), text(u"de.varnelaudio.softwaremanager")},
        {text(u"VarnelReleasePublicKeys"),
         PropertyListDictionary{
             {text(u"rel-2026-primary"), Base64URL::encode(QByteArray(32, '\x11'))}}},
        {text(u"VarnelReleaseDeniedKeyIDs"), PropertyListArray{text(u"rel-2025-retired")}},
    };
}

// One change to the good property list: a key set to a value, or removed.
struct Change {
    const char16_t* key;
    std::optional<PropertyListValue> value;
};

using Refusal = std::variant<std::monostate, ManagerConfigurationError, ReleaseManifestError>;

struct LiveCase {
    const char* name;
    std::vector<Change> changes;
    Refusal refusal;
};

ManagerConfigurationError configurationError(ManagerConfigurationErrorCode code) {
    return ManagerConfigurationError(code);
}

const ReleaseManifestError malformedKeyRing(ReleaseManifestErrorCode::malformed);
const std::nullopt_t removed = std::nullopt;

// The paths below a folder, the folder itself left out.
QStringList entriesBelow(const QString& folder) {
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        entries.append(it.next());
    }
    return entries;
}

// A session bus that hangs up on every caller at once, so that a keyring call fails quickly
// instead of waiting for an answer, and counts them.
class HangingUpBus {
public:
    HangingUpBus() {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(folder_.filePath(QStringLiteral("bus")));
        std::memcpy(address.sun_path, path.constData(), path.size());
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no bus socket";
            return;
        }
        address_ = "unix:path=" + path;
        thread_ = std::thread([this] {
            pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (poll(watched, 2, -1) > 0 && watched[1].revents == 0) {
                const int caller = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (caller >= 0) {
                    ++callers_;
                    close(caller);
                }
            }
        });
    }
    ~HangingUpBus() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (const int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    const QByteArray& address() const { return address_; }
    int callers() const { return callers_; }

private:
    QTemporaryDir folder_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    QByteArray address_;
    std::atomic<int> callers_ = 0;
    std::thread thread_;
};

// Whatever live() builds, it opens nothing in the home directory, sends no request and never
// reaches the keyring: the session bus is a socket of the test's own that must see no caller.
TEST(ManagerEnvironment, LiveBuildsEveryServiceFromThePropertyListAndTouchesNothing) {
    const HangingUpBus bus;
    const QByteArray sessionBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());

    const LiveCase cases[] = {
        {"good", {}, {}},
        {"no readiness flag",
         {{u"VarnelConfigurationReady", removed}},
         configurationError(ManagerConfigurationErrorCode::configurationNotReady)},
        {"readiness flag off",
         {{u"VarnelConfigurationReady", false}},
         configurationError(ManagerConfigurationErrorCode::configurationNotReady)},
        {"readiness flag as text",
         {{u"VarnelConfigurationReady", text(u"true")}},
         configurationError(ManagerConfigurationErrorCode::configurationNotReady)},
        {"empty property list",
         {{u"VarnelConfigurationReady", removed},
          {u"VarnelAuth0Issuer", removed},
          {u"VarnelAuth0ClientID", removed},
          {u"VarnelAuth0Audience", removed},
          {u"VarnelBackendBaseURL", removed},
          {u"VarnelCallbackScheme", removed},
          {u"VarnelReleasePublicKeys", removed},
          {u"VarnelReleaseDeniedKeyIDs", removed}},
         configurationError(ManagerConfigurationErrorCode::configurationNotReady)},
        {"plain HTTP issuer",
         {{u"VarnelAuth0Issuer", text(u"http://tenant.example.com")}},
         configurationError(ManagerConfigurationErrorCode::invalidIssuer)},
        {"client identifier with a space",
         {{u"VarnelAuth0ClientID", text(u"client 123")}},
         configurationError(ManagerConfigurationErrorCode::invalidClientID)},
        {"no audience",
         {{u"VarnelAuth0Audience", removed}},
         configurationError(ManagerConfigurationErrorCode::invalidAudience)},
        {"backend URL with a query",
         {{u"VarnelBackendBaseURL", text(u"https://backend.example.com/?a=b")}},
         configurationError(ManagerConfigurationErrorCode::invalidBackendURL)},
        {"callback scheme starting with a digit",
         {{u"VarnelCallbackScheme", text(u"1scheme")}},
         configurationError(ManagerConfigurationErrorCode::invalidCallbackScheme)},
        {"bad configuration before a bad key ring",
         {{u"VarnelAuth0Issuer", text(u"http://tenant.example.com")},
          {u"VarnelReleasePublicKeys", removed}},
         configurationError(ManagerConfigurationErrorCode::invalidIssuer)},
        {"no key ring", {{u"VarnelReleasePublicKeys", removed}}, malformedKeyRing},
        {"key ring that is a list",
         {{u"VarnelReleasePublicKeys", PropertyListArray{}}},
         malformedKeyRing},
        {"key of 31 bytes",
         {{u"VarnelReleasePublicKeys",
           PropertyListDictionary{
               {text(u"rel-2026-primary"), Base64URL::encode(QByteArray(31, '\x11'))}}}},
         malformedKeyRing},
        {"key identifier without its prefix",
         {{u"VarnelReleasePublicKeys",
           PropertyListDictionary{
               {text(u"2026-primary"), Base64URL::encode(QByteArray(32, '\x11'))}}}},
         malformedKeyRing},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        BundleInfo info = goodBundle();
        for (const Change& change : c.changes) {
            if (change.value) {
                info.insert_or_assign(text(change.key), *change.value);
            } else {
                info.erase(text(change.key));
            }
        }
        const test::TemporaryHome home;
        const QTemporaryDir applicationFolder; // no stand-in tools: built all the same
        auto http =
            std::make_shared<RecordingHTTPClient>(std::make_shared<NetworkAccessHTTPClient>());
        auto transport = std::make_shared<RecordingDownloadTransport>();
        ManagerRuntime runtime{
            .environment = QProcessEnvironment::systemEnvironment(),
            .bundleInfo = info,
            .homeDirectory = home.path(),
            .applicationDirectory = applicationFolder.filePath(QStringLiteral("bin")),
            .http = http,
            .downloadTransport = transport,
        };

        std::optional<ManagerEnvironment> environment;
        Refusal refusal;
        try {
            environment.emplace(ManagerEnvironment::live(std::move(runtime)));
        } catch (const ManagerConfigurationError& error) {
            refusal = error;
        } catch (const ReleaseManifestError& error) {
            refusal = error;
        }
        EXPECT_EQ(refusal, c.refusal);

        if (environment) {
            EXPECT_EQ(environment->configuration, ManagerConfiguration::fromBundleInfo(info));
            EXPECT_EQ(environment->releaseVerifier,
                      ReleaseManifestVerifier(ReleaseKeyRing::fromBundleInfo(info)));
            EXPECT_EQ(environment->homeDirectory, home.path());
            EXPECT_EQ(environment->releaseChannel, ManagerReleaseChannel::stable);
            EXPECT_NE(environment->authentication, nullptr);
            EXPECT_NE(environment->api, nullptr);
            EXPECT_TRUE(environment->inspect && environment->download &&
                        environment->verifyPackage && environment->openInstaller &&
                        environment->runningApplications && environment->installerReceipts &&
                        environment->rememberFormats && environment->loadPendingInstall &&
                        environment->savePendingInstall && environment->clearPendingInstall);
            // A copy shares the services.
            const ManagerEnvironment copy = *environment;
            EXPECT_EQ(copy.authentication, environment->authentication);
            EXPECT_EQ(copy.api, environment->api);
        }
        environment.reset();
        EXPECT_EQ(entriesBelow(home.path()), QStringList());
        EXPECT_TRUE(http->requests.empty());
        EXPECT_TRUE(transport->requests.empty());
    }
    EXPECT_EQ(bus.callers(), 0);
    qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus);
}

// The program's own start: the property list shipped beside the build tree's programs is not
// marked ready, so the production environment is refused before anything is built.
TEST(ManagerEnvironment, TheShippedPropertyListIsRefusedAsNotReady) {
    EXPECT_EQ(test::errorOf<ManagerConfigurationError>([] { ManagerEnvironment::live(); }),
              configurationError(ManagerConfigurationErrorCode::configurationNotReady));
}

struct RunCase {
    const char* name;
    std::vector<RunningApplicationDescriptor> runningApplications;
    ProductInstallPhase phase;
    std::optional<QString> feedback;
    QStringList calls;
    std::optional<std::set<QString>> rememberedFormats;
};

// The environment's callables alone carry a whole install run: release, inspection, download,
// package check, receipts, checkpoint, Installer and confirmation; nothing reaches the disk, the
// network or the keyring.
TEST(ManagerEnvironment, AnEnvironmentOfInMemoryCallablesDrivesAWholeInstallRun) {
    const QString package = QStringLiteral("/in-memory/varnel-synthesizer-1.4.2.pkg");
    const QString verify = QStringLiteral("verify ") + package +
                           QStringLiteral(" de.varnelaudio.varnelsynthesizer.pkg");
    const RunCase cases[] = {
        {.name = "no host runs",
         .runningApplications = {},
         .phase = ProductInstallPhase::confirmed,
         .feedback = u"Installation erkannt: Version 1.4.2. Die vorhandenen Formate wurden "
                     u"erneut geprüft."_s,
         .calls = {u"load"_s, u"inspect"_s, u"download"_s, verify, u"receipts"_s, u"inspect"_s,
                   u"save"_s, u"open "_s + package, u"inspect"_s, u"receipts"_s, u"remember"_s,
                   u"clear"_s},
         .rememberedFormats = std::set<QString>{u"audio-unit"_s, u"standalone"_s, u"vst3"_s}},
        {.name = "REAPER runs",
         .runningApplications = {{.processIdentifier = 4711,
                                  .bundleIdentifier = u"com.cockos.reaper"_s,
                                  .localizedName = u"REAPER"_s,
                                  .executableName = u"REAPER"_s}},
         .phase = ProductInstallPhase::failed,
         .feedback = u"Bitte zuerst diese Audio-Anwendungen schließen: REAPER. Das Paket wurde "
                     u"nicht geöffnet."_s,
         .calls = {u"load"_s, u"inspect"_s, u"download"_s, verify, u"receipts"_s, u"inspect"_s,
                   u"save"_s, u"clear"_s},
         .rememberedFormats = std::nullopt},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto world = std::make_shared<World>();
        world->runningApplications = c.runningApplications;
        auto backend = std::make_shared<InMemoryBackend>();
        auto tokenStore = std::make_shared<InMemoryTokenStore>();
        const auto environment = std::make_shared<const ManagerEnvironment>(
            inMemoryEnvironment(world, backend, tokenStore));

        ProductInstallController controller(
            bindProductInstallServices(*environment, World::productId,
                                       [](const std::optional<LocalProductInstallationStatus>&) {}),
            &ManagerErrorMessages::message, [world] { return world->now; });
        controller.start();
        test::runSync(controller.waitForOperation());
        if (controller.phase() == ProductInstallPhase::awaitingInstaller) {
            world->now += std::chrono::hours(1);
            test::runSync(controller.checkInstallation());
        }

        EXPECT_EQ(controller.phase(), c.phase);
        EXPECT_EQ(controller.feedback(), c.feedback);
        EXPECT_EQ(world->calls, c.calls);
        EXPECT_EQ(world->rememberedFormats, c.rememberedFormats);
        EXPECT_FALSE(world->checkpoint);
        EXPECT_EQ(backend->requests, QStringList{u"https://backend.example.com/v1/releases/"
                                                 u"de.varnelaudio.varnelsynthesizer/stable"_s});
        EXPECT_EQ(tokenStore->loads() + tokenStore->saves() + tokenStore->removes(), 0);
    }
}

// The session model over the same world: it restores the stored sign-in, lists the product,
// runs its install to the Installer and confirms it when the application becomes active again,
// with nothing but the environment's callables; the home directory does not exist.
TEST(ManagerEnvironment, AnEnvironmentOfInMemoryCallablesDrivesTheSessionModel) {
    auto world = std::make_shared<World>();
    auto backend = std::make_shared<InMemoryBackend>();
    auto tokenStore = std::make_shared<InMemoryTokenStore>();
    tokenStore->put(u"refresh-token-0123456789abcdef-1"_s);
    ManagerViewModel model([&] { return inMemoryEnvironment(world, backend, tokenStore); },
                           ManagerViewModelPlatform{
                               .openBrowser = [](const QUrl&) { return false; },
                               .authenticationLogger = std::make_shared<test::RecordingLogger>(),
                               .diagnosticsDestination = [] { return std::optional<QString>(); },
                               .applicationVersion = [] { return u"1.0.0"_s; },
                               .now = [world] { return world->now; },
                           });

    test::runSync(model.restoreTask());
    ASSERT_EQ(model.state(), ManagerViewModel::SessionState::signedIn());
    EXPECT_EQ(model.productIds(), QStringList{World::productId});
    ProductInstallController* controller = model.installController(World::productId);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(model.releaseStatuses().at(World::productId).assessment->disposition,
              LocalProductReleaseDisposition::install);

    model.install(World::productId);
    test::runEventsUntil(
        [&] { return controller->phase() == ProductInstallPhase::awaitingInstaller; });
    world->now += std::chrono::hours(1);
    test::runSync(model.applicationBecameActiveTask());

    EXPECT_EQ(controller->phase(), ProductInstallPhase::confirmed);
    EXPECT_EQ(model.installationStatuses().at(World::productId).state,
              LocalProductInstallationState::installed);
    EXPECT_EQ(model.releaseStatuses().at(World::productId).assessment->disposition,
              LocalProductReleaseDisposition::current);
    EXPECT_FALSE(world->checkpoint);
    EXPECT_EQ(world->rememberedFormats,
              (std::set<QString>{u"audio-unit"_s, u"standalone"_s, u"vst3"_s}));
    EXPECT_EQ(tokenStore->stored(), u"refresh-token-0123456789abcdef-2"_s);
    const QString release =
        u"https://backend.example.com/v1/releases/de.varnelaudio.varnelsynthesizer/stable"_s;
    EXPECT_EQ(backend->requests,
              (QStringList{u"https://tenant.example.com/oauth/token"_s,
                           u"https://backend.example.com/v1/library"_s, release, release}));
}

// The production callables over a temporary home reach the real stores, the inspector and the
// install tree's stand-in tools, which answer from the trust settings of their tree; in a tree
// without them, each call that needs one fails on its own and nothing failed at start.
TEST(ManagerEnvironment, LiveCallablesReachTheStoresAndTheStandInToolsOfTheInstallTree) {
    const test::StandInPackageSigning signing;
    const test::StandInToolTree tree(signing);
    const QTemporaryDir emptyTree;
    const QTemporaryDir packages;
    const QString package = packages.filePath(QStringLiteral("VarnelSynthesizer.pkg"));
    test::buildPackage(test::demoProductDescription(QStringLiteral("1.1.0")), package,
                       {.signer = &signing, .notary = &signing});
    const QString installerId = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer");
    const QString productId = World::productId;

    const struct {
        const char* name;
        QString applicationDirectory;
        bool standIns;
    } cases[] = {
        {"install tree with the stand-ins",
         QFileInfo(tree.toolPath(QStringLiteral("pkgutil"))).absolutePath() +
             QStringLiteral("/../../bin"),
         true},
        {"install tree without them", emptyTree.filePath(QStringLiteral("bin")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryHome home;
        const ManagerEnvironment environment = ManagerEnvironment::live(ManagerRuntime{
            .environment = QProcessEnvironment::systemEnvironment(),
            .bundleInfo = goodBundle(),
            .homeDirectory = home.path(),
            .applicationDirectory = c.applicationDirectory,
            .http =
                std::make_shared<RecordingHTTPClient>(std::make_shared<NetworkAccessHTTPClient>()),
            .downloadTransport = std::make_shared<RecordingDownloadTransport>(),
        });

        // Inspection and the remembered formats.
        const LocalProductInstallationStatus before = test::runSync(environment.inspect(productId));
        EXPECT_EQ(before.state, LocalProductInstallationState::notInstalled);
        EXPECT_EQ(before.expectedFormats, std::nullopt);
        test::runSync(environment.rememberFormats(productId, {QStringLiteral("vst3")}));
        const LocalProductInstallationStatus remembered =
            test::runSync(environment.inspect(productId));
        EXPECT_EQ(remembered.expectedFormats, QStringList{QStringLiteral("vst3")});
        // Inspections at once share nothing, and one whose caller gave up runs on by itself
        // without cutting the others short.
        {
            std::optional<QCoro::Task<LocalProductInstallationStatus>> abandoned(
                environment.inspect(productId));
            QCoro::Task<LocalProductInstallationStatus> first = environment.inspect(productId);
            QCoro::Task<LocalProductInstallationStatus> second = environment.inspect(productId);
            abandoned.reset();
            EXPECT_EQ(test::runSync(std::move(first)), remembered);
            EXPECT_EQ(test::runSync(std::move(second)), remembered);
        }

        // The checkpoint: saved, read back, removed only by its own id or by none.
        EXPECT_EQ(environment.loadPendingInstall(productId), std::nullopt);
        const ProductInstallCheckpoint checkpoint(QStringLiteral("1.1.0"), before,
                                                  ManagerEnvironment::Receipts{}, World().now);
        environment.savePendingInstall(checkpoint);
        EXPECT_EQ(environment.loadPendingInstall(productId), checkpoint);
        EXPECT_TRUE(test::errorOf<ProductInstallCheckpointError>(
            [&] { environment.clearPendingInstall(productId, QUuid::createUuid()); }));
        EXPECT_EQ(environment.loadPendingInstall(productId), checkpoint);
        environment.clearPendingInstall(productId, std::nullopt);
        EXPECT_EQ(environment.loadPendingInstall(productId), std::nullopt);

        // The stand-in tools, by the home platform's paths.
        if (c.standIns) {
            EXPECT_NO_THROW(test::runSync(environment.verifyPackage(package, installerId)));
            EXPECT_EQ(test::runSync(environment.installerReceipts(productId, {})),
                      ManagerEnvironment::Receipts{});
        } else {
            EXPECT_TRUE(test::errorOf<std::system_error>(
                [&] { test::runSync(environment.verifyPackage(package, installerId)); }));
            EXPECT_TRUE(test::errorOf<std::system_error>(
                [&] { test::runSync(environment.installerReceipts(productId, {})); }));
            EXPECT_EQ(test::errorOf<InstallerLaunchError>(
                          [&] { test::runSync(environment.openInstaller(package)); }),
                      InstallerLaunchError(InstallerLaunchErrorCode::installerUnavailable));
        }

        // This process is among the running applications.
        const std::vector<RunningApplicationDescriptor> running = environment.runningApplications();
        EXPECT_TRUE(std::any_of(running.begin(), running.end(), [](const auto& application) {
            return application.processIdentifier == getpid();
        }));
    }
}

} // namespace
