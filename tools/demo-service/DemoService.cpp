#include "DemoService.h"

#include "common/Base64URL.h"
#include "common/SHA256.h"
#include "common/UniqueFd.h"
#include "common/Version.h"
#include "package/PropertyListWriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace varnel::demo {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sign-in codes are redeemable this long, and once.
constexpr auto codeLifetime = std::chrono::minutes(10);

std::string randomToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return Base64URL::encode(QByteArrayView(bytes, sizeof bytes)).toStdString();
}

// A package the service offers: what a manifest says of it, checked once when it is published.
struct Package {
    std::string artifactId;
    QString path;
    qint64 size = 0;
    std::string sha256;
};

Package describePackage(const DemoRelease& release) {
    QFile file(release.packagePath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the package " + release.packagePath.toStdString());
    }
    SHA256 digest;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1 << 20);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            throw std::runtime_error("cannot read the package " +
                                     release.packagePath.toStdString());
        }
        digest.update(chunk);
    }
    return Package{.artifactId = "varnel-synthesizer-" + release.version.toStdString(),
                   .path = release.packagePath,
                   .size = file.size(),
                   .sha256 = digest.finish().toHex().toStdString()};
}

// The OAuth error body of the token endpoint.
void tokenError(httplib::Response& response, int status, const char* error) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(json{{"error", error}}.dump(), "application/json");
}

// The backend's error body.
void backendError(httplib::Response& response, int status, const char* code) {
    response.status = status;
    response.set_content(json{{"error", {{"code", code}}}}.dump(), "application/json");
}

// The one value of a parameter (query or form); nothing when it is absent or given twice.
std::optional<std::string> single(const httplib::Request& request, const char* name) {
    if (request.get_param_value_count(name) != 1) {
        return std::nullopt;
    }
    return request.get_param_value(name);
}

std::string percentEncoded(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

std::string s256(const std::string& verifier) {
    return Base64URL::encode(SHA256::hash(QByteArray::fromStdString(verifier))).toStdString();
}

// RFC 7636: 43 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_", "~".
bool isCodeVerifier(const std::string& verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) {
        return false;
    }
    for (const char c : verifier) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (!unreserved) {
            return false;
        }
    }
    return true;
}

} // namespace

struct DemoService::State {
    struct PendingCode {
        std::string challenge;
        Clock::time_point expires;
        bool redeemed = false;
        std::string family; // set once redeemed
    };
    // Every sign-in starts a family of tokens; a refresh token used twice (a copy in the wrong
    // hands, or a client that lost the rotated one) ends its whole family.
    struct RefreshGrant {
        std::string family;
        bool rotated = false;
    };
    struct AccessGrant {
        std::string family;
        Clock::time_point expires;
    };
    struct Published {
        Package package;
        QString version;
        std::string manifest;
    };

    std::mutex mutex;
    std::string origin;
    std::map<std::string, PendingCode> codes;
    std::map<std::string, RefreshGrant> refreshTokens;
    std::map<std::string, AccessGrant> accessTokens;
    std::set<std::string> revokedFamilies;
    std::vector<DemoRelease> releases;
    std::vector<Published> published;
    std::string updateFeed;

    // Fresh access and refresh tokens of a family, as the token endpoint's success body.
    json issueTokens(const std::string& family) {
        // Expired access tokens go, so that a long demo does not collect them.
        std::erase_if(accessTokens, [now = Clock::now()](const auto& entry) {
            return entry.second.expires < now;
        });
        const std::string access = randomToken();
        const std::string refresh = randomToken();
        accessTokens[access] = {family,
                                Clock::now() + std::chrono::seconds(accessTokenLifetimeSeconds)};
        refreshTokens[refresh] = {family, false};
        return json{{"access_token", access},
                    {"refresh_token", refresh},
                    {"token_type", "Bearer"},
                    {"expires_in", accessTokenLifetimeSeconds}};
    }
};

