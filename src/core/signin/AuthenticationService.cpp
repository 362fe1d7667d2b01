#include "signin/AuthenticationService.h"

#include "common/BlockingWork.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <optional>

namespace varnel {

struct AuthenticationService::State {
    State(OAuthTokenClient client, std::shared_ptr<RefreshTokenStoring> store, Clock clock)
        : tokenClient(std::move(client)), tokenStore(std::move(store)), now(std::move(clock)) {
        // One thread: storage calls run in the order they were made, so a sign-out's delete
        // always comes after a save that was started before it.
        storagePool.setMaxThreadCount(1);
    }

    const OAuthTokenClient tokenClient;
    const std::shared_ptr<RefreshTokenStoring> tokenStore;
    const Clock now;
    std::optional<OAuthTokens> tokens;
    // Advanced by every sign-out and completed sign-in.
    std::uint64_t generation = 0;
    // The outcome of the refresh that is running (nothing: none stored), for everyone who needs
    // one meanwhile.
    std::optional<QFuture<std::optional<OAuthTokens>>> runningRefresh;
    QThreadPool storagePool;
};

namespace {

using State = AuthenticationService::State;

constexpr std::chrono::seconds minimumRemainingLifetime{60};

OAuthError supersededBySessionChange() {
    // The session changed while the call waited; its answer belongs to a session that is gone.
    return OAuthError(OAuthErrorCode::invalidTokenResponse);
}

void requireSession(const State& state, std::uint64_t generation) {
    if (state.generation != generation) {
        throw supersededBySessionChange();
    }
}

// Storage calls block, so they run on the storage thread.
// (Not coroutines: g++ 12 destroys a closure built inside an awaited full-expression twice.)
QCoro::Task<std::optional<QString>> loadStored(State& state) {
    return runBlocking(&state.storagePool, [store = state.tokenStore] { return store->load(); });
}

QCoro::Task<> saveStored(State& state, QString token) {
    return runBlocking(&state.storagePool, [store = state.tokenStore, token = std::move(token)] {
        store->save(token);
    });
}

QCoro::Task<> removeStored(State& state) {
    return runBlocking(&state.storagePool, [store = state.tokenStore] { store->remove(); });
}

// `generation` is the session's when the refresh began, before the stored token was read: a
// sign-out during that read already makes the answer belong to an ended session.
QCoro::Task<OAuthTokens> redeem(std::shared_ptr<State> state, QString old,
                                std::uint64_t generation) {
    std::optional<OAuthTokens> answer;
    try {
        answer = co_await state->tokenClient.refresh(old);
    } catch (const OAuthError& error) {
        if (error.code() != OAuthErrorCode::refreshTokenRejected ||
            state->generation != generation) {
            throw;
        }
        state->tokens.reset();
    }
    if (!answer) {
        try {
            co_await removeStored(*state);
        } catch (...) {
            // The refusal is what the caller needs to hear; the item is useless either way.
        }
        throw OAuthError(OAuthErrorCode::refreshTokenRejected);
    }

    const QString kept = answer->refreshToken.value_or(old);
    requireSession(*state, generation);
    if (kept != old) {
        co_await saveStored(*state, kept);
        requireSession(*state, generation);
    }
    state->tokens = OAuthTokens{answer->accessToken, kept, answer->expiresAt};
    co_return OAuthTokens(*state->tokens); // a copy: QCoro 0.8 moves from a returned lvalue
}

// Reads the stored refresh token and redeems it; nothing when none is stored. One refresh at a
// time: a caller that comes while one runs waits for it and shares its outcome. The refresh counts
// as running from before the read, so a refresh that ends while another caller's read is still
// out cannot be followed by a second request.
QCoro::Task<std::optional<OAuthTokens>> refreshStored(std::shared_ptr<State> state,
                                                      std::uint64_t generation) {
    requireSession(*state, generation);
    if (state->runningRefresh) {
        const QFuture<std::optional<OAuthTokens>> shared = *state->runningRefresh;
        co_return co_await shared;
    }
    QPromise<std::optional<OAuthTokens>> promise;
    state->runningRefresh = promise.future();
    promise.start();
    std::optional<OAuthTokens> tokens;
    std::exception_ptr failure;
    try {
        // The stored refresh token, not the one in memory, is the current one.
        const std::optional<QString> stored = co_await loadStored(*state);
        requireSession(*state, generation);
        if (stored) {
            tokens = co_await redeem(state, *stored, generation);
        }
        promise.addResult(tokens);
    } catch (...) {
        failure = std::current_exception();
        promise.setException(failure);
    }
    state->runningRefresh.reset();
    promise.finish();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::optional<OAuthTokens>(tokens); // a copy, see redeem
}

QCoro::Task<> completeSignIn(std::shared_ptr<State> state, OAuthLoginTransaction transaction,
                             QString callbackURL) {
    const std::uint64_t generation = state->generation;
    const QString code = state->tokenClient.code(callbackURL, transaction.state());
    const OAuthTokens answer =
        co_await state->tokenClient.exchange(code, transaction.codeVerifier());
    if (!answer.refreshToken) {
        throw OAuthError(OAuthErrorCode::noRefreshToken);
    }
    requireSession(*state, generation);
    // From here on this is the session: whatever still runs for an earlier one stays out.
    const std::uint64_t signedIn = ++state->generation;
    co_await saveStored(*state, *answer.refreshToken);
    requireSession(*state, signedIn);
    state->tokens = answer;
}

QCoro::Task<bool> restoreSession(std::shared_ptr<State> state) {
    const std::uint64_t generation = state->generation;
    try {
        co_return (co_await refreshStored(state, generation)).has_value();
    } catch (...) {
        if (state->generation == generation) {
            state->tokens.reset();
        }
        throw;
    }
}

QCoro::Task<QString> currentAccessToken(std::shared_ptr<State> state) {
    const std::uint64_t generation = state->generation;
    if (state->tokens && state->tokens->expiresAt - state->now() > minimumRemainingLifetime) {
        co_return QString(state->tokens->accessToken); // a copy, see redeem
    }
    if (!co_await refreshStored(state, generation)) {
        throw OAuthError(OAuthErrorCode::noRefreshToken);
    }
    if (!state->tokens) {
        throw supersededBySessionChange();
    }
    co_return QString(state->tokens->accessToken);
}

QCoro::Task<> signOut(std::shared_ptr<State> state) {
    state->tokens.reset();
    ++state->generation;
    co_await removeStored(*state);
}

} // namespace

AuthenticationService::AuthenticationService(OAuthTokenClient tokenClient,
                                             std::shared_ptr<RefreshTokenStoring> tokenStore,
                                             Clock now, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(tokenClient), std::move(tokenStore),
                                                      std::move(now))) {}

AuthenticationService::~AuthenticationService() = default;

QCoro::Task<> AuthenticationService::complete(OAuthLoginTransaction transaction,
                                              QString callbackURL) {
    return completeSignIn(state_, std::move(transaction), std::move(callbackURL));
}

QCoro::Task<bool> AuthenticationService::restore() {
    return restoreSession(state_);
}

QCoro::Task<QString> AuthenticationService::accessToken() {
    return currentAccessToken(state_);
}

QCoro::Task<> AuthenticationService::logout() {
    return signOut(state_);
}

} // namespace varnel
