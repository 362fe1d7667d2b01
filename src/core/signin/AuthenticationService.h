#pragma once

#include "signin/OAuthTokenClient.h"
#include "signin/PKCE.h"
#include "signin/RefreshTokenStoring.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace varnel {

// The signed-in session: the current tokens in memory and the refresh token in storage. Lives on
// the main thread and stands for an actor there: its state is touched by one call at a time,
// and a call that waits (token endpoint, storage) lets others run meanwhile.
//
// At most one refresh runs at a time; whoever needs one while it runs shares its outcome. A
// rotated refresh token is stored before it is kept in memory. A sign-out advances the session's
// generation, and so does a completed sign-in: a call that was waiting meanwhile then neither
// stores nor keeps anything, so nothing of the old session comes back.
class AuthenticationService : public QObject {
    Q_OBJECT

public:
    using Clock = OAuthTokenClient::Clock;

    // No tokens in memory; nothing is read. `now` decides how long an access token still lasts.
    AuthenticationService(OAuthTokenClient tokenClient,
                          std::shared_ptr<RefreshTokenStoring> tokenStore,
                          Clock now = &std::chrono::system_clock::now, QObject* parent = nullptr);
    ~AuthenticationService() override;

    // Completes a browser sign-in: checks the callback, redeems its code, stores the refresh
    // token and keeps the tokens.
    QCoro::Task<> complete(OAuthLoginTransaction transaction, QString callbackURL);

    // Restores the stored session; false when nothing is stored.
    QCoro::Task<bool> restore();

    // An access token valid for more than 60 more seconds, refreshed when needed.
    QCoro::Task<QString> accessToken();

    // Forgets the tokens, then deletes the stored refresh token; the tokens are forgotten even
    // when the delete fails.
    QCoro::Task<> logout();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace varnel
