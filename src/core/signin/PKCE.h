#pragma once

#include "common/Errors.h"
#include "signin/ManagerConfiguration.h"

#include <QString>
#include <QUrl>

namespace varnel {

enum class PKCEErrorCode { randomGenerationFailed, invalidVerifier };
using PKCEError = ComponentError<PKCEErrorCode>;

// A PKCE code verifier with its S256 challenge (RFC 7636).
class PKCEPair {
public:
    static constexpr qsizetype minimumVerifierSize = 43;
    static constexpr qsizetype maximumVerifierSize = 128;

    // A pair from 32 new random bytes; throws PKCEError::randomGenerationFailed.
    PKCEPair();

    // Checks a verifier (43 to 128 of A-Z, a-z, 0-9, "-", ".", "_", "~") and computes its
    // challenge; throws PKCEError::invalidVerifier.
    explicit PKCEPair(QString verifier);

    const QString& verifier() const { return verifier_; }
    // Unpadded base64url of the SHA-256 digest of the verifier: 43 characters.
    const QString& challenge() const { return challenge_; }

    friend bool operator==(const PKCEPair&, const PKCEPair&) = default;

private:
    QString verifier_;
    QString challenge_;
};

// One browser sign-in attempt: the authorize URL the browser opens, the state expected back in
// the callback and the verifier sent later with the code. It lives only in memory.
class OAuthLoginTransaction {
public:
    static constexpr qsizetype minimumStateSize = 32;
    static constexpr qsizetype maximumStateSize = 256;

    // A new pair and a new state of 32 random bytes; throws PKCEError::randomGenerationFailed.
    explicit OAuthLoginTransaction(const ManagerConfiguration& configuration);

    // From a given pair and state. A state of fewer than 32 or more than 256 UTF-8 bytes
    // throws PKCEError::randomGenerationFailed, an authorize URL that cannot be formed
    // ManagerConfigurationError::invalidIssuer.
    OAuthLoginTransaction(const ManagerConfiguration& configuration, const PKCEPair& pair,
                          QString state);

    // The authorization endpoint with response_type, client_id, redirect_uri, scope, audience,
    // state, code_challenge and code_challenge_method, in this order, each value
    // percent-encoded except for the RFC 3986 unreserved characters.
    const QUrl& authorizationURL() const { return authorizationURL_; }
    const QString& state() const { return state_; }
    const QString& codeVerifier() const { return codeVerifier_; }

    friend bool operator==(const OAuthLoginTransaction&, const OAuthLoginTransaction&) = default;

private:
    QUrl authorizationURL_;
    QString state_;
    QString codeVerifier_;
};

} // namespace varnel
