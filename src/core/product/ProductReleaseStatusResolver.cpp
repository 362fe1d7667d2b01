/*
 * Assesses a product's release by fetching its manifest for a channel, inside a free coroutine
 * that holds copies of the API client and the verifier. The manifest is then verified against the
 * fixed manager version, the running macOS version and the architecture. Only the verified
 * release's version is paired with the local status in the resulting assessment.
 */
#include "product/ProductReleaseStatusResolver.h"

#include "release/SystemArchitecture.h"

namespace varnel {

namespace {

// Verification errors leave judge unchanged; only the release version is kept from a verified
// release.
ProductReleaseAssessment judge(const ReleaseManifestVerifier& verifier, const QByteArray& manifest,
                               const QString& productId,
                               const LocalProductInstallationStatus& localStatus,
                               const QString& channel) {
    const VerifiedRelease release =
        verifier.verify(manifest, productId, channel, ProductReleaseStatusResolver::managerVersion,
                        SystemArchitecture::macOSVersion(), SystemArchitecture::current());
    return ProductReleaseAssessment(localStatus, release.version);
}

// A named coroutine taking copies, so that the resolver may go away while the fetch runs.
QCoro::Task<ProductReleaseAssessment> assessRelease(ManagerAPIClient api,
                                                    ReleaseManifestVerifier verifier,
                                                    QString productId,
                                                    LocalProductInstallationStatus localStatus,
                                                    QString channel, std::stop_token stopToken) {
    // The stop token reaches only the fetch; once the manifest has arrived, verification runs to
    // its end.
    const QByteArray manifest = co_await api.releaseManifest(productId, channel, stopToken);
    co_return judge(verifier, manifest, productId, localStatus, channel);
}

} // namespace

QCoro::Task<ProductReleaseAssessment>
ProductReleaseStatusResolver::assess(QString productId, LocalProductInstallationStatus localStatus,
                                     QString channel, std::stop_token stopToken) const {
    return assessRelease(api_, verifier_, std::move(productId), std::move(localStatus),
                         std::move(channel), std::move(stopToken));
}

} // namespace varnel
