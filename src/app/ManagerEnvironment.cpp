#include "ManagerEnvironment.h"

#include "RunningApplicationProvider.h"
#include "SystemInstallerLauncher.h"
#include "common/ApplicationBundle.h"
#include "common/BlockingWork.h"
#include "common/HomeDirectory.h"
#include "http/NetworkAccessHTTPClient.h"
#include "product/ProductFormatSelectionStore.h"
#include "product/ProductInstallCheckpointStore.h"
#include "product/ProductInstallationInspector.h"
#include "product/ProductInstallerReceiptReader.h"
#include "release/CommandRunner.h"
#include "release/CurlFileDownloadTransport.h"
#include "release/MappingCommandRunner.h"
#include "release/PackageVerifier.h"
#include "release/ReleaseKeyRing.h"
#include "signin/KeychainRefreshTokenStore.h"
#include "signin/OAuthTokenClient.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace varnel {

QString toString(ManagerReleaseChannel channel) {
    switch (channel) {
    case ManagerReleaseChannel::stable:
        return QStringLiteral("stable");
    case ManagerReleaseChannel::beta:
        return QStringLiteral("beta");
    }
    Q_UNREACHABLE();
}

std::optional<ManagerReleaseChannel> managerReleaseChannelFromString(QStringView text) {
    if (text == u"stable") {
        return ManagerReleaseChannel::stable;
    }
    if (text == u"beta") {
        return ManagerReleaseChannel::beta;
    }
    return std::nullopt;
}

ManagerRuntime ManagerRuntime::ofProcess() {
    const QString applicationDirectory = QCoreApplication::applicationDirPath();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    BundleInfo bundleInfo = loadBundleInfo(applicationPropertyListPath(applicationDirectory));
    QString homeDirectory = userHomeDirectory(environment);
    return ManagerRuntime{
        .environment = std::move(environment),
        .bundleInfo = std::move(bundleInfo),
        .homeDirectory = std::move(homeDirectory),
        .applicationDirectory = applicationDirectory,
        .http = std::make_shared<NetworkAccessHTTPClient>(),
        .downloadTransport = std::make_shared<CurlFileDownloadTransport>(),
    };
}

namespace {

// Inspections walk folders and read property lists: at low priority they stay out of the way of
// the window. Nothing stops one, so a caller that gave up leaves it to finish on its own.
struct InspectionPool : QThreadPool {
    InspectionPool() { setThreadPriority(QThread::LowPriority); }
};

QCoro::Task<LocalProductInstallationStatus> inspectProduct(QString homeDirectory,
                                                           QString productId) {
    static InspectionPool pool;
    // The work and the task are named: g++ 12 destroys temporaries of an awaited
    // full-expression twice.
    auto work = [homeDirectory = std::move(homeDirectory), productId = std::move(productId)] {
        return ProductInstallationInspector(homeDirectory).inspect(productId);
    };
    QCoro::Task<LocalProductInstallationStatus> inspection = runBlocking(&pool, std::move(work));
    co_return co_await std::move(inspection);
}

QCoro::Task<QString> downloadPackage(std::shared_ptr<ReleaseDownloader> downloader,
                                     ProductArtifact artifact, ReleaseDownloader::Progress progress,
                                     std::stop_token stopToken) {
    QCoro::Task<QString> download =
        downloader->download(std::move(artifact), std::move(progress), std::move(stopToken));
    co_return co_await std::move(download);
}

QCoro::Task<> verifyWith(std::shared_ptr<const PackageVerifier> verifier, QString package,
                         QString expectedInstallerId) {
    QCoro::Task<> verification =
        verifier->verify(std::move(package), std::move(expectedInstallerId));
    co_await std::move(verification);
}

QCoro::Task<> openWith(QString installerPath, QString package) {
    const SystemInstallerLauncher launcher(std::move(installerPath));
    QCoro::Task<> opening = launcher.open(std::move(package));
    co_await std::move(opening);
}

QCoro::Task<ManagerEnvironment::Receipts> readReceipts(QString homeDirectory,
                                                       std::shared_ptr<const CommandRunning> runner,
                                                       QString productId,
                                                       std::stop_token stopToken) {
    const ProductInstallerReceiptReader reader(std::move(homeDirectory), std::move(runner));
    QCoro::Task<ManagerEnvironment::Receipts> reading =
        reader.read(std::move(productId), std::move(stopToken));
    co_return co_await std::move(reading);
}

QCoro::Task<> writeFormats(QString homeDirectory, QString productId, std::set<QString> formats) {
    auto work = [homeDirectory = std::move(homeDirectory), productId = std::move(productId),
                 formats = std::move(formats)] {
        ProductFormatSelectionStore(homeDirectory).write(productId, formats);
    };
    QCoro::Task<> writing = runBlocking(QThreadPool::globalInstance(), std::move(work));
    co_await std::move(writing);
}

QCoro::Task<QString> accessToken(std::shared_ptr<AuthenticationService> authentication) {
    QCoro::Task<QString> token = authentication->accessToken();
    co_return co_await std::move(token);
}

// Linux has no pkgutil or spctl: their runs go to the stand-ins of the install tree, which find
// their trust settings from their own folder. A missing stand-in fails the run that needs it.
std::shared_ptr<const CommandRunning> toolRunner(const QString& toolDirectory) {
    return std::make_shared<const MappingCommandRunner>(
        std::make_shared<const ProcessCommandRunner>(),
        QHash<QString, QString>{
            {PackageVerifier::pkgutilPath.toString(), toolDirectory + QStringLiteral("/pkgutil")},
            {PackageVerifier::spctlPath.toString(), toolDirectory + QStringLiteral("/spctl")},
        });
}

} // namespace

