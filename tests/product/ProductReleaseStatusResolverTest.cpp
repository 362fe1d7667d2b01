/*
 * Checks that the resolver fetches the signed release manifest for a channel from an HTTPS test
 * server, verifies it, and compares its version with the locally installed one to choose a
 * disposition. The fixture owns a test certificate authority and a server built on it. Every
 * assessment makes a new resolver on them and runs its coroutine to the end with runSync. The
 * second test expects verification refusals and HTTP failures to reach the caller unchanged, each
 * as its own error type.
 */
#include "product/ProductReleaseStatusResolver.h"

#include "http/NetworkAccessHTTPClient.h"

#include "HTTPSTestServer.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TestReleaseSigning.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

namespace varnel {
// Lets gtest print a mismatching assessment as its JSON text.
void PrintTo(const ProductReleaseAssessment& assessment, std::ostream* out) {
    *out << assessment.toJSON().dump();
}
} // namespace varnel

namespace {

using namespace varnel;
using test::HTTPSTestServer;
using test::runSync;
using test::TestCertificateAuthority;
using test::TestResponse;
using State = LocalProductInstallationState;
using Disposition = LocalProductReleaseDisposition;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// Token source handed to the API client; it completes at once with an empty string.
QCoro::Task<QString> noToken() {
    co_return QString();
}

// Every field but the version is the same in each status, so the rows below differ only in the
// installed version, which is given both overall and for the "vst3" entry.
LocalProductInstallationStatus installedAt(const char* version) {
    const QString text = QString::fromUtf8(version);
    return LocalProductInstallationStatus(
        product, State::installed, {QStringLiteral("vst3"), QStringLiteral("third-party-notices")},
        {QStringLiteral("audio-unit"), QStringLiteral("standalone")},
        {{QStringLiteral("vst3"), text}}, {}, text, true, std::nullopt);
}

class ProductReleaseStatusResolverTest : public ::testing::Test {
protected:
    // Each call makes a fresh resolver. Its client reaches the server's "/api" base through a
    // configuration taken from the fixture's authority, and its verifier holds the test-only key
    // ring that the served manifests pass.
    ProductReleaseStatusResolver resolver() const {
        return ProductReleaseStatusResolver(
            ManagerAPIClient(
                server.url(QStringLiteral("/api")),
                std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration()),
                &noToken),
            ReleaseManifestVerifier(test::testOnlyReleaseKeyRing()));
    }
    // Serving the same channel again replaces the earlier route. The refusal loop relies on this,
    // since each of its rows serves its own manifest and expects its own error.
    void serve(const char* channel, const nlohmann::json& signedPart) {
        server.route("GET",
                     std::string("/api/v1/releases/de.varnelaudio.varnelsynthesizer/") + channel,
                     TestResponse::json(200, test::signedManifest(signedPart).toStdString()));
    }

    // Declared before the server, so it is constructed first and the server can be built from it.
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
};

TEST_F(ProductReleaseStatusResolverTest, JudgesTheVerifiedReleaseAgainstTheLocalStatus) {
    serve("stable", test::typicalSignedRelease()); // version 1.4.2
    // 1.10.0 must come out newer than 1.4.2, so versions are compared by their numbered parts. As
    // text, "1.10.0" would sort before "1.4.2".
    const struct {
        LocalProductInstallationStatus status;
        Disposition disposition;
    } cases[] = {
        {installedAt("1.2.0"), Disposition::update},
        {installedAt("1.4.2"), Disposition::current},
        {installedAt("1.10.0"), Disposition::newerInstalled},
    };
    for (const auto& c : cases) {
        const ProductReleaseAssessment assessment =
            runSync(resolver().assess(product, c.status, QStringLiteral("stable")));
        EXPECT_EQ(assessment.disposition, c.disposition);
        EXPECT_EQ(assessment.availableVersion, QStringLiteral("1.4.2"));
        EXPECT_EQ(assessment.installedVersion, c.status.installedVersion);
        EXPECT_EQ(assessment.productId, product);
    }

    // A beta manifest is asked for on its own path and checked for its own channel.
    nlohmann::json beta = test::typicalSignedRelease();
    // With both fields changed, the manifest is valid only on the beta path; the stable route
    // keeps serving what it served before.
    beta["channel"] = "beta";
    beta["version"] = "2.0.0";
    serve("beta", beta);
    EXPECT_EQ(runSync(resolver().assess(product, installedAt("1.2.0"), QStringLiteral("beta")))
                  .availableVersion,
              QStringLiteral("2.0.0"));
}

TEST_F(ProductReleaseStatusResolverTest, FailuresOfFetchAndVerificationPassThrough) {
    using Code = ReleaseManifestErrorCode;
    // Copies the typical signed release and applies one change, so each row differs from a valid
    // manifest in a single field.
    const auto with = [](std::function<void(nlohmann::json&)> change) {
        nlohmann::json signedPart = test::typicalSignedRelease();
        change(signedPart);
        return signedPart;
    };
    const struct {
        const char* name;
        nlohmann::json signedPart;
        Code error;
    } refusals[] = {
        // The manager version is the fixed 1.0.0, whatever the application bundle says.
        {"needs a newer manager",
         with([](nlohmann::json& s) { s["minimum_manager_version"] = "1.0.1"; }),
         Code::incompatibleManager},
        {"needs a newer system",
         with([](nlohmann::json& s) { s["platform"]["minimum_version"] = "99.0"; }),
         Code::incompatibleSystem},
        {"another architecture",
         with([](nlohmann::json& s) { s["platform"]["architectures"] = {"arm64"}; }),
         Code::incompatibleSystem},
        {"another product",
         with([](nlohmann::json& s) { s["product_id"] = "de.varnelaudio.other"; }),
         Code::wrongProduct},
        {"another channel", with([](nlohmann::json& s) { s["channel"] = "beta"; }),
         Code::wrongChannel},
    };
    for (const auto& refusal : refusals) {
        serve("stable", refusal.signedPart);
        EXPECT_EQ(test::runSyncFailure<ReleaseManifestError>(
                      resolver().assess(product, installedAt("1.2.0"), QStringLiteral("stable"))),
                  ReleaseManifestError(refusal.error))
            << refusal.name;
    }

    // A 404 carrying a JSON error code is expected to come back as a server error holding both the
    // status and the code, not as a manifest error.
    server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                 TestResponse::json(404, R"({"error": {"code": "release_not_found"}})"));
    EXPECT_EQ(test::runSyncFailure<ManagerAPIError>(
                  resolver().assess(product, installedAt("1.2.0"), QStringLiteral("stable"))),
              ManagerAPIError(ManagerAPIErrorCode::server,
                              ManagerAPIServerStatus{404, QStringLiteral("release_not_found")}));
}

} // namespace
