/*
 * Sends GET requests to the backend under a base URL and turns the answers into values or
 * ManagerAPIError. The public methods pass a copy of the shared, read-only settings to free
 * coroutines, so a call never touches the client object after it starts. Each request goes through
 * `send`, which builds the URL, adds a bearer token when asked, enforces the size cap and sorts
 * the answer by status. A 2xx body is then decoded (library) or returned raw (manifest), and any
 * other status becomes an error from its JSON error body.
 */
#include "signin/ManagerAPIClient.h"

#include "common/JSONDocument.h"
#include "common/JSONInteger.h"
#include "common/ProductIdentifier.h"
#include "signin/OAuthTokens.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace varnel {

// Fixed at construction and only read afterwards, so any number of calls can share it.
struct ManagerAPIClient::Settings {
    QUrl baseURL;
    std::shared_ptr<HTTPClient> http;
    AccessTokenProvider accessToken;
    std::chrono::milliseconds timeout;
};

namespace {

using Settings = ManagerAPIClient::Settings;
using json = nlohmann::json;

// The base URL with `path` appended as a path component: one slash between them, whether or
// not the base ends with one.
QUrl appendingPath(const QUrl& base, const QString& path) {
    // The base path is taken fully encoded so its escapes stay as they are. With an empty base
    // path the library path becomes "/v1/library"; with "/api" it becomes "/api/v1/library".
    QString joined = base.path(QUrl::FullyEncoded);
    if (!joined.endsWith(QLatin1Char('/'))) {
        joined += QLatin1Char('/');
    }
    QUrl url = base;
    url.setPath(joined + path, QUrl::StrictMode);
    return url;
}

// 16 to 16,384 bytes, each a visible ASCII character: anything else would change the header.
bool isUsableAccessToken(const QString& token) {
    // Every accepted character is ASCII, so the toLatin1 conversion in `send` keeps the token byte
    // for byte.
    return hasTokenLength(token) && std::all_of(token.begin(), token.end(), [](QChar c) {
               return c.unicode() >= 0x21 && c.unicode() <= 0x7E;
           });
}

// Null both for bytes that are not JSON and for JSON whose top level is not an object, such as an
// array.
std::optional<json> parseObject(const QByteArray& body) {
    std::optional<json> value = JSONDocument::read(body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

// Null when the name is absent; otherwise points into `object` and stays valid only as long as it
// does.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The library body: {"products": [{"product_id": text, "major_version": integer}, ...]};
// other members are ignored.
std::optional<QList<LibraryProduct>> decodeLibrary(const QByteArray& body) {
    // One malformed entry rejects the whole answer instead of being skipped. An empty "products"
    // array gives an empty list, but a missing or non-array "products" gives null.
    const std::optional<json> document = parseObject(body);
    const json* products = document ? member(*document, "products") : nullptr;
    if (products == nullptr || !products->is_array()) {
        return std::nullopt;
    }
    QList<LibraryProduct> result;
    result.reserve(static_cast<qsizetype>(products->size()));
    for (const json& product : *products) {
        const json* productId = product.is_object() ? member(product, "product_id") : nullptr;
        const json* majorVersion = product.is_object() ? member(product, "major_version") : nullptr;
        const auto majorVersionValue =
            majorVersion != nullptr ? JSONInteger::signed64(*majorVersion) : std::nullopt;
        if (productId == nullptr || !productId->is_string() || !majorVersionValue) {
            return std::nullopt;
        }
        result.append(LibraryProduct{QString::fromStdString(productId->get<std::string>()),
                                     *majorVersionValue});
    }
    return result;
}

// The error body: {"error": {"code": text}}; other members are ignored.
std::optional<QString> decodeErrorCode(const QByteArray& body) {
    const std::optional<json> document = parseObject(body);
    const json* error = document ? member(*document, "error") : nullptr;
    const json* code = error != nullptr && error->is_object() ? member(*error, "code") : nullptr;
    if (code == nullptr || !code->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(code->get<std::string>());
}

// One GET under the base URL; returns the body of a 2xx answer.
QCoro::Task<QByteArray> send(std::shared_ptr<const Settings> settings, QString path,
                             bool authenticated, std::stop_token stopToken) {
    // The request carries the response cap, and the HTTP client enforces it while the body
    // streams.
    HTTPRequest request(appendingPath(settings->baseURL, path),
                        ManagerAPIClient::maximumResponseSize);
    request.timeout = settings->timeout;
    request.headers.append({QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")});
    if (authenticated) {
        // The provider is asked only for authenticated requests, and anything it throws reaches
        // the caller unchanged.
        const QString token = co_await settings->accessToken();
        // A token that fails the check is refused before anything is sent.
        if (!isUsableAccessToken(token)) {
            throw ManagerAPIError(ManagerAPIErrorCode::invalidResponse);
        }
        request.headers.append(
            {QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toLatin1()});
    }

    HTTPResult result;
    try {
        // The cap holds whatever the status: the HTTP client counts the body as it streams.
        result = co_await settings->http->data(std::move(request), std::move(stopToken));
    } catch (const HTTPResponseTooLarge&) {
        throw ManagerAPIError(ManagerAPIErrorCode::responseTooLarge);
    }
    const int status = result.response.statusCode;
    // A 2xx body is returned without looking at it; decoding is left to the caller.
    if (status >= 200 && status <= 299) {
        co_return result.body;
    }
    // A 404 with {"error":{"code":"not_found"}} becomes `server` with {404, "not_found"}. A
    // missing, non-text or empty code becomes `invalidResponse` instead.
    const std::optional<QString> code = decodeErrorCode(result.body);
    if (!code || code->isEmpty()) {
        throw ManagerAPIError(ManagerAPIErrorCode::invalidResponse);
    }
    throw ManagerAPIError(ManagerAPIErrorCode::server, ManagerAPIServerStatus{status, *code});
}

QCoro::Task<QList<LibraryProduct>> fetchLibrary(std::shared_ptr<const Settings> settings,
                                                std::stop_token stopToken) {
    const QByteArray body =
        co_await send(settings, QStringLiteral("v1/library"), true, std::move(stopToken));
    std::optional<QList<LibraryProduct>> products = decodeLibrary(body);
    if (!products) {
        throw ManagerAPIError(ManagerAPIErrorCode::invalidResponse);
    }
    co_return std::move(*products);
}

QCoro::Task<QByteArray> fetchReleaseManifest(std::shared_ptr<const Settings> settings,
                                             QString productId, QString channel,
                                             std::stop_token stopToken) {
    // Arguments are checked before any request is made. The channel match is exact and
    // case-sensitive, so "Stable" is refused.
    if (!ProductIdentifier::isValid(productId) ||
        (channel != QLatin1String("stable") && channel != QLatin1String("beta"))) {
        throw ManagerAPIError(ManagerAPIErrorCode::invalidResponse);
    }
    // For the "beta" channel the path ends in "v1/releases/<productId>/beta", and the request goes
    // out without a token.
    co_return co_await send(settings,
                            QStringLiteral("v1/releases/") + productId + QLatin1Char('/') + channel,
                            false, std::move(stopToken));
}

} // namespace

ManagerAPIClient::ManagerAPIClient(QUrl baseURL, std::shared_ptr<HTTPClient> http,
                                   AccessTokenProvider accessToken,
                                   std::chrono::milliseconds timeout)
    : settings_(std::make_shared<const Settings>(
          Settings{std::move(baseURL), std::move(http), std::move(accessToken), timeout})) {}

// Only the shared settings are handed on, so the client may be destroyed while the returned task
// is still running.
QCoro::Task<QList<LibraryProduct>> ManagerAPIClient::library(std::stop_token stopToken) const {
    return fetchLibrary(settings_, std::move(stopToken));
}

QCoro::Task<QByteArray> ManagerAPIClient::releaseManifest(QString productId, QString channel,
                                                          std::stop_token stopToken) const {
    return fetchReleaseManifest(settings_, std::move(productId), std::move(channel),
                                std::move(stopToken));
}

} // namespace varnel
