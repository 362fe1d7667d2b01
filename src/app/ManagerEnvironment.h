#pragma once

#include "common/PropertyList.h"
#include "http/HTTPClient.h"
#include "product/LocalProductInstallationStatus.h"
#include "product/ProductInstallCheckpoint.h"
#include "product/ProductInstallerReceipt.h"
#include "product/RunningApplicationDescriptor.h"
#include "release/FileDownloadTransport.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"
#include "signin/AuthenticationService.h"
#include "signin/ManagerAPIClient.h"
#include "signin/ManagerConfiguration.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace varnel {

// The release channel that the release request names and the manifest must name.
enum class ManagerReleaseChannel { stable, beta };

// "stable", "beta".
QString toString(ManagerReleaseChannel channel);
// Exactly "stable" or "beta"; any other spelling, letter case included, is none.
std::optional<ManagerReleaseChannel> managerReleaseChannelFromString(QStringView text);

// What the production services are built from: the process's side of the composition root.
struct ManagerRuntime {
    QProcessEnvironment environment;
    // The application's property list; an empty table when it has none.
    BundleInfo bundleInfo;
    QString homeDirectory;
    // The executable's folder; the stand-in platform tools of the install tree are found from it.
    QString applicationDirectory;
    // Shared by the token client and the API client.
    std::shared_ptr<HTTPClient> http;
    std::shared_ptr<FileDownloadTransport> downloadTransport;

    // This process: its environment, the property list beside the executable, the user's home
    // directory, and Qt's network access. Throws PropertyListError when the property list
    // exists but cannot be read.
    static ManagerRuntime ofProcess();
};

// Sign-in and backend access, as an environment holds them: the authentication service for
// `configuration`'s identity service with the refresh token in `tokenStore`, and the backend
// client, which asks it for access tokens; both go through `http`. The production environment
// keeps the token in the keychain; a test may keep it elsewhere.
struct ManagerSignIn {
    ManagerSignIn(ManagerConfiguration configuration, const std::shared_ptr<HTTPClient>& http,
                  std::shared_ptr<RefreshTokenStoring> tokenStore);

    ManagerConfiguration configuration;
    std::shared_ptr<AuthenticationService> authentication;
    std::shared_ptr<ManagerAPIClient> api;
};

// Every service of the session, as shared objects and callables. The session model reaches the
// file system, the network, the keychain, child processes and the Installer only through this
// record, so any record built field by field from the caller's own callables can stand in for
// the production one. Copies share the service objects (and the one downloader and package
// verifier the callables hold).
//
// The first ten fields are fixed once the record is built. openInstaller and
// runningApplications are called on the main thread; every other callable on any thread.
// Each callable passes its arguments and the wrapped service's result and errors unchanged.
struct ManagerEnvironment {
    using Receipts = std::map<QString, ProductInstallerReceipt>;

    const ManagerConfiguration configuration;
    const std::shared_ptr<AuthenticationService> authentication;
    const std::shared_ptr<ManagerAPIClient> api;
    const ReleaseManifestVerifier releaseVerifier;
    const QString homeDirectory;
    // (product identifier): the status, inspected on a pool thread; the caller's cancellation
    // does not cut the inspection short.
    const std::function<QCoro::Task<LocalProductInstallationStatus>(QString)> inspect;
    // The path of the verified package; progress is reported from any thread.
    const std::function<QCoro::Task<QString>(ProductArtifact, ReleaseDownloader::Progress,
                                             std::stop_token)>
        download;
    // (package path, expected installer package identifier); returns only for a package that
    // passed every check.
    const std::function<QCoro::Task<>(QString, QString)> verifyPackage;
    // Main thread: hands the package to the Installer.
    const std::function<QCoro::Task<>(QString)> openInstaller;
    // Main thread: a snapshot of the running applications.
    const std::function<std::vector<RunningApplicationDescriptor>()> runningApplications;

    ManagerReleaseChannel releaseChannel = ManagerReleaseChannel::stable;
    // (product identifier): the product's installer receipts by component kind.
    std::function<QCoro::Task<Receipts>(QString, std::stop_token)> installerReceipts;
    // (product identifier, plug-in format kinds): remembers the chosen formats.
    std::function<QCoro::Task<>(QString, std::set<QString>)> rememberFormats;
    // Synchronous on the caller's thread: the product's pending-install checkpoint, if any.
    std::function<std::optional<ProductInstallCheckpoint>(QString)> loadPendingInstall;
    // Synchronous: creates the checkpoint; throws when the product has one already.
    std::function<void(const ProductInstallCheckpoint&)> savePendingInstall;
    // Synchronous: with an identifier removes only that checkpoint, without it any checkpoint
    // of the product.
    std::function<void(QString, std::optional<QUuid>)> clearPendingInstall;

    // The production services: live(ManagerRuntime::ofProcess()). Call on the main thread.
    static ManagerEnvironment live();

    // The services built from `runtime`. Opens no file, touches no keychain item and sends no
    // request. Throws ManagerConfigurationError when the configuration is not ready or not
    // valid, and ReleaseManifestError::malformed when the release key ring is missing or
    // malformed; nothing else.
    static ManagerEnvironment live(ManagerRuntime runtime);
};

} // namespace varnel