namespace {

using StatePointer = std::shared_ptr<DemoService::State>;

void authorize(const StatePointer& state, const httplib::Request& request,
               httplib::Response& response) {
    const std::string redirectURI = std::string(DemoService::callbackScheme) + "://auth/callback";
    // Only a known client's own callback may receive the browser; anything else stops here.
    if (single(request, "client_id") != DemoService::clientId ||
        single(request, "redirect_uri") != redirectURI) {
        response.status = 400;
        response.set_content("Unknown client or callback URL.\n", "text/plain");
        return;
    }
    const std::optional<std::string> requestState = single(request, "state");
    const std::optional<std::string> challenge = single(request, "code_challenge");
    const bool valid = requestState && !requestState->empty() &&
                       single(request, "response_type") == "code" &&
                       single(request, "code_challenge_method") == "S256" && challenge &&
                       challenge->size() == 43 &&
                       Base64URL::decode(QString::fromStdString(*challenge)).has_value() &&
                       single(request, "audience") == DemoService::audience;
    std::string location = redirectURI + "?";
    if (valid) {
        const std::string code = randomToken();
        {
            std::lock_guard lock(state->mutex);
            const auto now = Clock::now();
            std::erase_if(state->codes,
                          [now](const auto& entry) { return entry.second.expires < now; });
            state->codes[code] = {*challenge, now + codeLifetime, false, {}};
        }
        location += "code=" + code + "&";
    } else {
        location += "error=invalid_request&";
    }
    if (requestState) {
        location += "state=" + percentEncoded(*requestState);
    }
    response.set_redirect(location, 302);
}

void redeemCode(const StatePointer& state, const httplib::Request& request,
                httplib::Response& response) {
    const auto code = single(request, "code");
    const auto verifier = single(request, "code_verifier");
    const auto redirectURI = single(request, "redirect_uri");
    if (!code || !verifier || !redirectURI) {
        return tokenError(response, 400, "invalid_request");
    }
    std::lock_guard lock(state->mutex);
    const auto found = state->codes.find(*code);
    if (found == state->codes.end() || found->second.expires < Clock::now()) {
        return tokenError(response, 400, "invalid_grant");
    }
    DemoService::State::PendingCode& pending = found->second;
    if (pending.redeemed) {
        // A code redeemed twice was seen by someone else: what it gave is withdrawn.
        state->revokedFamilies.insert(pending.family);
        return tokenError(response, 400, "invalid_grant");
    }
    if (*redirectURI != std::string(DemoService::callbackScheme) + "://auth/callback" ||
        !isCodeVerifier(*verifier) || s256(*verifier) != pending.challenge) {
        return tokenError(response, 400, "invalid_grant");
    }
    pending.redeemed = true;
    pending.family = randomToken();
    response.set_header("Cache-Control", "no-store");
    response.set_content(state->issueTokens(pending.family).dump(), "application/json");
}

void rotateRefreshToken(const StatePointer& state, const httplib::Request& request,
                        httplib::Response& response) {
    const auto token = single(request, "refresh_token");
    if (!token) {
        return tokenError(response, 400, "invalid_request");
    }
    std::lock_guard lock(state->mutex);
    const auto found = state->refreshTokens.find(*token);
    if (found == state->refreshTokens.end() ||
        state->revokedFamilies.contains(found->second.family)) {
        return tokenError(response, 400, "invalid_grant");
    }
    if (found->second.rotated) {
        state->revokedFamilies.insert(found->second.family);
        return tokenError(response, 400, "invalid_grant");
    }
    found->second.rotated = true;
    response.set_header("Cache-Control", "no-store");
    response.set_content(state->issueTokens(found->second.family).dump(), "application/json");
}

void token(const StatePointer& state, const httplib::Request& request,
           httplib::Response& response) {
    // The parameters belong in the body; cpp-httplib would mix those of a query into the form's.
    if (request.target.find('?') != std::string::npos ||
        request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) !=
            0) {
        return tokenError(response, 400, "invalid_request");
    }
    if (single(request, "client_id") != DemoService::clientId) {
        return tokenError(response, 401, "invalid_client");
    }
    const auto grant = single(request, "grant_type");
    if (grant == "authorization_code") {
        redeemCode(state, request, response);
    } else if (grant == "refresh_token") {
        rotateRefreshToken(state, request, response);
    } else if (!grant) {
        tokenError(response, 400, "invalid_request");
    } else {
        tokenError(response, 400, "unsupported_grant_type");
    }
}

void library(const StatePointer& state, const httplib::Request& request,
             httplib::Response& response) {
    const std::string authorization = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    std::lock_guard lock(state->mutex);
    if (request.get_header_value_count("Authorization") == 1 &&
        authorization.rfind(prefix, 0) == 0) {
        const auto found = state->accessTokens.find(authorization.substr(prefix.size()));
        if (found != state->accessTokens.end() && found->second.expires > Clock::now() &&
            !state->revokedFamilies.contains(found->second.family)) {
            const QString version = state->published.back().version;
            const std::int64_t major = Version::parse(version, 3)->front();
            response.set_content(
                json{{"products",
                      {{{"product_id", DemoService::productId}, {"major_version", major}}}}}
                    .dump(),
                "application/json");
            return;
        }
    }
    backendError(response, 401, "authentication_required");
}

