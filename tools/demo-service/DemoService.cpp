#include "DemoService.h"

#include "common/Base64URL.h"
#include "common/SHA256.h"
#include "common/StateFile.h"
#include "common/StrictJSON.h"
#include "common/UniqueFd.h"
#include "common/Version.h"
#include "package/PropertyListWriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace varnel::demo {

namespace {

// Wall time: expiry times are kept in the state file beyond the process.
using Clock = std::chrono::system_clock;
using nlohmann::json;

// Sign-in codes are redeemable this long, and once.
constexpr auto codeLifetime = std::chrono::minutes(10);

constexpr const char* stateSchema = "varnel-demo-service-state/v1";
// The state file's temporary files (files::replaceFile) start with this.
constexpr QByteArrayView temporaryPrefix = "state.json.partial-";
// Far above what years of demos collect (a refresh token is about a hundred bytes).
constexpr qsizetype stateFileCap = 16 << 20;

std::string randomToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return Base64URL::encode(QByteArrayView(bytes, sizeof bytes)).toStdString();
}

// A package the service offers: what a manifest says of it, read when it is published and at
// each start.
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

// An answer of the token endpoint, never to be cached.
void tokenAnswer(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(), "application/json");
}

// The OAuth error body of the token endpoint.
void tokenError(httplib::Response& response, int status, const char* error) {
    tokenAnswer(response, status, json{{"error", error}});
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

// Codes and tokens are known by their SHA-256 only: the service only compares them, and the
// kept state then holds nothing a client could use.
std::string tokenHash(const std::string& token) {
    return Base64URL::encode(SHA256::hash(QByteArray::fromStdString(token))).toStdString();
}

std::int64_t secondsOf(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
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

// The sign-ins the service knows. Every sign-in starts a family of tokens; a refresh token used
// twice (a copy in the wrong hands, or a client that lost the rotated one) or a code redeemed
// twice ends its whole family: every token of it is forgotten.
struct Accounts {
    struct PendingCode {
        std::string challenge;
        Clock::time_point expires;
        std::optional<std::string> family; // once redeemed
    };
    struct RefreshGrant {
        std::string family;
        bool rotated = false;
    };
    struct AccessGrant {
        std::string family;
        Clock::time_point expires;
    };

    // By the hash of the code or token (tokenHash).
    std::map<std::string, PendingCode> codes;
    std::map<std::string, RefreshGrant> refreshTokens;
    std::map<std::string, AccessGrant> accessTokens;

    // Fresh access and refresh tokens of a family, as the token endpoint's success body.
    json issueTokens(const std::string& family) {
        // Expired access tokens go, so that a long demo does not collect them.
        std::erase_if(accessTokens, [now = Clock::now()](const auto& entry) {
            return entry.second.expires < now;
        });
        const std::string access = randomToken();
        const std::string refresh = randomToken();
        accessTokens[tokenHash(access)] = {
            family, Clock::now() + std::chrono::seconds(DemoService::accessTokenLifetimeSeconds)};
        refreshTokens[tokenHash(refresh)] = {family, false};
        return json{{"access_token", access},
                    {"refresh_token", refresh},
                    {"token_type", "Bearer"},
                    {"expires_in", DemoService::accessTokenLifetimeSeconds}};
    }

    void endFamily(const std::string& family) {
        const auto inFamily = [&](const auto& entry) { return entry.second.family == family; };
        std::erase_if(refreshTokens, inFamily);
        std::erase_if(accessTokens, inFamily);
    }
};

// A published release: what is kept (the version, when it was published, its notarization job)
// and what is served, made from it, the package and the release key at each start.
struct Published {
    QString version;
    std::string publishedAt;
    std::string notarizationJob;
    Package package;
    std::string manifest;
};

} // namespace

struct DemoService::State {
    State(StateFile file, UniqueFd folder, QString path, CertificateAuthority authority,
          SigningKey releaseKey, SigningKey updateKey)
        : file(std::move(file)), folder(std::move(folder)), path(std::move(path)),
          authority(std::move(authority)), releaseKey(std::move(releaseKey)),
          updateKey(std::move(updateKey)),
          keptKeys({{"certificate_authority",
                     {{"certificate", this->authority.certificatePEM()},
                      {"key", this->authority.keyPEM()}}},
                    {"release_key", this->releaseKey.privateKeyPEM()},
                    {"update_key", this->updateKey.privateKeyPEM()}}) {}

    std::mutex mutex;
    const StateFile file;
    const UniqueFd folder;
    const QString path; // of the state file, for messages
    const CertificateAuthority authority;
    const SigningKey releaseKey;
    const SigningKey updateKey;
    // The keys as the state file keeps them, written out once: they never change.
    const json keptKeys;
    Accounts accounts;
    std::vector<Published> published;
    std::vector<DemoRelease> releases;
    std::string origin;
    std::string updateFeed;

    // Writes the state with `next` as its accounts and `nextPublished` as its releases to the
    // state file in one step; throws std::runtime_error, and then the file is as it was.
    void write(const Accounts& next, const std::vector<Published>& nextPublished) const;

    // Keeps `next` as the accounts once they are written; false, with the reason on the
    // service's error output and nothing changed, when the state file cannot be written.
    bool commit(Accounts next) {
        try {
            write(next, published);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "varnel-demo-service: %s\n", error.what());
            return false;
        }
        accounts = std::move(next);
        return true;
    }

    // The signed manifest of a release, with the package as it is now.
    std::string manifestOf(const Published& release, std::size_t build) const;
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
        std::lock_guard lock(state->mutex);
        Accounts next = state->accounts;
        const auto now = Clock::now();
        std::erase_if(next.codes, [now](const auto& entry) { return entry.second.expires < now; });
        next.codes[tokenHash(code)] = {*challenge, now + codeLifetime, std::nullopt};
        if (!state->commit(std::move(next))) {
            response.status = 500;
            response.set_content("The service cannot keep the sign-in.\n", "text/plain");
            return;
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

// Keeps `next` as the accounts and answers `body` with `status`; when the state cannot be
// written, nothing changes and the answer is a server error, so the client may try again.
void keepAndAnswer(DemoService::State& state, Accounts next, httplib::Response& response,
                   int status, const json& body) {
    if (!state.commit(std::move(next))) {
        return tokenError(response, 500, "server_error");
    }
    tokenAnswer(response, status, body);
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
    Accounts next = state->accounts;
    const auto found = next.codes.find(tokenHash(*code));
    if (found == next.codes.end() || found->second.expires < Clock::now()) {
        return tokenError(response, 400, "invalid_grant");
    }
    Accounts::PendingCode& pending = found->second;
    if (pending.family) {
        // A code redeemed twice was seen by someone else: what it gave is withdrawn.
        next.endFamily(*pending.family);
        return keepAndAnswer(*state, std::move(next), response, 400, {{"error", "invalid_grant"}});
    }
    if (*redirectURI != std::string(DemoService::callbackScheme) + "://auth/callback" ||
        !isCodeVerifier(*verifier) || s256(*verifier) != pending.challenge) {
        return tokenError(response, 400, "invalid_grant");
    }
    pending.family = randomToken();
    const json tokens = next.issueTokens(*pending.family);
    keepAndAnswer(*state, std::move(next), response, 200, tokens);
}

void rotateRefreshToken(const StatePointer& state, const httplib::Request& request,
                        httplib::Response& response) {
    const auto token = single(request, "refresh_token");
    if (!token) {
        return tokenError(response, 400, "invalid_request");
    }
    std::lock_guard lock(state->mutex);
    Accounts next = state->accounts;
    const auto found = next.refreshTokens.find(tokenHash(*token));
    if (found == next.refreshTokens.end()) {
        return tokenError(response, 400, "invalid_grant");
    }
    const std::string family = found->second.family;
    if (found->second.rotated) {
        next.endFamily(family);
        return keepAndAnswer(*state, std::move(next), response, 400, {{"error", "invalid_grant"}});
    }
    found->second.rotated = true;
    const json tokens = next.issueTokens(family);
    keepAndAnswer(*state, std::move(next), response, 200, tokens);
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
        const auto found =
            state->accounts.accessTokens.find(tokenHash(authorization.substr(prefix.size())));
        if (found != state->accounts.accessTokens.end() && found->second.expires > Clock::now()) {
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

// ------------------------------------------------------------------ the kept state's document

// The member `name` of an object of the state file, of the kind `isKind` tells; a
// DemoStateError names it when it is missing or of another kind.
const json& member(const json& object, const char* name, bool (json::*isKind)() const noexcept,
                   const char* kind) {
    const auto found = object.find(name);
    if (found == object.end() || !((*found).*isKind)()) {
        throw DemoStateError(std::string("\"") + name + "\" is missing or not " + kind);
    }
    return *found;
}

std::string text(const json& object, const char* name) {
    return member(object, name, &json::is_string, "a text").get<std::string>();
}

Clock::time_point timeAt(const json& object, const char* name) {
    return Clock::time_point(std::chrono::seconds(
        member(object, name, &json::is_number_integer, "an integer").get<std::int64_t>()));
}

const json& entries(const json& object, const char* name) {
    return member(object, name, &json::is_object, "an object");
}

Accounts readAccounts(const json& document) {
    Accounts accounts;
    for (const auto& [hash, code] : entries(document, "codes").items()) {
        std::optional<std::string> family;
        if (code.contains("family")) {
            family = text(code, "family");
        }
        accounts.codes[hash] = {text(code, "challenge"), timeAt(code, "expires"), family};
    }
    for (const auto& [hash, grant] : entries(document, "refresh_tokens").items()) {
        accounts.refreshTokens[hash] = {
            text(grant, "family"),
            member(grant, "rotated", &json::is_boolean, "true or false").get<bool>()};
    }
    for (const auto& [hash, grant] : entries(document, "access_tokens").items()) {
        accounts.accessTokens[hash] = {text(grant, "family"), timeAt(grant, "expires")};
    }
    return accounts;
}

json accountsDocument(const Accounts& accounts) {
    json codes = json::object();
    for (const auto& [hash, code] : accounts.codes) {
        json& entry =
            codes[hash] = {{"challenge", code.challenge}, {"expires", secondsOf(code.expires)}};
        if (code.family) {
            entry["family"] = *code.family;
        }
    }
    json refreshTokens = json::object();
    for (const auto& [hash, grant] : accounts.refreshTokens) {
        refreshTokens[hash] = {{"family", grant.family}, {"rotated", grant.rotated}};
    }
    json accessTokens = json::object();
    for (const auto& [hash, grant] : accounts.accessTokens) {
        accessTokens[hash] = {{"family", grant.family}, {"expires", secondsOf(grant.expires)}};
    }
    return {{"codes", codes}, {"refresh_tokens", refreshTokens}, {"access_tokens", accessTokens}};
}

// The state holds private keys: a folder or file kept with looser modes (copied, or made by
// hand) is narrowed to the user's alone. The file was checked by the read: a plain file of the
// user's, with no second name.
void narrowModes(int folder, const QByteArray& fileName, bool fileExists, const QString& path) {
    try {
        files::changeMode(folder, 0700);
        if (fileExists) {
            files::changeMode(files::openAt(folder, fileName, O_RDONLY | O_NONBLOCK).get(), 0600);
        }
    } catch (const std::system_error& error) {
        throw std::runtime_error("cannot make the kept state " + path.toStdString() +
                                 " private to its user: " + error.what());
    }
}

} // namespace

void DemoService::State::write(const Accounts& next,
                               const std::vector<Published>& nextPublished) const {
    json published = json::array();
    for (const Published& release : nextPublished) {
        published.push_back({{"version", release.version.toStdString()},
                             {"published_at", release.publishedAt},
                             {"notarization_job", release.notarizationJob}});
    }
    json document = accountsDocument(next);
    document["schema"] = stateSchema;
    document.update(keptKeys);
    document["published"] = published;
    try {
        file.replace(folder.get(), QByteArray::fromStdString(document.dump()), temporaryPrefix);
    } catch (const StateFileError&) {
        throw std::runtime_error("cannot write the state file " + path.toStdString());
    }
}

std::string DemoService::State::manifestOf(const Published& release, std::size_t build) const {
    const json signedPart = {
        {"key_id", releaseKeyId},
        {"product_id", productId},
        {"version", release.version.toStdString()},
        {"build", build},
        {"channel", channel},
        {"published_at", release.publishedAt},
        {"minimum_manager_version", "1.0.0"},
        {"platform", {{"os", "macos"}, {"minimum_version", "12.0"}, {"architectures", {"x86_64"}}}},
        {"artifacts",
         {{
             {"artifact_id", release.package.artifactId},
             {"kind", "pkg"},
             {"url", origin + "/packages/" + release.package.artifactId + ".pkg"},
             {"size_bytes", release.package.size},
             {"sha256", release.package.sha256},
             {"installer_id", installerId},
             {"notarization",
              {{"status", "accepted"}, {"job_id", release.notarizationJob}, {"stapled", true}}},
             {"requires_user_authorization", true},
         }}},
    };
    return releaseKey.signedDocument("varnel-release-manifest/v1", signedPart).dump();
}

namespace {

// The state kept in the folder, or a new one when it holds no state file yet. Throws
// DemoStateError when the kept state cannot be used; nothing in the folder is changed then but
// for stray temporary files.
std::shared_ptr<DemoService::State> openState(const QString& folderPath,
                                              std::vector<DemoRelease> releases) {
    const QFileInfo folderInfo(folderPath);
    const QString path = folderInfo.absoluteFilePath() + QStringLiteral("/") +
                         QString::fromLatin1(DemoService::stateFileName);
    const auto refuse = [&](const std::string& reason) {
        return DemoStateError("cannot use the kept state " + path.toStdString() + ": " + reason);
    };
    StateFile file(folderInfo.absolutePath(), {folderInfo.fileName()},
                   QString::fromLatin1(DemoService::stateFileName), stateFileCap);
    std::optional<UniqueFd> folder;
    std::optional<QByteArray> bytes;
    try {
        folder = file.openDirectory(files::MissingFolders::create);
        // Left by a service killed while it wrote the state; the state file is then the one
        // before that write, which no client has heard of.
        files::removeLeftoverTemporaries(folder->get(), temporaryPrefix);
        bytes = file.read();
    } catch (const StateFileError& error) {
        switch (error.code()) {
        case StateFileErrorCode::unsafePath:
            throw refuse("the folder or the file is not a plain one of this user's own, or the "
                         "file does not hold 1 byte to 16 MiB");
        case StateFileErrorCode::invalidContent:
            throw refuse("the file cannot be read whole");
        case StateFileErrorCode::io:
            break;
        }
        throw std::runtime_error("cannot make the state folder " + folderPath.toStdString());
    } catch (const StrictJSONError&) {
        throw refuse("the file is not a whole JSON document (cut short or damaged)");
    }
    narrowModes(folder->get(), file.fileName(), bytes.has_value(), path);
    if (!bytes) {
        auto state = std::make_shared<DemoService::State>(
            std::move(file), std::move(*folder), path,
            CertificateAuthority("Varnel Demo Certificate Authority"), SigningKey(), SigningKey());
        state->releases = std::move(releases);
        return state;
    }
    try {
        const json document = json::parse(bytes->constData(), bytes->constData() + bytes->size());
        if (!document.is_object() || document.value("schema", json()) != stateSchema) {
            throw DemoStateError(std::string("not a state file of this service (\"schema\" is "
                                             "not \"") +
                                 stateSchema + "\")");
        }
        const json& authority = entries(document, "certificate_authority");
        auto state = std::make_shared<DemoService::State>(
            std::move(file), std::move(*folder), path,
            CertificateAuthority(text(authority, "certificate"), text(authority, "key")),
            SigningKey(text(document, "release_key")), SigningKey(text(document, "update_key")));
        state->accounts = readAccounts(document);
        const json& published = member(document, "published", &json::is_array, "a list");
        if (published.size() > releases.size()) {
            throw DemoStateError("it published more releases than are offered now");
        }
        for (std::size_t index = 0; index < published.size(); ++index) {
            const json& release = published[index];
            const std::string version = text(release, "version");
            if (version != releases[index].version.toStdString()) {
                throw DemoStateError("it published " + version + " where " +
                                     releases[index].version.toStdString() + " is offered now");
            }
            state->published.push_back({releases[index].version,
                                        text(release, "published_at"),
                                        text(release, "notarization_job"),
                                        Package{},
                                        {}});
        }
        state->releases = std::move(releases);
        return state;
    } catch (const std::exception& error) {
        // A key OpenSSL cannot read, a member of another kind, a document of another shape.
        throw refuse(error.what());
    }
}

} // namespace

DemoService::DemoService(const QString& stateFolder, std::vector<DemoRelease> releases,
                         BundleInfo shipped)
    : shipped_(std::move(shipped)) {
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
    state_ = openState(stateFolder, std::move(releases));

    const Identity identity = state_->authority.issueServerIdentity();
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
    state_->updateFeed =
        state_->updateKey.signedDocument("varnel-manager-update-feed/v1", feedPart).dump();
    // The kept releases are served as they were published, with the packages as they are now
    // and this start's origin.
    for (std::size_t index = 0; index < state_->published.size(); ++index) {
        Published& release = state_->published[index];
        release.package = describePackage(state_->releases[index]);
        release.manifest = state_->manifestOf(release, index + 1);
    }
    if (state_->published.empty()) {
        publishNextRelease();
    }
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

const CertificateAuthority& DemoService::certificateAuthority() const {
    return state_->authority;
}

std::optional<QString> DemoService::publishNextRelease() {
    std::lock_guard lock(state_->mutex);
    const std::size_t next = state_->published.size();
    if (next == state_->releases.size()) {
        return std::nullopt;
    }
    const DemoRelease& offered = state_->releases[next];
    Published release{offered.version,
                      internetDateTimeNow(),
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(),
                      describePackage(offered),
                      {}};
    release.manifest = state_->manifestOf(release, next + 1);
    std::vector<Published> published = state_->published;
    published.push_back(std::move(release));
    state_->write(state_->accounts, published);
    state_->published = std::move(published);
    return offered.version;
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
        {QString::fromLatin1(releaseKeyId), Base64URL::encode(state_->releaseKey.publicKey())}};
    base[QStringLiteral("VarnelReleaseDeniedKeyIDs")] = PropertyListArray{};
    base[QStringLiteral("VarnelUpdateFeedURL")] = here + QStringLiteral("/update/feed");
    base[QStringLiteral("VarnelUpdatePublicKey")] =
        QString::fromLatin1(state_->updateKey.publicKey().toBase64());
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
    // OpenSSL looks a certificate up as <hash>.0, <hash>.1, ... until one is missing. A folder
    // kept from an earlier start has the link already; another authority's entry under the
    // same hash stays.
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
        if (fs::is_symlink(link, error) && fs::read_symlink(link, error) == name) {
            return;
        }
    }
}

} // namespace varnel::demo
