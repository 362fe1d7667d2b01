#pragma once

// The session's environment for the application's tests and the screenshot tool: the sign-in
// part over any HTTP client and token store, and a product's world in memory. Header-only, since
// it builds the application's own record and only what links the application library may
// include it.

#include "InMemoryTokenStore.h"
#include "ManagerEnvironment.h"
#include "TestReleaseSigning.h"
#include "TokenEndpointFixture.h"

#include "common/Errors.h"
#include "product/ProductInstallCheckpoint.h"
#include "product/ProductUninstallPlanner.h"
#include "signin/OAuthTokenClient.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace varnel::test {

// One product's world, kept in memory: what is installed, its receipts, the stored checkpoint and
// formats, the running applications, and every call that reached it.
struct World {
    using Date = std::chrono::system_clock::time_point;
    static inline const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
    static inline const QStringList kinds{QStringLiteral("vst3"), QStringLiteral("audio-unit"),
                                          QStringLiteral("standalone"),
                                          QStringLiteral("third-party-notices")};

    World() { downloadGate.start(); }

    Date now = Date(std::chrono::seconds(1'796'000'000));
    LocalProductInstallationStatus status{productId,    LocalProductInstallationState::notInstalled,
                                          {},           kinds,
                                          {},           {},
                                          std::nullopt, true,
                                          std::nullopt};
    // Set: every inspection fails.
    bool inspectionFails = false;
    ManagerEnvironment::Receipts receipts;
    std::optional<ProductInstallCheckpoint> checkpoint;
    // Set: the stored checkpoint cannot be used, so a controller starts blocked.
    bool checkpointUnusable = false;
    std::optional<std::set<QString>> rememberedFormats;
    std::vector<RunningApplicationDescriptor> runningApplications;
    // Where the removal looks for the product's files; by default a folder that does not exist.
    QString homeDirectory = QStringLiteral("/nonexistent/home");
    // Set: a download reports that many bytes of the package and waits until releaseDownload().
    std::optional<std::int64_t> heldDownloadBytes;
    QPromise<void> downloadGate;
    QStringList calls;

    // What the Installer leaves behind: every component of `version`, each with a receipt.
    void install(const QString& version) {
        std::map<QString, QString> versions;
        for (const QString& kind : kinds) {
            if (kind != kinds.last()) {
                versions[kind] = version;
            }
            receipts[kind] = ProductInstallerReceipt{version, now + std::chrono::minutes(1)};
        }
        status =
            LocalProductInstallationStatus(productId, LocalProductInstallationState::installed,
                                           kinds, {}, versions, {}, version, true, std::nullopt);
    }

    void releaseDownload() { downloadGate.finish(); }
};

// The identity service and the backend, in memory: every request is kept; the token endpoint
// rotates the refresh token, the library lists `library`, and the release request of the
// product's stable channel gets `release` signed.
class InMemoryBackend final : public HTTPClient {
public:
    InMemoryBackend() { libraryGate.start(); }

    QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token) override {
        requests.push_back(request.url.toString());
        HTTPResult result;
        result.response.url = request.url;
        result.response.statusCode = 404;
        result.body = R"({"error":{"code":"not_found","message":"not found"}})";
        if (request.url.path() == u"/oauth/token") {
            if (identityServiceUnreachable) {
                throw UrlError(UrlError::notConnectedToInternet);
            }
            result.response.statusCode = 200;
            result.body =
                R"({"access_token":"access-token-0123456789abcdef","token_type":"Bearer",)"
                R"("expires_in":3600,"refresh_token":"refresh-token-0123456789abcdef-2"})";
        } else if (request.url.path() == u"/v1/library") {
            if (holdLibrary) {
                co_await libraryGate.future();
            }
            nlohmann::json products = nlohmann::json::array();
            for (const QString& id : library) {
                const auto major = majorVersions.find(id);
                products.push_back(
                    {{"product_id", id.toStdString()},
                     {"major_version", major == majorVersions.end() ? 1 : major->second}});
            }
            result.response.statusCode = 200;
            result.body = QByteArray::fromStdString(nlohmann::json{{"products", products}}.dump());
        } else if (request.url.path() == u"/v1/releases/de.varnelaudio.varnelsynthesizer/stable" &&
                   release) {
            result.response.statusCode = 200;
            result.body = signedManifest(*release);
        }
        co_return result;
    }

    QStringList library{World::productId};
    // The major version of a listed product; 1 where none is given.
    std::map<QString, qint64> majorVersions;
    // The signed part of the offered release; none: the backend has no release.
    std::optional<nlohmann::json> release = typicalSignedRelease();
    // Set: the identity service cannot be reached.
    bool identityServiceUnreachable = false;
    // Set: the library answers only once releaseLibrary() is called.
    bool holdLibrary = false;
    QPromise<void> libraryGate;
    QStringList requests;

    void releaseLibrary() { libraryGate.finish(); }
};

namespace inmemory {

inline QCoro::Task<LocalProductInstallationStatus> inspect(std::shared_ptr<World> world) {
    world->calls.append(QStringLiteral("inspect"));
    if (world->inspectionFails) {
        throw ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeHome);
    }
    co_return LocalProductInstallationStatus(world->status);
}

inline QCoro::Task<QString> download(std::shared_ptr<World> world, ProductArtifact artifact,
                                     ReleaseDownloader::Progress progress) {
    world->calls.append(QStringLiteral("download"));
    if (world->heldDownloadBytes) {
        progress(ReleaseDownloadProgress(*world->heldDownloadBytes, artifact.sizeBytes));
        co_await world->downloadGate.future();
    } else {
        progress(ReleaseDownloadProgress(artifact.sizeBytes / 2, artifact.sizeBytes));
    }
    progress(ReleaseDownloadProgress(artifact.sizeBytes, artifact.sizeBytes));
    co_return QStringLiteral("/in-memory/") + artifact.artifactId + QStringLiteral(".pkg");
}

inline QCoro::Task<> verify(std::shared_ptr<World> world, QString package, QString installerId) {
    world->calls.append(QStringLiteral("verify ") + package + u' ' + installerId);
    co_return;
}

inline QCoro::Task<> open(std::shared_ptr<World> world, QString package) {
    world->calls.append(QStringLiteral("open ") + package);
    world->install(QStringLiteral("1.4.2"));
    co_return;
}

inline QCoro::Task<ManagerEnvironment::Receipts> receipts(std::shared_ptr<World> world) {
    world->calls.append(QStringLiteral("receipts"));
    co_return ManagerEnvironment::Receipts(world->receipts);
}

inline QCoro::Task<> remember(std::shared_ptr<World> world, std::set<QString> formats) {
    world->calls.append(QStringLiteral("remember"));
    world->rememberedFormats = std::move(formats);
    co_return;
}

} // namespace inmemory