ManagerSignIn::ManagerSignIn(ManagerConfiguration configuration_,
                             const std::shared_ptr<HTTPClient>& http,
                             std::shared_ptr<RefreshTokenStoring> tokenStore)
    : configuration(std::move(configuration_)),
      authentication(std::make_shared<AuthenticationService>(OAuthTokenClient(configuration, http),
                                                             std::move(tokenStore))),
      api(std::make_shared<ManagerAPIClient>(
          configuration.backendBaseURL(), http,
          [authentication = authentication] { return accessToken(authentication); })) {}

ManagerEnvironment ManagerEnvironment::live() {
    return live(ManagerRuntime::ofProcess());
}

ManagerEnvironment ManagerEnvironment::live(ManagerRuntime runtime) {
    ManagerSignIn signIn(ManagerConfiguration::fromRuntime(runtime.environment, runtime.bundleInfo),
                         runtime.http,
                         std::make_shared<KeychainRefreshTokenStore>(
                             QStringLiteral("de.varnelaudio.softwaremanager.oauth"),
                             QStringLiteral("auth0-refresh-token")));

    const QString homeDirectory = runtime.homeDirectory;
    auto downloader =
        std::make_shared<ReleaseDownloader>(homeDirectory, std::move(runtime.downloadTransport));
    const QString toolDirectory = applicationToolDirectory(runtime.applicationDirectory);
    auto packageVerifier = std::make_shared<const PackageVerifier>(toolRunner(toolDirectory));

    ReleaseManifestVerifier releaseVerifier(
        ReleaseKeyRing::fromRuntime(runtime.environment, runtime.bundleInfo));

    const QString installerPath = toolDirectory + QStringLiteral("/Installer");
    return ManagerEnvironment{
        .configuration = std::move(signIn.configuration),
        .authentication = std::move(signIn.authentication),
        .api = std::move(signIn.api),
        .releaseVerifier = std::move(releaseVerifier),
        .homeDirectory = homeDirectory,
        .inspect =
            [homeDirectory](QString productId) {
                return inspectProduct(homeDirectory, std::move(productId));
            },
        .download =
            [downloader](ProductArtifact artifact, ReleaseDownloader::Progress progress,
                         std::stop_token stopToken) {
                return downloadPackage(downloader, std::move(artifact), std::move(progress),
                                       std::move(stopToken));
            },
        .verifyPackage =
            [packageVerifier](QString package, QString expectedInstallerId) {
                return verifyWith(packageVerifier, std::move(package),
                                  std::move(expectedInstallerId));
            },
        .openInstaller =
            [installerPath](QString package) {
                return openWith(installerPath, std::move(package));
            },
        .runningApplications = [] { return RunningApplicationProvider::descriptors(); },
        .releaseChannel = ManagerReleaseChannel::stable,
        .installerReceipts =
            [homeDirectory, toolDirectory](QString productId, std::stop_token stopToken) {
                return readReceipts(homeDirectory, toolRunner(toolDirectory), std::move(productId),
                                    std::move(stopToken));
            },
        .rememberFormats =
            [homeDirectory](QString productId, std::set<QString> formats) {
                return writeFormats(homeDirectory, std::move(productId), std::move(formats));
            },
        .loadPendingInstall =
            [homeDirectory](QString productId) {
                return ProductInstallCheckpointStore(homeDirectory).read(productId);
            },
        .savePendingInstall =
            [homeDirectory](const ProductInstallCheckpoint& checkpoint) {
                ProductInstallCheckpointStore(homeDirectory).write(checkpoint);
            },
        .clearPendingInstall =
            [homeDirectory](QString productId, std::optional<QUuid> matching) {
                ProductInstallCheckpointStore(homeDirectory).remove(productId, matching);
            },
    };
}

} // namespace varnel
