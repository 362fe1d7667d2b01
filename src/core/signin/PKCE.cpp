/*
 * Creates the random material of a browser sign-in and the authorize URL that carries it.
 * randomText draws fresh random bytes as base64url text, which serves both as a new verifier and
 * as a new state. PKCEPair checks a verifier and derives its challenge, and OAuthLoginTransaction
 * combines a pair, a state and the configuration into the query of the authorization endpoint.
 */
#include "signin/PKCE.h"

#include "common/ASCII.h"
#include "common/Base64URL.h"
#include "common/SHA256.h"

#include <QByteArray>

#include <openssl/rand.h>

#include <utility>

namespace varnel {

namespace {

constexpr int randomSize = 32;

// 32 bytes from OpenSSL's cryptographically secure generator, as unpadded base64url.
QString randomText() {
    // The 32 bytes encode to 43 unpadded base64url characters. That is exactly the smallest
    // verifier PKCEPair accepts, and above the 32-byte minimum of a state.
    QByteArray bytes(randomSize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), randomSize) != 1) {
        throw PKCEError(PKCEErrorCode::randomGenerationFailed);
    }
    return Base64URL::encode(bytes);
}

bool isVerifierCharacter(QChar c) {
    return ascii::isLetterOrDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

} // namespace

PKCEPair::PKCEPair() : PKCEPair(randomText()) {}

PKCEPair::PKCEPair(QString verifier) : verifier_(std::move(verifier)) {
    // Every allowed character is one UTF-8 byte, so UTF-16 units count bytes here.
    if (verifier_.size() < minimumVerifierSize || verifier_.size() > maximumVerifierSize) {
        throw PKCEError(PKCEErrorCode::invalidVerifier);
    }
    for (QChar c : verifier_) {
        if (!isVerifierCharacter(c)) {
            throw PKCEError(PKCEErrorCode::invalidVerifier);
        }
    }
    // toLatin1 is exact here because the loop above allowed only ASCII characters.
    challenge_ = Base64URL::encode(SHA256::hash(verifier_.toLatin1()));
}

OAuthLoginTransaction::OAuthLoginTransaction(const ManagerConfiguration& configuration)
    : OAuthLoginTransaction(configuration, PKCEPair(), randomText()) {}

OAuthLoginTransaction::OAuthLoginTransaction(const ManagerConfiguration& configuration,
                                             const PKCEPair& pair, QString state)
    : state_(std::move(state)), codeVerifier_(pair.verifier()) {
    const qsizetype stateSize = state_.toUtf8().size();
    if (stateSize < minimumStateSize || stateSize > maximumStateSize) {
        throw PKCEError(PKCEErrorCode::randomGenerationFailed);
    }
    // An ordered array rather than a map, so the parameters appear in the documented order.
    const std::pair<const char*, QString> items[] = {
        {"response_type", QStringLiteral("code")},
        {"client_id", configuration.clientID()},
        {"redirect_uri", configuration.redirectURI()},
        {"scope", QStringLiteral("openid profile offline_access")},
        {"audience", configuration.audience()},
        {"state", state_},
        {"code_challenge", pair.challenge()},
        {"code_challenge_method", QStringLiteral("S256")},
    };
    // Every value is encoded except for the unreserved characters, so that "+", "&", "=" and
    // "#" in a client identifier or audience reach the server as written.
    QByteArray query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty()) {
            query += '&';
        }
        query += name;
        query += '=';
        query += QUrl::toPercentEncoding(value);
    }
    authorizationURL_ = configuration.authorizationEndpoint();
    // The query is already fully percent-encoded. StrictMode makes a malformed query leave the URL
    // invalid instead of being repaired, which the next check turns into invalidIssuer.
    authorizationURL_.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!authorizationURL_.isValid()) {
        throw ManagerConfigurationError(ManagerConfigurationErrorCode::invalidIssuer);
    }
}

} // namespace varnel
