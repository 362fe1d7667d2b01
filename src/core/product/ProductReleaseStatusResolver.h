#pragma once

#include "product/LocalProductInstallationStatus.h"
#include "release/ReleaseManifest.h"
#include "signin/ManagerAPIClient.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <stop_token>

namespace varnel {

// Fetches a product's release manifest, verifies it for this manager, system and architecture,
// and judges the release against the local status. Keeps nothing between calls.
class ProductReleaseStatusResolver {
public:
    // The manager version every manifest is checked against, whatever the bundle says.
    static constexpr QStringView managerVersion = u"1.0.0";

    ProductReleaseStatusResolver(ManagerAPIClient api, ReleaseManifestVerifier verifier)
        : api_(std::move(api)), verifier_(std::move(verifier)) {}

    // The assessment carries the status's product identifier; callers pass the same product.
    // The backend's, the transport's and the verifier's errors (ReleaseManifestError) pass
    // through unchanged, a stop request included. The resolver need not outlive the task.
    QCoro::Task<ProductReleaseAssessment> assess(QString productId,
                                                 LocalProductInstallationStatus localStatus,
                                                 QString channel,
                                                 std::stop_token stopToken = {}) const;

private:
    ManagerAPIClient api_;
    ReleaseManifestVerifier verifier_;
};

} // namespace varnel
