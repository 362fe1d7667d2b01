#include "DemoService.h"

#include "common/ApplicationBundle.h"
#include "common/Base64URL.h"
#include "common/RawURL.h"
#include "http/NetworkAccessHTTPClient.h"
#include "release/CurlFileDownloadTransport.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseKeyRing.h"
#include "release/ReleaseManifest.h"
#include "release/SoftwareUpdater.h"
#include "signin/ManagerAPIClient.h"
#include "signin/ManagerConfiguration.h"
#include "signin/OAuthTokenClient.h"
#include "signin/PKCE.h"

#include "ErrorOf.h"
#include "FaultInjection.h"
#include "QtPrinting.h"
#include "ReleaseErrorPrinters.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

using namespace varnel;
using testing::HasSubstr;
using varnel::demo::DemoService;
using varnel::demo::DemoStateError;
using varnel::test::errorOf;
using varnel::test::Fault;
using varnel::test::FaultAction;
using varnel::test::InjectedFault;
using varnel::test::permissionsOf;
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

// The demo service with two releases over a state folder in the test's home, the property list
// it wrote from the shipped one, and the manager's real clients set up from that property list,
// trusting only the demo's authority.
class DemoServiceTest : public ::testing::Test {
protected:
    DemoServiceTest() { start(); }

    void start() {
        service_.emplace(stateFolder(), releases(), shippedPropertyList());
        tls_ = QSslConfiguration::defaultConfiguration();
        tls_.setCaCertificates({QSslCertificate(
            QByteArray::fromStdString(service_->certificateAuthority().certificatePEM()))});
        const QString written = home_.filePath(QStringLiteral("Info.plist"));
        demo::writePropertyList(*service_, written);
        info_ = loadBundleInfo(written);
        http_ = std::make_shared<NetworkAccessHTTPClient>(tls_);
    }

    // The service ends and starts again over what it kept, as the demo does from run to run.
    void restart() {
        service_.reset();
        start();
    }

    QString stateFolder() const { return home_.filePath(QStringLiteral("service")); }

