#include "DemoService.h"

#include "common/ApplicationBundle.h"
#include "common/Base64URL.h"
#include "common/RawURL.h"
#include "release/CurlFileDownloadTransport.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseKeyRing.h"
#include "release/ReleaseManifest.h"
#include "release/SoftwareUpdater.h"
#include "signin/ManagerAPIClient.h"
#include "signin/ManagerConfiguration.h"
#include "signin/NetworkAccessHTTPClient.h"
#include "signin/OAuthTokenClient.h"
#include "signin/PKCE.h"

#include "ErrorOf.h"
#include "ErrorPrinters.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <vector>

using namespace varnel;
using varnel::demo::DemoService;
using varnel::test::errorOf;
using varnel::test::runSync;
using varnel::test::TemporaryHome;

namespace {

QByteArray patternBytes(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

const QByteArray firstPackage = patternBytes(300000, 1);
const QByteArray secondPackage = patternBytes(200000, 2);

// The browser's part of a sign-in: it opens the authorize URL and is sent on to the callback.
QCoro::Task<HTTPResponse> openInBrowser(std::shared_ptr<HTTPClient> http, QUrl url) {
    HTTPResult result = co_await http->data(HTTPRequest(std::move(url), 65536), {});
    co_return result.response;
}

QCoro::Task<HTTPResult> fetch(std::shared_ptr<HTTPClient> http, HTTPRequest request) {
    co_return co_await http->data(std::move(request), {});
}

QCoro::Task<QString> fixedToken(QString token) {
    co_return token;
}

// The demo service with two releases, the property list it wrote from the shipped one, and the
// manager's real clients set up from that property list, trusting only the demo's authority.
class DemoServiceTest : public ::testing::Test {
protected:
    DemoServiceTest()
        : service_({{QStringLiteral("1.0.0"),
                     home_.writeFile(QStringLiteral("packages/a.pkg"), firstPackage)},
                    {QStringLiteral("1.1.0"),
                     home_.writeFile(QStringLiteral("packages/b.pkg"), secondPackage)}},
                   shippedPropertyList()) {
        tls_ = QSslConfiguration::defaultConfiguration();
        tls_.setCaCertificates({QSslCertificate(
            QByteArray::fromStdString(service_.certificateAuthority().certificatePEM()))});
        const QString written = home_.filePath(QStringLiteral("Info.plist"));
        demo::writePropertyList(service_, written);
        info_ = loadBundleInfo(written);
        http_ = std::make_shared<NetworkAccessHTTPClient>(tls_);
    }

    // The shipped property list, as the build tree holds it.
    static BundleInfo shippedPropertyList() {
        return loadBundleInfo(applicationPropertyListPath(qEnvironmentVariable("VARNEL_BUILD_DIR") +
                                                          QStringLiteral("/bin")));
    }

    ManagerConfiguration configuration() const {
        return ManagerConfiguration::fromRuntime(QProcessEnvironment(), info_);
    }
    OAuthTokenClient tokenClient() const { return OAuthTokenClient(configuration(), http_); }
    ManagerAPIClient backend(const QString& accessToken) const {
        return ManagerAPIClient(configuration().backendBaseURL(), http_,
                                [accessToken] { return fixedToken(accessToken); });
    }

    // A whole sign-in: authorize, callback, code exchange.
    OAuthTokens signIn() const {
        const OAuthLoginTransaction transaction(configuration());
        const HTTPResponse answer = runSync(openInBrowser(http_, transaction.authorizationURL()));
        EXPECT_EQ(answer.statusCode, 302);
        const OAuthTokenClient client = tokenClient();
        const QString code =
            client.code(QString::fromUtf8(answer.header("Location")), transaction.state());
        return runSync(client.exchange(code, transaction.codeVerifier()));
    }

    VerifiedRelease fetchVerifiedRelease() const {
        const QByteArray manifest = runSync(backend(QString()).releaseManifest(
            QString::fromLatin1(DemoService::productId), QStringLiteral("stable")));
        const ReleaseManifestVerifier verifier(
            ReleaseKeyRing::fromRuntime(QProcessEnvironment(), info_));
        return verifier.verify(manifest, QString::fromLatin1(DemoService::productId),
                               QStringLiteral("stable"), QStringLiteral("1.0.0"),
                               QStringLiteral("14.0"), QStringLiteral("x86_64"));
    }

    TemporaryHome home_;
    DemoService service_;
    QSslConfiguration tls_;
    BundleInfo info_;
    std::shared_ptr<HTTPClient> http_;
};

TEST_F(DemoServiceTest, WrittenPropertyListConfiguresTheManagerForTheService) {
    const ManagerConfiguration configuration = this->configuration();
    EXPECT_EQ(configuration.issuer(), QUrl(service_.origin()));
    EXPECT_EQ(configuration.backendBaseURL(), QUrl(service_.origin()));
    EXPECT_EQ(configuration.clientID(), QString::fromLatin1(DemoService::clientId));
    EXPECT_EQ(configuration.callbackScheme(), QStringLiteral("de.varnelaudio.softwaremanager"));
    // The shipped keys stay.
    EXPECT_EQ(*info_.at(QStringLiteral("CFBundleShortVersionString")).string(),
              QStringLiteral("1.0.0"));
}

TEST_F(DemoServiceTest, UpdateFeedOffersNothingNewerThanTheShippedManager) {
    const std::optional<SoftwareUpdateSettings> settings =
        SoftwareUpdateSettings::fromBundleInfo(info_);
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->feedURL.toString().startsWith(service_.origin() + QStringLiteral("/")));
    const SoftwareUpdateOffer offer =
        runSync(SoftwareUpdater(*settings, http_, QStringLiteral("1.0.0")).check());
    EXPECT_EQ(offer.version, QStringLiteral("1.0.0"));
    EXPECT_FALSE(offer.isNewer);
}

TEST(DemoServiceStartTest, RefusesAShippedPropertyListWithoutManagerVersion) {
    const TemporaryHome home;
    const QString package = home.writeFile(QStringLiteral("a.pkg"), firstPackage);
    EXPECT_THROW(DemoService({{QStringLiteral("1.0.0"), package}}, BundleInfo{}),
                 std::runtime_error);
    EXPECT_THROW(
        DemoService({{QStringLiteral("1.0"), package}},
                    {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")}}),
        std::runtime_error);
}

TEST_F(DemoServiceTest, SignInRefreshRotationAndLibrary) {
    const OAuthTokens tokens = signIn();
    ASSERT_TRUE(tokens.refreshToken.has_value());
    EXPECT_EQ(runSync(backend(tokens.accessToken).library()),
              (QList<LibraryProduct>{{QString::fromLatin1(DemoService::productId), 1}}));

    // Each refresh gives a new refresh token and retires the one it used.
    const OAuthTokenClient client = tokenClient();
    const OAuthTokens rotated = runSync(client.refresh(*tokens.refreshToken));
    ASSERT_TRUE(rotated.refreshToken.has_value());
    EXPECT_NE(*rotated.refreshToken, *tokens.refreshToken);
    EXPECT_NE(rotated.accessToken, tokens.accessToken);
    EXPECT_EQ(runSync(backend(rotated.accessToken).library()).size(), 1);

    // A retired refresh token used again is a final refusal, and ends the whole sign-in: the
    // rotated tokens stop working too.
    const OAuthError refused(OAuthErrorCode::refreshTokenRejected);
    EXPECT_EQ(errorOf<OAuthError>([&] { runSync(client.refresh(*tokens.refreshToken)); }), refused);
    EXPECT_EQ(errorOf<OAuthError>([&] { runSync(client.refresh(*rotated.refreshToken)); }),
              refused);
    EXPECT_EQ(
        errorOf<ManagerAPIError>([&] { runSync(backend(rotated.accessToken).library()); }),
        ManagerAPIError(ManagerAPIErrorCode::server,
                        ManagerAPIServerStatus{401, QStringLiteral("authentication_required")}));
}

TEST_F(DemoServiceTest, RefusalsReachTheTokenClientAsItExpectsThem) {
    const OAuthTokenClient client = tokenClient();
    const OAuthLoginTransaction transaction(configuration());
    const HTTPResponse answer = runSync(openInBrowser(http_, transaction.authorizationURL()));
    const QString code =
        client.code(QString::fromUtf8(answer.header("Location")), transaction.state());

    // Another verifier than the one whose challenge was sent: not the code's owner.
    const QString otherVerifier = PKCEPair().verifier();
    EXPECT_EQ(errorOf<OAuthError>([&] { runSync(client.exchange(code, otherVerifier)); }),
              OAuthError(OAuthErrorCode::tokenRequestFailed, 400));
    // A code redeems once; a second exchange is refused and withdraws what the first gave.
    const OAuthTokens tokens = runSync(client.exchange(code, transaction.codeVerifier()));
    EXPECT_EQ(
        errorOf<OAuthError>([&] { runSync(client.exchange(code, transaction.codeVerifier())); }),
        OAuthError(OAuthErrorCode::tokenRequestFailed, 400));
    EXPECT_EQ(errorOf<OAuthError>([&] { runSync(client.refresh(*tokens.refreshToken)); }),
              OAuthError(OAuthErrorCode::refreshTokenRejected));
    // A refresh token the service never issued.
    EXPECT_EQ(errorOf<OAuthError>(
                  [&] { runSync(client.refresh(Base64URL::encode(patternBytes(32, 3)))); }),
              OAuthError(OAuthErrorCode::refreshTokenRejected));
    // No bearer token the service knows.
    EXPECT_EQ(
        errorOf<ManagerAPIError>(
            [&] { runSync(backend(QStringLiteral("not-a-token-of-the-service")).library()); }),
        ManagerAPIError(ManagerAPIErrorCode::server,
                        ManagerAPIServerStatus{401, QStringLiteral("authentication_required")}));
}

TEST_F(DemoServiceTest, TokenEndpointTakesItsParametersFromTheBodyOnly) {
    const QString refreshToken = *signIn().refreshToken;
    const auto post = [&](const QString& query, const QByteArray& body) {
        HTTPRequest request(QUrl(service_.origin() + QStringLiteral("/oauth/token") + query),
                            65536);
        request.method = "POST";
        request.headers.append(HTTPHeader("Content-Type", "application/x-www-form-urlencoded"));
        request.body = body;
        return runSync(fetch(http_, request));
    };
    const QByteArray form =
        "client_id=varnel-demo-manager&refresh_token=" + refreshToken.toLatin1();
    const HTTPResult mixed = post(QStringLiteral("?grant_type=refresh_token"), form);
    EXPECT_EQ(mixed.response.statusCode, 400);
    EXPECT_EQ(mixed.body, QByteArray(R"({"error":"invalid_request"})"));
    // The refusal left the token as it was: sent in the body, it is redeemed.
    EXPECT_EQ(post(QString(), form + "&grant_type=refresh_token").response.statusCode, 200);
}

TEST_F(DemoServiceTest, AuthorizeSendsNoBrowserToAnUnknownCallback) {
    const RawURL origin = *RawURL::parse(service_.origin());
    const ManagerConfiguration other(origin, QString::fromLatin1(DemoService::clientId),
                                     QString::fromLatin1(DemoService::audience), origin,
                                     QStringLiteral("com.example.other"));
    const HTTPResponse answer =
        runSync(openInBrowser(http_, OAuthLoginTransaction(other).authorizationURL()));
    EXPECT_EQ(answer.statusCode, 400);
    EXPECT_TRUE(answer.header("Location").isEmpty());
}

TEST_F(DemoServiceTest, PublishedReleasesVerifyWithTheWrittenKeyRing) {
    const VerifiedRelease first = fetchVerifiedRelease();
    EXPECT_EQ(first.version, QStringLiteral("1.0.0"));
    const ProductArtifact& artifact = first.primaryArtifact();
    EXPECT_EQ(artifact.sizeBytes, firstPackage.size());
    EXPECT_EQ(artifact.sha256,
              QString::fromLatin1(
                  QCryptographicHash::hash(firstPackage, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(artifact.installerId, QString::fromLatin1(DemoService::installerId));

    EXPECT_EQ(service_.publishNextRelease(), QStringLiteral("1.1.0"));
    const VerifiedRelease second = fetchVerifiedRelease();
    EXPECT_EQ(second.version, QStringLiteral("1.1.0"));
    EXPECT_GT(second.build, first.build);
    EXPECT_EQ(second.primaryArtifact().sizeBytes, secondPackage.size());
    // Nothing newer is left; the latest stays published.
    EXPECT_EQ(service_.publishNextRelease(), std::nullopt);
    EXPECT_EQ(fetchVerifiedRelease().version, QStringLiteral("1.1.0"));
}

TEST_F(DemoServiceTest, PackageHostAnswersRanges) {
    const ProductArtifact artifact = fetchVerifiedRelease().primaryArtifact();
    HTTPRequest request(artifact.url, firstPackage.size());
    request.headers.append(HTTPHeader("Range", "bytes=1000-"));
    const HTTPResult answer = runSync(fetch(http_, request));
    EXPECT_EQ(answer.response.statusCode, 206);
    EXPECT_EQ(answer.response.header("Content-Range"), QByteArray("bytes 1000-299999/300000"));
    EXPECT_EQ(answer.body, firstPackage.mid(1000));

    // The downloader continues a partial file from where it ends: every report counts the
    // 1000 bytes it had, which a whole-file answer would not.
    home_.writeFile(ReleaseDownloader::cacheFolders.join(u'/') + QStringLiteral("/") +
                        artifact.artifactId + QStringLiteral(".pkg.partial"),
                    firstPackage.left(1000));
    ReleaseDownloader downloader(home_.path(), std::make_shared<CurlFileDownloadTransport>(tls_));
    std::vector<std::int64_t> received;
    const QString path =
        runSync(downloader.download(artifact, [&](const ReleaseDownloadProgress& progress) {
            received.push_back(progress.receivedBytes());
        }));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), firstPackage);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), 1000);
    EXPECT_GE(*std::min_element(received.begin(), received.end()), 1000);
}

// The program's view of the certificate folder, as the run command makes it: the program's own
// HTTP client and download transport with the default TLS configuration trust the demo only
// through it.
TEST_F(DemoServiceTest, ProgramTrustsTheServiceOnlyThroughItsViewOfTheCertificateFolder) {
    const QString folder = home_.makeDirectory(QStringLiteral("certificates"));
    demo::addToTrustFolder(service_.certificateAuthority(), folder);
    const QString url = service_.origin() + QStringLiteral("/update/feed");
    const auto run = [](const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(-1)) << program.toStdString();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };
    // Without it, the TLS connection fails (3, not a sanitizer's 1).
    EXPECT_EQ(run(QStringLiteral(VARNEL_TRUST_PROBE_PATH), {url}), 3);
    EXPECT_EQ(run(QStringLiteral("bwrap"),
                  {QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"),
                   QStringLiteral("--bind"), folder, QStringLiteral("/etc/ssl/certs"),
                   QStringLiteral("--"), QStringLiteral(VARNEL_TRUST_PROBE_PATH), url}),
              0);
}

TEST(DemoTrustFolderTest, AddsTheAuthorityUnderItsHashWithoutReplacingAnEntry) {
    const TemporaryHome folder;
    const demo::CertificateAuthority first("Varnel Demo Certificate Authority");
    const demo::CertificateAuthority second("Varnel Demo Certificate Authority");
    demo::addToTrustFolder(first, folder.path());
    demo::addToTrustFolder(second, folder.path());
    // Both authorities share the subject name and so its hash; the second takes the next slot,
    // and the certificate file is the latest.
    const QString hash = QString::fromStdString(second.subjectHash());
    for (const QString& slot : {hash + QStringLiteral(".0"), hash + QStringLiteral(".1")}) {
        EXPECT_EQ(QFile::symLinkTarget(folder.filePath(slot)),
                  folder.filePath(QStringLiteral("varnel-demo-ca.pem")));
    }
    EXPECT_EQ(folder.readFile(QStringLiteral("varnel-demo-ca.pem")).toStdString(),
              second.certificatePEM());
}

} // namespace