// The environment over the in-memory backend, its product callables the world's: the identity
// service at "https://tenant.example.com", the backend at "https://backend.example.com",
// releases signed by the test-only key; nothing reaches the network or the keyring, and the
// disk only below the world's home directory.
inline ManagerEnvironment
inMemoryEnvironment(const std::shared_ptr<World>& world,
                    const std::shared_ptr<InMemoryBackend>& backend,
                    const std::shared_ptr<InMemoryTokenStore>& tokenStore) {
    const ManagerSignIn signIn(testConfiguration(QStringLiteral("https://tenant.example.com"),
                                                 QStringLiteral("https://backend.example.com")),
                               backend, tokenStore);
    return ManagerEnvironment{
        .configuration = signIn.configuration,
        .authentication = signIn.authentication,
        .api = signIn.api,
        .releaseVerifier = ReleaseManifestVerifier(testOnlyReleaseKeyRing()),
        .homeDirectory = world->homeDirectory,
        .inspect = [world](QString) { return inmemory::inspect(world); },
        .download =
            [world](ProductArtifact artifact, ReleaseDownloader::Progress progress,
                    std::stop_token) {
                return inmemory::download(world, std::move(artifact), std::move(progress));
            },
        .verifyPackage =
            [world](QString package, QString installerId) {
                return inmemory::verify(world, std::move(package), std::move(installerId));
            },
        .openInstaller =
            [world](QString package) { return inmemory::open(world, std::move(package)); },
        .runningApplications = [world] { return world->runningApplications; },
        .releaseChannel = ManagerReleaseChannel::stable,
        .installerReceipts = [world](QString,
                                     std::stop_token) { return inmemory::receipts(world); },
        .rememberFormats =
            [world](QString, std::set<QString> formats) {
                return inmemory::remember(world, std::move(formats));
            },
        .loadPendingInstall =
            [world](QString) {
                world->calls.append(QStringLiteral("load"));
                if (world->checkpointUnusable) {
                    throw ProductInstallCheckpointError(
                        ProductInstallCheckpointErrorCode::invalidCheckpoint);
                }
                return world->checkpoint;
            },
        .savePendingInstall =
            [world](const ProductInstallCheckpoint& checkpoint) {
                world->calls.append(QStringLiteral("save"));
                world->checkpoint = checkpoint;
            },
        .clearPendingInstall =
            [world](QString, std::optional<QUuid> matching) {
                world->calls.append(QStringLiteral("clear"));
                if (!matching || (world->checkpoint && world->checkpoint->id == *matching)) {
                    world->checkpoint.reset();
                }
            },
    };
}

} // namespace varnel::test
