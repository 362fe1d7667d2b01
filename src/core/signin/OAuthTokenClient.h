#pragma once

#include "common/Errors.h"
#include "http/HTTPClient.h"
#include "signin/ManagerConfiguration.h"
#include "signin/OAuthTokens.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <variant>

namespace varnel {

enum class OAuthErrorCode {
    authorizationDenied, // payload: the callback's "error" value
    tokenRequestFailed,  // payload: the HTTP status
    invalidCallback,
    invalidRequest,
    stateMismatch,
    invalidTokenResponse,
    refreshTokenRejected, // the identity service has finally refused the refresh token
    noRefreshToken,
};
using OAuthError = ComponentError<OAuthErrorCode, std::variant<std::monostate, QString, int>>;

// The client side of the identity service's token endpoint: checks the sign-in callback, redeems
// an authorization code or a refresh token, and judges every answer. It holds no session state
// and is safe to share; a call keeps its state to itself.
class OAuthTokenClient {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Answers above this many bytes are refused while they arrive, whatever their status.
    static constexpr qsizetype maximumResponseSize = 65536;

    OAuthTokenClient(ManagerConfiguration configuration, std::shared_ptr<HTTPClient> http,
                     Clock now = &std::chrono::system_clock::now);

    // The authorization code of the callback URL, checked on its raw text.
    QString code(const QString& callbackURL, const QString& expectedState) const;

    // Redeems an authorization code with the verifier of the sign-in's PKCE pair.
    QCoro::Task<OAuthTokens> exchange(QString code, QString codeVerifier) const;

    // Redeems a refresh token for fresh tokens.
    QCoro::Task<OAuthTokens> refresh(QString refreshToken) const;

private:
    using Form = std::map<QString, QString>;

    // Sends the form to the token endpoint and judges the answer. Takes what it needs by value,
    // so the client may go away while the request runs.
    static QCoro::Task<OAuthTokens> request(QUrl tokenEndpoint, std::shared_ptr<HTTPClient> http,
                                            Clock now, Form form);

    ManagerConfiguration configuration_;
    std::shared_ptr<HTTPClient> http_;
    Clock now_;
};

} // namespace varnel