void manifest(const StatePointer& state, const httplib::Request& request,
              httplib::Response& response) {
    if (request.matches[1] != DemoService::productId) {
        return backendError(response, 404, "product_not_found");
    }
    if (request.matches[2] != DemoService::channel) {
        return backendError(response, 404, "release_not_found");
    }
    std::lock_guard lock(state->mutex);
    response.set_content(state->published.back().manifest, "application/json");
}

// Serves the package from the file; cpp-httplib answers a Range request itself with 206 and
// Content-Range, or 416 for a range outside the file.
void package(const StatePointer& state, const httplib::Request& request,
             httplib::Response& response) {
    std::optional<Package> offered;
    {
        std::lock_guard lock(state->mutex);
        for (const auto& published : state->published) {
            if (published.package.artifactId == request.matches[1]) {
                offered = published.package;
            }
        }
    }
    if (!offered) {
        response.status = 404;
        return;
    }
    auto file = std::make_shared<UniqueFd>(
        ::open(QFile::encodeName(offered->path).constData(), O_RDONLY | O_CLOEXEC));
    if (!*file) {
        response.status = 500;
        return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(offered->size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[65536];
            const ssize_t count = ::pread(file->get(), buffer, std::min(length, sizeof buffer),
                                          static_cast<off_t>(offset));
            // A package that shrank since it was published ends the connection early; the
            // manager's size check catches that.
            return count > 0 && sink.write(buffer, static_cast<std::size_t>(count));
        });
}

void updateFeed(const StatePointer& state, httplib::Response& response) {
    response.set_content(state->updateFeed, "application/json");
}

std::string internetDateTimeNow() {
    return QDateTime::currentDateTimeUtc()
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
        .toStdString();
}

} // namespace

DemoService::DemoService(std::vector<DemoRelease> releases, BundleInfo shipped)
    : shipped_(std::move(shipped)), state_(std::make_shared<State>()) {
    if (releases.empty()) {
        throw std::runtime_error("no release to publish");
    }
    const PropertyListValue* managerVersion =
        dictionaryValue(shipped_, QStringLiteral("CFBundleShortVersionString"));
    if (managerVersion == nullptr || managerVersion->string() == nullptr ||
        !Version::parse(*managerVersion->string(), 3)) {
        throw std::runtime_error("the shipped property list names no manager version");
    }
    for (const DemoRelease& release : releases) {
        if (!Version::parse(release.version, 3)) {
            throw std::runtime_error("not a version (x.y.z): " + release.version.toStdString());
        }
    }
    state_->releases = std::move(releases);

    const Identity identity = authority_.issueServerIdentity();
    server_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
    if (!server_->is_valid()) {
        throw std::runtime_error("TLS setup failed");
    }
    // One request per connection: an idle kept-alive connection would hold up the stop.
    server_->set_keep_alive_max_count(1);
    const StatePointer state = state_;
    server_->Get("/authorize",
                 [state](const httplib::Request& request, httplib::Response& response) {
                     authorize(state, request, response);
                 });
    server_->Post("/oauth/token",
                  [state](const httplib::Request& request, httplib::Response& response) {
                      token(state, request, response);
                  });
    server_->Get("/v1/library",
                 [state](const httplib::Request& request, httplib::Response& response) {
                     library(state, request, response);
                 });
    server_->Get(R"(/v1/releases/([^/]+)/([^/]+))",
                 [state](const httplib::Request& request, httplib::Response& response) {
                     manifest(state, request, response);
                 });
    server_->Get(R"(/packages/([a-z0-9][a-z0-9.-]*)\.pkg)",
                 [state](const httplib::Request& request, httplib::Response& response) {
                     package(state, request, response);
                 });
    server_->Get("/update/feed", [state](const httplib::Request&, httplib::Response& response) {
        updateFeed(state, response);
    });

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind to 127.0.0.1");
    }
    state_->origin = QStringLiteral("https://127.0.0.1:%1").arg(port_).toStdString();
    // The feed offers the manager's own version: the demo has no newer manager to offer.
    const json feedPart = {{"version", managerVersion->string()->toStdString()},
                           {"download_page", state_->origin + "/manager"}};
    state_->updateFeed = json{
        {"schema", "varnel-manager-update-feed/v1"},
        {"signed", feedPart},
        {"signature",
         Base64URL::encode(updateKey_.sign(QByteArray::fromStdString(feedPart.dump())))
             .toStdString()}}.dump();
    publishNextRelease();
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