    std::vector<demo::DemoRelease> releases() const {
        return {{QStringLiteral("1.0.0"),
                 home_.writeFile(QStringLiteral("packages/a.pkg"), firstPackage)},
                {QStringLiteral("1.1.0"),
                 home_.writeFile(QStringLiteral("packages/b.pkg"), secondPackage)}};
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

    OAuthTokens refresh(const QString& refreshToken) const {
        return runSync(tokenClient().refresh(refreshToken));
    }

    TemporaryHome home_;
    std::optional<DemoService> service_;
    QSslConfiguration tls_;
    BundleInfo info_;
    std::shared_ptr<HTTPClient> http_;
};

TEST_F(DemoServiceTest, WrittenPropertyListConfiguresTheManagerForTheService) {
    const ManagerConfiguration configuration = this->configuration();
    EXPECT_EQ(configuration.issuer(), QUrl(service_->origin()));
    EXPECT_EQ(configuration.backendBaseURL(), QUrl(service_->origin()));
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
    EXPECT_TRUE(settings->feedURL.toString().startsWith(service_->origin() + QStringLiteral("/")));
    const SoftwareUpdateOffer offer =
        runSync(SoftwareUpdater(*settings, http_, QStringLiteral("1.0.0")).check());
    EXPECT_EQ(offer.version, QStringLiteral("1.0.0"));
    EXPECT_FALSE(offer.isNewer);
}

TEST(DemoServiceStartTest, RefusesAShippedPropertyListWithoutManagerVersion) {
    const TemporaryHome home;
    const QString package = home.writeFile(QStringLiteral("a.pkg"), firstPackage);
    const QString state = home.filePath(QStringLiteral("service"));
    EXPECT_THROW(DemoService(state, {{QStringLiteral("1.0.0"), package}}, BundleInfo{}),
                 std::runtime_error);
    EXPECT_THROW(
        DemoService(state, {{QStringLiteral("1.0"), package}},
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
        HTTPRequest request(QUrl(service_->origin() + QStringLiteral("/oauth/token") + query),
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
    const RawURL origin = *RawURL::parse(service_->origin());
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

    EXPECT_EQ(service_->publishNextRelease(), QStringLiteral("1.1.0"));
    const VerifiedRelease second = fetchVerifiedRelease();
    EXPECT_EQ(second.version, QStringLiteral("1.1.0"));
    EXPECT_GT(second.build, first.build);
    EXPECT_EQ(second.primaryArtifact().sizeBytes, secondPackage.size());
    // Nothing newer is left; the latest stays published.
    EXPECT_EQ(service_->publishNextRelease(), std::nullopt);
    EXPECT_EQ(fetchVerifiedRelease().version, QStringLiteral("1.1.0"));
}

// Ended and started again over its state folder, the service is the same service to its
// clients: the same authority and keys, the sign-ins with what their tokens went through, and
// the releases as they were published (now at this start's origin).
TEST_F(DemoServiceTest, StartedAgainOverItsStateItIsTheSameServiceToItsClients) {
    const OAuthTokens first = signIn();
    const OAuthTokens rotated = refresh(*first.refreshToken);
    ASSERT_EQ(service_->publishNextRelease(), QStringLiteral("1.1.0"));
    const VerifiedRelease published = fetchVerifiedRelease();
    const std::string authority = service_->certificateAuthority().certificatePEM();
    const BundleInfo before = info_;

    restart();
    EXPECT_EQ(service_->certificateAuthority().certificatePEM(), authority);
    for (const char* key : {"VarnelReleasePublicKeys", "VarnelUpdatePublicKey"}) {
        EXPECT_EQ(info_.at(QString::fromLatin1(key)), before.at(QString::fromLatin1(key))) << key;
    }
    VerifiedRelease release = fetchVerifiedRelease();
    EXPECT_TRUE(release.primaryArtifact().url.toString().startsWith(service_->origin()));
    release.artifacts.front().url = published.primaryArtifact().url;
    EXPECT_EQ(release, published);

    // The access token still opens the library, and the refresh token is honoured.
    EXPECT_EQ(runSync(backend(rotated.accessToken).library()).size(), 1);
    const OAuthTokens again = refresh(*rotated.refreshToken);
    // The first refresh token is still known as retired: used again, it ends the sign-in.
    const OAuthError refused(OAuthErrorCode::refreshTokenRejected);
    EXPECT_EQ(errorOf<OAuthError>([&] { refresh(*first.refreshToken); }), refused);
    EXPECT_EQ(errorOf<OAuthError>([&] { refresh(*again.refreshToken); }), refused);
}

// What is kept is for the service alone: no token a client could use, readable by the user
// only; a kept folder and file that others could read (copied, or made by hand) are narrowed
// again at the next start.
TEST_F(DemoServiceTest, KeptStateHoldsNoTokenAndOnlyTheUserReadsIt) {
    const OAuthTokens first = signIn();
    const OAuthTokens rotated = refresh(*first.refreshToken);
    const QString statePath = home_.filePath(QStringLiteral("service/state.json"));
    const QByteArray kept = home_.readFile(QStringLiteral("service/state.json"));
    for (const QString& token :
         {first.accessToken, *first.refreshToken, rotated.accessToken, *rotated.refreshToken}) {
        EXPECT_FALSE(kept.contains(token.toLatin1())) << token.toStdString();
    }
    EXPECT_EQ(permissionsOf(stateFolder()), 0700u);
    EXPECT_EQ(permissionsOf(statePath), 0600u);

    const std::string authority = service_->certificateAuthority().certificatePEM();
    service_.reset();
    ASSERT_EQ(::chmod(QFile::encodeName(stateFolder()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(statePath).constData(), 0644), 0);
    start();
    EXPECT_EQ(permissionsOf(stateFolder()), 0700u);
    EXPECT_EQ(permissionsOf(statePath), 0600u);
    EXPECT_EQ(service_->certificateAuthority().certificatePEM(), authority);
    EXPECT_EQ(home_.readFile(QStringLiteral("service/state.json")), kept);
}

// A kept state the service cannot use stops the start with a message that names the file and
// what is wrong with it, and the file stays as it was.
TEST_F(DemoServiceTest, AKeptStateThatCannotBeUsedIsRefusedAndLeftAsItIs) {
    signIn();
    ASSERT_EQ(service_->publishNextRelease(), QStringLiteral("1.1.0"));
    service_.reset();
    const QString path = home_.filePath(QStringLiteral("service/state.json"));
    const QByteArray kept = home_.readFile(QStringLiteral("service/state.json"));
    const auto edited = [&](const std::function<void(QJsonObject&)>& change) {
        QJsonObject document = QJsonDocument::fromJson(kept).object();
        change(document);
        return QJsonDocument(document).toJson(QJsonDocument::Compact);
    };
    const struct {
        const char* name;
        QByteArray state;
        const char* reason;
    } cases[] = {
        {"cut short", kept.left(kept.size() / 2), "not a whole JSON document"},
        {"empty", QByteArray(), "1 byte to 16 MiB"},
        {"another schema", edited([](QJsonObject& document) {
             document[QStringLiteral("schema")] = QStringLiteral("varnel-demo-service-state/v0");
         }),
         "\"schema\""},
        {"the authority with another key", edited([](QJsonObject& document) {
             QJsonObject authority = document[QStringLiteral("certificate_authority")].toObject();
             authority[QStringLiteral("key")] = document[QStringLiteral("release_key")];
             document[QStringLiteral("certificate_authority")] = authority;
         }),
         "the key is not the certificate's"},
        {"refresh tokens of another kind", edited([](QJsonObject& document) {
             document[QStringLiteral("refresh_tokens")] = QJsonArray();
         }),
         "\"refresh_tokens\" is missing or not an object"},
        {"a release that is not offered", edited([](QJsonObject& document) {
             QJsonArray published = document[QStringLiteral("published")].toArray();
             QJsonObject second = published[1].toObject();
             second[QStringLiteral("version")] = QStringLiteral("1.2.0");
             published[1] = second;
             document[QStringLiteral("published")] = published;
         }),
         "it published 1.2.0 where 1.1.0 is offered now"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        home_.writeFile(QStringLiteral("service/state.json"), row.state);
        const std::optional<DemoStateError> error = errorOf<DemoStateError>(
            [&] { DemoService(stateFolder(), releases(), shippedPropertyList()); });
        ASSERT_TRUE(error.has_value());
        EXPECT_THAT(error->what(), HasSubstr(path.toStdString()));
        EXPECT_THAT(error->what(), HasSubstr(row.reason));
        EXPECT_EQ(home_.readFile(QStringLiteral("service/state.json")), row.state);
    }
    // A link in the file's place is not followed, even to a state the service could use.
    const QString elsewhere = home_.writeFile(QStringLiteral("elsewhere.json"), kept);
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(elsewhere, path));
    const std::optional<DemoStateError> linked = errorOf<DemoStateError>(
        [&] { DemoService(stateFolder(), releases(), shippedPropertyList()); });
    ASSERT_TRUE(linked.has_value());
    EXPECT_THAT(linked->what(), HasSubstr("not a plain one of this user's own"));
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    EXPECT_EQ(home_.readFile(QStringLiteral("elsewhere.json")), kept);
    QFile::remove(path);

    // The file as it was kept starts the service.
    home_.writeFile(QStringLiteral("service/state.json"), kept);
    start();
    EXPECT_EQ(service_->publishedVersion(), QStringLiteral("1.1.0"));
}

// A state file that cannot be written changes nothing: the token endpoint answers a server
// error, and the refresh token stays as it was. A write that stopped half way, its temporary
// file left behind as a killed service leaves it, leaves the state before it, which the next
// start reads.
TEST_F(DemoServiceTest, AFailedWriteChangesNothingAndTheNextStartReadsTheStateBeforeIt) {
    const OAuthTokens tokens = signIn();
    {
        const InjectedFault rename(Fault{.call = "renameat"});
        const InjectedFault cleanup(Fault{.call = "unlinkat"});
        EXPECT_EQ(errorOf<OAuthError>([&] { refresh(*tokens.refreshToken); }),
                  OAuthError(OAuthErrorCode::tokenRequestFailed, 500));
        EXPECT_TRUE(rename.fired());
        EXPECT_TRUE(cleanup.fired());
    }
    const QDir folder(stateFolder());
    const QDir::Filters entries =
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(folder.entryList(entries).size(), 2);
    const OAuthTokens rotated = refresh(*tokens.refreshToken);

    restart();
    EXPECT_EQ(folder.entryList(entries), QStringList{QStringLiteral("state.json")});
    EXPECT_TRUE(refresh(*rotated.refreshToken).refreshToken.has_value());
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
    demo::addToTrustFolder(service_->certificateAuthority(), folder);
    const QString url = service_->origin() + QStringLiteral("/update/feed");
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

// The authority goes under its subject hash beside what the folder holds: another authority's
// entry under the same hash stays, and adding it again, as the next start over a kept folder
// does, keeps its one link.
TEST(DemoTrustFolderTest, AddsTheAuthorityUnderItsHashBesideTheEntriesThere) {
    const TemporaryHome folder;
    const demo::CertificateAuthority authority("Varnel Demo Certificate Authority");
    const QString hash = QString::fromStdString(authority.subjectHash());
    const auto slot = [&](int n) { return folder.filePath(hash + QStringLiteral(".%1").arg(n)); };
    folder.writeFile(QStringLiteral("other.pem"), "another authority of the same subject hash");
    std::filesystem::create_symlink("other.pem", slot(0).toStdString());

    demo::addToTrustFolder(authority, folder.path());
    demo::addToTrustFolder(authority, folder.path());
    EXPECT_EQ(QFile::symLinkTarget(slot(0)), folder.filePath(QStringLiteral("other.pem")));
    EXPECT_EQ(QFile::symLinkTarget(slot(1)), folder.filePath(QStringLiteral("varnel-demo-ca.pem")));
    EXPECT_FALSE(QFileInfo(slot(2)).isSymLink());
    EXPECT_EQ(folder.readFile(QStringLiteral("varnel-demo-ca.pem")).toStdString(),
              authority.certificatePEM());
}

// The demo's start-up script, as the run command and the end-to-end test run it, with this
// build over a demo folder of the test's.
class DemoStart {
public:
    explicit DemoStart(const QString& folder, const QStringList& options = {}) {
        process_.start(QStringLiteral("bash"),
                       QStringList{QStringLiteral(VARNEL_DEMO_SCRIPT)} + options +
                           QStringList{qEnvironmentVariable("VARNEL_BUILD_DIR"), folder});
    }
    ~DemoStart() { finish(); }
    DemoStart(const DemoStart&) = delete;
    DemoStart& operator=(const DemoStart&) = delete;

    // Waits until the service says that it serves; false when the script ends first.
    bool ready() {
        while (!output_.contains("varnel-demo-service: https://")) {
            if (!process_.waitForReadyRead(-1)) {
                return false;
            }
            output_ += process_.readAllStandardOutput();
        }
        return true;
    }

    // Stops the service (SIGTERM) if it runs; the exit status, -1 for a crash.
    int finish() {
        if (process_.state() == QProcess::Running) {
            ::kill(pid_t(process_.processId()), SIGTERM);
        }
        process_.waitForFinished(-1);
        errors_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    std::string errors() const { return errors_.toStdString(); }

private:
    QProcess process_;
    QByteArray output_;
    QByteArray errors_;
};

// The demo is kept from one start to the next (the same authority, the packages not made
// again); a second demo over the folder while one runs is refused; a kept state the service
// cannot use stops the start with status 3 and stays as it was; --fresh starts over.
TEST(DemoStartTest, KeepsTheDemoRefusesAnUnusableStateAndStartsAfreshWhenAsked) {
    const TemporaryHome scratch;
    const QString demo = scratch.filePath(QStringLiteral("demo"));
    const auto kept = [&](const char* file) {
        return scratch.readFile(QStringLiteral("demo/") + QString::fromLatin1(file));
    };
    QByteArray authority;
    QByteArray package;
    {
        DemoStart first(demo);
        ASSERT_TRUE(first.ready()) << first.errors();
        authority = kept("certificates/varnel-demo-ca.pem");
        package = kept("packages/1.0.0.pkg");
        DemoStart second(demo);
        EXPECT_EQ(second.finish(), 1);
        EXPECT_THAT(second.errors(), HasSubstr("another demo is running"));
        EXPECT_EQ(first.finish(), 0) << first.errors();
    }
    {
        DemoStart again(demo);
        ASSERT_TRUE(again.ready()) << again.errors();
        EXPECT_EQ(kept("certificates/varnel-demo-ca.pem"), authority);
        // Signatures differ from one signing to the next: the same bytes were not made again.
        EXPECT_EQ(kept("packages/1.0.0.pkg"), package);
        EXPECT_EQ(again.finish(), 0) << again.errors();
    }
    const QByteArray damaged = kept("service/state.json").left(100);
    scratch.writeFile(QStringLiteral("demo/service/state.json"), damaged);
    {
        DemoStart refused(demo);
        EXPECT_FALSE(refused.ready());
        EXPECT_EQ(refused.finish(), 3);
        EXPECT_THAT(refused.errors(), HasSubstr("cannot use the kept state"));
        EXPECT_EQ(kept("service/state.json"), damaged);
    }
    {
        DemoStart fresh(demo, {QStringLiteral("--fresh")});
        ASSERT_TRUE(fresh.ready()) << fresh.errors();
        EXPECT_NE(kept("certificates/varnel-demo-ca.pem"), authority);
        EXPECT_EQ(fresh.finish(), 0) << fresh.errors();
    }
}

} // namespace
