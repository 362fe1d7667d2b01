#include "ManagerEnvironment.h"

#include "common/Base64URL.h"
#include "release/FileDownloadTransport.h"
#include "release/ReleaseKeyRing.h"
#include "signin/NetworkAccessHTTPClient.h"

#include "ErrorOf.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QDirIterator>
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
class RecordingHTTPClient final : public HTTPClient {
public:
    QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token stopToken) override {
        requests.push_back(request);
        return inner_.data(std::move(request), std::move(stopToken));
    }

    std::vector<HTTPRequest> requests;

private:
    NetworkAccessHTTPClient inner_;
};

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
    NetworkAccessFileDownloadTransport inner_;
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
        auto http = std::make_shared<RecordingHTTPClient>();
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

} // namespace