DemoService::~DemoService() {
    server_->stop();
    thread_.join();
}

QString DemoService::origin() const {
    return QString::fromStdString(state_->origin);
}

std::optional<QString> DemoService::publishNextRelease() {
    std::lock_guard lock(state_->mutex);
    const std::size_t next = state_->published.size();
    if (next == state_->releases.size()) {
        return std::nullopt;
    }
    const DemoRelease& release = state_->releases[next];
    Package package = describePackage(release);
    const json signedPart = {
        {"key_id", releaseKeyId},
        {"product_id", productId},
        {"version", release.version.toStdString()},
        {"build", next + 1},
        {"channel", channel},
        {"published_at", internetDateTimeNow()},
        {"minimum_manager_version", "1.0.0"},
        {"platform", {{"os", "macos"}, {"minimum_version", "12.0"}, {"architectures", {"x86_64"}}}},
        {"artifacts",
         {{
             {"artifact_id", package.artifactId},
             {"kind", "pkg"},
             {"url", state_->origin + "/packages/" + package.artifactId + ".pkg"},
             {"size_bytes", package.size},
             {"sha256", package.sha256},
             {"installer_id", installerId},
             {"notarization",
              {{"status", "accepted"},
               {"job_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
               {"stapled", true}}},
             {"requires_user_authorization", true},
         }}},
    };
    // The signature covers the compact, key-sorted text of the signed part.
    const json document = {
        {"schema", "varnel-release-manifest/v1"},
        {"signed", signedPart},
        {"signature",
         Base64URL::encode(releaseKey_.sign(QByteArray::fromStdString(signedPart.dump())))
             .toStdString()},
    };
    state_->published.push_back({std::move(package), release.version, document.dump()});
    return release.version;
}

QString DemoService::publishedVersion() const {
    std::lock_guard lock(state_->mutex);
    return state_->published.back().version;
}

BundleInfo DemoService::propertyList() const {
    BundleInfo base = shipped_;
    const QString here = origin();
    base[QStringLiteral("VarnelConfigurationReady")] = true;
    base[QStringLiteral("VarnelAuth0Issuer")] = here;
    base[QStringLiteral("VarnelAuth0ClientID")] = QString::fromLatin1(clientId);
    base[QStringLiteral("VarnelAuth0Audience")] = QString::fromLatin1(audience);
    base[QStringLiteral("VarnelBackendBaseURL")] = here;
    base[QStringLiteral("VarnelCallbackScheme")] = QString::fromLatin1(callbackScheme);
    base[QStringLiteral("VarnelReleasePublicKeys")] = PropertyListDictionary{
        {QString::fromLatin1(releaseKeyId), Base64URL::encode(releaseKey_.publicKey())}};
    base[QStringLiteral("VarnelReleaseDeniedKeyIDs")] = PropertyListArray{};
    base[QStringLiteral("VarnelUpdateFeedURL")] = here + QStringLiteral("/update/feed");
    base[QStringLiteral("VarnelUpdatePublicKey")] =
        QString::fromLatin1(updateKey_.publicKey().toBase64());
    return base;
}

void writePropertyList(const DemoService& service, const QString& outputPath) {
    const BundleInfo info = service.propertyList();
    QSaveFile file(outputPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(tools::writePropertyList(info)) < 0 ||
        !file.commit()) {
        throw std::runtime_error("cannot write " + outputPath.toStdString() + ": " +
                                 file.errorString().toStdString());
    }
}

void addToTrustFolder(const CertificateAuthority& authority, const QString& folder) {
    namespace fs = std::filesystem;
    const fs::path root(QFile::encodeName(folder).toStdString());
    const std::string name = "varnel-demo-ca.pem";
    {
        QSaveFile file(QString::fromStdString((root / name).string()));
        const std::string pem = authority.certificatePEM();
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(pem.data(), static_cast<qint64>(pem.size())) < 0 || !file.commit()) {
            throw std::runtime_error("cannot write the certificate authority into " +
                                     root.string());
        }
    }
    // OpenSSL looks a certificate up as <hash>.0, <hash>.1, ... until one is missing.
    for (int n = 0;; ++n) {
        const fs::path link = root / (authority.subjectHash() + "." + std::to_string(n));
        std::error_code error;
        fs::create_symlink(name, link, error);
        if (!error) {
            return;
        }
        if (error != std::errc::file_exists) {
            throw std::system_error(error, "cannot link " + link.string());
        }
    }
}

} // namespace varnel::demo
