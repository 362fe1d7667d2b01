#include "ProductInstallServicesBinding.h"

#include "ManagerErrorMessages.h"
#include "product/ProductReleaseStatusResolver.h"
#include "product/ProductRemovalHostPreflight.h"
#include "product/ProductUninstallPlanner.h"
#include "release/SystemArchitecture.h"

namespace varnel {

namespace {

// The release callable of one product: fetch, then verify for this manager, system and
// architecture. Takes copies, so that the model may go away while it runs.
QCoro::Task<VerifiedRelease> fetchVerifiedRelease(std::shared_ptr<ManagerAPIClient> api,
                                                  ReleaseManifestVerifier verifier,
                                                  QString productId, QString channel,
                                                  std::stop_token stop) {
    QCoro::Task<QByteArray> fetching = api->releaseManifest(productId, channel, std::move(stop));
    const QByteArray manifest = co_await std::move(fetching);
    co_return verifier.verify(manifest, productId, channel,
                              ProductReleaseStatusResolver::managerVersion,
                              SystemArchitecture::macOSVersion(), SystemArchitecture::current());
}

// The install callable of one product: nothing is opened while an audio host of the product runs.
QCoro::Task<> openInstallerUnlessHostsRun(ManagerEnvironment environment, QString productId,
                                          QString package) {
    const std::vector<BlockingHostProcess> blockers =
        ProductRemovalHostPreflight().blockers(productId, environment.runningApplications());
    if (!blockers.empty()) {
        throw InstallHostError(InstallHostErrorCode::running, hostDisplayNames(blockers));
    }
    QCoro::Task<> opening = environment.openInstaller(package);
    co_await std::move(opening);
}

} // namespace

ProductInstallServices
bindProductInstallServices(const ManagerEnvironment& env, const QString& productId,
                           decltype(ProductInstallServices::statusChanged) statusChanged) {
    const QString channel = toString(env.releaseChannel);
    ProductInstallServices services;
    services.release = [api = env.api, verifier = env.releaseVerifier, productId,
                        channel](std::stop_token stop) {
        return fetchVerifiedRelease(api, verifier, productId, channel, std::move(stop));
    };
    services.inspect = [inspect = env.inspect, productId] { return inspect(productId); };
    services.download = env.download;
    services.verify = env.verifyPackage;
    services.openInstaller = [env, productId](QString package) {
        return openInstallerUnlessHostsRun(env, productId, std::move(package));
    };
    services.installerReceipts = [receipts = env.installerReceipts,
                                  productId](std::stop_token stop) {
        return receipts(productId, std::move(stop));
    };
    services.rememberFormats = env.rememberFormats;
    // Checkpoints are written only for the product this build manages. Another listed product
    // can have none, and asking the store about it is an error that would block its controller
    // and, through the actions lock, the whole session.
    services.loadPending = [load = env.loadPendingInstall, productId] {
        return productId == ProductUninstallPlanner::supportedProductId
                   ? load(productId)
                   : std::optional<ProductInstallCheckpoint>();
    };
    services.savePending = env.savePendingInstall;
    services.clearPending = [clear = env.clearPendingInstall, productId](
                                std::optional<QUuid> identifier) { clear(productId, identifier); };
    services.statusChanged = std::move(statusChanged);
    return services;
}

} // namespace varnel
