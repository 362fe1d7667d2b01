/*
 * Turns the browser's sign-in callback into an authorization code and trades a code or a refresh
 * token for tokens at the configured token endpoint. code parses the raw callback URL, splits its
 * query with queryItems and reads single-valued items through unique. exchange and refresh each
 * build a form and hand it to the static request coroutine, together with copies of the endpoint,
 * the HTTP client and the clock. request posts the form and passes a 200 answer to judgeSuccess,
 * which yields OAuthTokens. Any other status goes through isFinalRefusal, which chooses between
 * refreshTokenRejected and tokenRequestFailed.
 */
#include "signin/OAuthTokenClient.h"

#include "common/JSONDocument.h"
#include "common/JSONInteger.h"
#include "common/RawURL.h"
#include "common/StrictJSON.h"
#include "common/UTF8.h"
#include "signin/FormURLEncoder.h"
#include "signin/PKCE.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace varnel {

namespace {

// The limit counts UTF-8 bytes, not characters: a code of 1024 two-byte letters such as "é" is
// exactly at the limit, and one more letter fails.
constexpr qsizetype maximumCodeLength = 2048;
// An expires_in above this, or below 1, makes the whole answer invalid.
constexpr std::int64_t maximumExpiresIn = 604800; // seven days

OAuthError oauthError(OAuthErrorCode code) {
    return OAuthError(code);
}

// Used both on a callback's code and on a code passed to exchange; an empty code fails the lower
// bound.
bool hasCodeLength(const QString& code) {
    const qsizetype length = code.toUtf8().size();
    return length >= 1 && length <= maximumCodeLength;
}

// One decoded query item. "a=1&b" yields {a, "1"} and {b, none}, while "b=" yields {b, ""}, so a
// present but empty value stays distinct from a missing one.
struct QueryItem {
    QString name;
    std::optional<QString> value; // absent when the item has no "="
};

// Percent-decodes one name or value; none when the bytes are not UTF-8 text.
std::optional<QString> percentDecoded(QStringView raw) {
    // Escapes are resolved on the UTF-8 bytes first, so "%C3%A9" decodes to one "é", while a lone
    // "%FF" leaves invalid UTF-8 and fails the whole callback; "+" is not turned into a space.
    const QByteArray bytes = QByteArray::fromPercentEncoding(raw.toUtf8());
    if (!utf8::isValid(bytes)) {
        return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

// An absent or empty query gives no items, which later makes the state check throw stateMismatch
// rather than invalidCallback.
std::vector<QueryItem> queryItems(const std::optional<QString>& query) {
    std::vector<QueryItem> items;
    if (!query || query->isEmpty()) {
        return items;
    }
    // Each "&"-separated piece becomes an item, empty pieces included: "a=1&&b" yields three
    // items, the middle one with an empty name and no value.
    for (QStringView raw : QStringView(*query).split(u'&')) {
        const qsizetype equals = raw.indexOf(u'=');
        // Only the first "=" separates: in "x=a=b" the name is "x" and the value is "a=b".
        const auto name = percentDecoded(equals < 0 ? raw : raw.first(equals));
        if (!name) {
            throw oauthError(OAuthErrorCode::invalidCallback);
        }
        QueryItem item{*name, std::nullopt};
        if (equals >= 0) {
            item.value = percentDecoded(raw.sliced(equals + 1));
            if (!item.value) {
                throw oauthError(OAuthErrorCode::invalidCallback);
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The value of the one item with this name; none when there is no such item or it has no
// value; a repeated name is no valid callback.
std::optional<QString> unique(const std::vector<QueryItem>& items, const QString& name) {
    // Scans every item rather than stopping at the first match, so a name given twice fails even
    // when both values agree, as in "state=a&state=a".
    const QueryItem* found = nullptr;
    for (const QueryItem& item : items) {
        if (item.name == name) {
            if (found != nullptr) {
                throw oauthError(OAuthErrorCode::invalidCallback);
            }
            found = &item;
        }
    }
    // A name present without "=" yields none, the same as an absent name.
    return found != nullptr ? found->value : std::nullopt;
}

// Turns a 200 body into tokens. The body must be an object with string access_token and
// token_type, an expires_in that JSONInteger::signed64 accepts and that lies in range, and a
// refresh_token that is absent, a string or null; anything else throws invalidTokenResponse.
OAuthTokens judgeSuccess(QByteArrayView body, const OAuthTokenClient::Clock& now) {
    // Decoded only after the strict check, so no repeated or deeply nested member can make two
    // readers see different tokens.
    nlohmann::json json;
    try {
        json = JSONDocument::readStrict(body);
    } catch (const StrictJSONError&) {
        throw oauthError(OAuthErrorCode::invalidTokenResponse);
    }
    const auto member = [&json](const char* name) -> const nlohmann::json* {
        const auto found = json.find(name);
        return found != json.end() ? &*found : nullptr;
    };
    // A top-level array, string or number ends here.
    if (!json.is_object()) {
        throw oauthError(OAuthErrorCode::invalidTokenResponse);
    }
    const auto* accessToken = member("access_token");
    const auto* tokenType = member("token_type");
    const auto* expiresInMember = member("expires_in");
    const auto* refreshToken = member("refresh_token");
    // An absent expires_in and one that JSONInteger::signed64 does not accept both leave expiresIn
    // empty, so both fail the next check.
    const auto expiresIn =
        expiresInMember != nullptr ? JSONInteger::signed64(*expiresInMember) : std::nullopt;
    // Types are checked before any get<std::string>, so those calls below never meet a non-string.
    if (accessToken == nullptr || !accessToken->is_string() || tokenType == nullptr ||
        !tokenType->is_string() || !expiresIn ||
        (refreshToken != nullptr && !refreshToken->is_string() && !refreshToken->is_null())) {
        throw oauthError(OAuthErrorCode::invalidTokenResponse);
    }

    OAuthTokens tokens;
    tokens.accessToken = QString::fromStdString(accessToken->get<std::string>());
    // A null refresh_token leaves the optional empty, just as an absent one does; such answers are
    // not refused here.
    if (refreshToken != nullptr && refreshToken->is_string()) {
        tokens.refreshToken = QString::fromStdString(refreshToken->get<std::string>());
    }
    // token_type is compared ignoring case, so "bearer" passes. The access token, and a refresh
    // token if present, must hold 16 to 16384 UTF-8 bytes.
    if (QString::fromStdString(tokenType->get<std::string>())
                .compare(u"Bearer", Qt::CaseInsensitive) != 0 ||
        !hasTokenLength(tokens.accessToken) || *expiresIn < 1 || *expiresIn > maximumExpiresIn ||
        (tokens.refreshToken && !hasTokenLength(*tokens.refreshToken))) {
        throw oauthError(OAuthErrorCode::invalidTokenResponse);
    }
    // expiresAt comes from the injected clock at this moment: with a reading T and an expires_in
    // of 3600, it is T plus one hour.
    tokens.expiresAt = now() + std::chrono::seconds(*expiresIn);
    return tokens;
}

// The error body's "error" member. Read leniently, invalid UTF-8 replaced, so that whether the
// body is UTF-8 is judged at one place: the text stage of the refusal test.
std::optional<std::string> errorValue(QByteArrayView body) {
    // Gives none for a body that is not a JSON object, and for an error member that is missing or
    // not a string.
    const std::optional<nlohmann::json> json =
        JSONDocument::read(utf8::decodeReplacingInvalid(body).toUtf8());
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    const auto error = json->find("error");
    if (error == json->end() || !error->is_string()) {
        return std::nullopt;
    }
    return error->get<std::string>();
}

// Whether a non-200 answer is the identity service's final refusal of the refresh token. Only
// such a refusal ends the stored session, so anything less certain counts as a failed request.
bool isFinalRefusal(bool refreshGrant, int status, QByteArrayView body) {
    // The cheap tests come first. Only a refresh grant with a 400, 401 or 403 status and an error
    // of exactly "invalid_grant" goes on; a 500 with invalid_grant, or invalid_grant on a code
    // exchange, stays tokenRequestFailed.
    if (!refreshGrant || (status != 400 && status != 401 && status != 403) ||
        errorValue(body) != "invalid_grant") {
        return false;
    }
    StrictJSONValidator::validateText(body); // not UTF-8: the request fails with this error
    try {
        // Text that fails the strict syntax check returns false, so the request ends as
        // tokenRequestFailed with its status.
        StrictJSONValidator::validateSyntax(body);
    } catch (const StrictJSONError&) {
        return false;
    }
    return true;
}

} // namespace

// The default clock reads the system clock; tests can inject a fixed one to pin expiresAt.
OAuthTokenClient::OAuthTokenClient(ManagerConfiguration configuration,
                                   std::shared_ptr<HTTPClient> http, Clock now)
    : configuration_(std::move(configuration)), http_(std::move(http)), now_(std::move(now)) {}

// Checks in a fixed order: the URL's shape, then the state, then an error item, then the code.
// Because state comes first, a callback with a wrong state and an error item throws stateMismatch,
// not authorizationDenied.
QString OAuthTokenClient::code(const QString& callbackURL, const QString& expectedState) const {
    const auto url = RawURL::parse(callbackURL);
    // Scheme, host and path are compared exactly as RawURL returns them; any user-info or fragment
    // part is refused.
    if (!url || url->scheme != configuration_.callbackScheme() || url->host != u"auth" ||
        url->path != u"/callback" || url->userInfo || url->fragment) {
        throw oauthError(OAuthErrorCode::invalidCallback);
    }
    const auto items = queryItems(url->query);
    // A missing state compares unequal to any expected state, so it also throws stateMismatch.
    if (unique(items, QStringLiteral("state")) != expectedState) {
        throw oauthError(OAuthErrorCode::stateMismatch);
    }
    // The service's error text becomes the payload, and it is believed only after the state
    // matched.
    if (const auto error = unique(items, QStringLiteral("error"))) {
        throw OAuthError(OAuthErrorCode::authorizationDenied, *error);
    }
    // An error item without "=" counts as none and does not stop the check above; the code must
    // then be present and hold 1 to 2048 bytes.
    const auto code = unique(items, QStringLiteral("code"));
    if (!code || !hasCodeLength(*code)) {
        throw oauthError(OAuthErrorCode::invalidCallback);
    }
    return *code;
}

QCoro::Task<OAuthTokens> OAuthTokenClient::exchange(QString code, QString codeVerifier) const {
    // The code is checked before the PKCE pair, so an overlong code fails as invalidRequest and
    // nothing reaches the network.
    if (!hasCodeLength(code)) {
        throw oauthError(OAuthErrorCode::invalidRequest);
    }
    const PKCEPair pair(codeVerifier); // an invalid verifier fails here, before anything is sent
    Form form{{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
              {QStringLiteral("client_id"), configuration_.clientID()},
              {QStringLiteral("code"), code},
              {QStringLiteral("code_verifier"), pair.verifier()},
              {QStringLiteral("redirect_uri"), configuration_.redirectURI()}};
    // exchange and refresh end in the same request, which tells them apart only by the grant_type
    // field.
    co_return co_await request(configuration_.tokenEndpoint(), http_, now_, std::move(form));
}

// A refresh sends no verifier and no redirect URI; a token outside 16 to 16384 bytes fails before
// any request.
QCoro::Task<OAuthTokens> OAuthTokenClient::refresh(QString refreshToken) const {
    if (!hasTokenLength(refreshToken)) {
        throw oauthError(OAuthErrorCode::invalidRequest);
    }
    Form form{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
              {QStringLiteral("client_id"), configuration_.clientID()},
              {QStringLiteral("refresh_token"), refreshToken}};
    co_return co_await request(configuration_.tokenEndpoint(), http_, now_, std::move(form));
}

QCoro::Task<OAuthTokens> OAuthTokenClient::request(QUrl tokenEndpoint,
                                                   std::shared_ptr<HTTPClient> http, Clock now,
                                                   Form form) {
    // The grant type decides later whether an invalid_grant refusal may end the session. Both
    // callers always set grant_type, which at requires.
    const bool refreshGrant = form.at(QStringLiteral("grant_type")) == u"refresh_token";
    // The size limit travels with the request, so the HTTP client stops an oversized answer, and
    // it surfaces as HTTPResponseTooLarge below.
    HTTPRequest request(std::move(tokenEndpoint), maximumResponseSize);
    request.method = QByteArrayLiteral("POST");
    request.timeout = std::chrono::seconds(30);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    request.body = FormURLEncoder::encode(form);

    HTTPResult result;
    try {
        // A default std::stop_token has no stop state, so nothing here can stop the request; it
        // ends with an answer, an error or the 30-second timeout.
        result = co_await http->data(std::move(request), std::stop_token());
    } catch (const HTTPResponseTooLarge&) {
        throw oauthError(OAuthErrorCode::invalidTokenResponse);
    }
    const int status = result.response.statusCode;
    // Only 200 counts as success; a 201 or 204 falls through to the failure path.
    if (status == 200) {
        co_return judgeSuccess(result.body, now);
    }
    if (isFinalRefusal(refreshGrant, status, result.body)) {
        throw oauthError(OAuthErrorCode::refreshTokenRejected);
    }
    // Every other answer carries its status: a 503, for example, gives tokenRequestFailed with
    // 503.
    throw OAuthError(OAuthErrorCode::tokenRequestFailed, status);
}

} // namespace varnel
