/*
 * Drives AuthenticationService against a local HTTPS token endpoint and an in-memory token store.
 * The tests check when it sends a refresh, when it saves, keeps or removes the stored refresh
 * token, and how concurrent callers, sign-outs and sign-ins interleave. Each test routes POST
 * /oauth/token to a scripted answer and runs the service's tasks with runSync. Gates held by the
 * server route or by the store pause a task partway, so the test can start a second call or a
 * logout at a chosen point. The clock is a shared second count that tests advance to make tokens
 * expire.
 */
#include "signin/AuthenticationService.h"

#include "ErrorOf.h"
#include "EventLoopWait.h"
#include "Gate.h"
#include "HTTPSTestServer.h"
#include "InMemoryTokenStore.h"
#include "RunSync.h"
#include "TokenEndpointFixture.h"
#include "signin/KeychainRefreshTokenStore.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace varnel;
using namespace varnel::test;
using namespace std::chrono_literals;

namespace {

// Two distinct values, so the store's content after a refresh shows whether the answer rotated the
// token.
const QString storedToken = QStringLiteral("stored-refresh-token-0001");
const QString rotatedToken = QStringLiteral("rotated-refresh-token-0002");

// Builds a token answer that always carries expires_in 3600, which the expiry tests count from.
// For example, tokenAnswer("a", std::nullopt) gives
// {"access_token":"a","token_type":"Bearer","expires_in":3600}, and passing a refresh token adds a
// "refresh_token" member before the closing brace.
std::string tokenAnswer(const std::string& accessToken, std::optional<QString> refreshToken) {
    std::string body =
        R"({"access_token":")" + accessToken + R"(","token_type":"Bearer","expires_in":3600)";
    if (refreshToken) {
        body += R"(,"refresh_token":")" + refreshToken->toStdString() + '"';
    }
    return body + "}";
}

// Runs the task to its end and yields the OAuthError it ends with. The task is moved into runSync,
// so each task can be checked only once.
template <typename T> std::optional<OAuthError> oauthErrorOf(QCoro::Task<T> task) {
    return errorOf<OAuthError>([&task] { runSync(std::move(task)); });
}

class AuthenticationServiceTest : public testing::Test {
protected:
    // The members used here (endpoint_, secondsNow_, clock_) are declared before store_ and
    // service_, so they are already built when the service is constructed. The endpoint client and
    // the service read the same clock.
    AuthenticationServiceTest()
        : store_(std::make_shared<InMemoryTokenStore>()),
          service_(endpoint_.client(clock_), store_, clock_) {}

    // Answers every refresh with a new access token, numbered by request, and the given
    // refresh token (none: the answer carries none).
    void answerRefreshes(std::optional<QString> refreshToken = std::nullopt,
                         std::shared_ptr<Gate> gate = nullptr) {
        // A later call registers a new handler for the same route; the tests rely on the latest
        // one answering.
        endpoint_.server().route(
            "POST", "/oauth/token", [this, refreshToken, gate](const RecordedRequest&) {
                // Holding the handler here keeps the service's request out at the endpoint until
                // the test opens the gate.
                if (gate) {
                    gate->wait();
                }
                // answered_ counts answers across every handler installed by this method, so the
                // third answered refresh gives "access-token-number-3".
                const std::string accessToken =
                    "access-token-number-" + std::to_string(++answered_);
                return TestResponse::json(200, tokenAnswer(accessToken, refreshToken));
            });
    }

    // Counts every request the server received during the test, whatever route answered it.
    std::size_t requestCount() const { return endpoint_.server().requests().size(); }

    TokenEndpointFixture endpoint_;
    // The clock lambda captures this shared pointer, so adding seconds to *secondsNow_ moves the
    // time the service and the client see.
    std::shared_ptr<std::atomic<std::int64_t>> secondsNow_ =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    AuthenticationService::Clock clock_ = [now = secondsNow_] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(now->load()));
    };
    std::atomic<int> answered_{0};
    std::shared_ptr<InMemoryTokenStore> store_;
    AuthenticationService service_;
};

TEST_F(AuthenticationServiceTest, RestoreWithNothingStoredSendsNothing) {
    answerRefreshes();
    EXPECT_FALSE(runSync(service_.restore()));
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

// The refresh answer carries no token, the same token, or a different one. Only a different token
// is saved, and it replaces the stored one. Each case runs restore on the same service, so three
// requests are sent in all.
TEST_F(AuthenticationServiceTest, RefreshKeepsOrRotatesTheStoredToken) {
    const struct {
        std::optional<QString> answered;
        QString stored;
        int saves;
    } cases[] = {
        {std::nullopt, storedToken, 0},
        {storedToken, storedToken, 0},
        {rotatedToken, rotatedToken, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        InMemoryTokenStore& store = *store_;
        // Resets the store to storedToken before each case. savesBefore is read after this put, so
        // the put itself never counts as a save.
        store.put(storedToken);
        const int savesBefore = store.saves();
        answerRefreshes(c.answered);
        EXPECT_TRUE(runSync(service_.restore()));
        EXPECT_EQ(store.stored(), c.stored);
        EXPECT_EQ(store.saves() - savesBefore, c.saves);
        // After case n, answered_ is n, so the access token must come from this case's refresh and
        // not from an earlier one.
        EXPECT_EQ(runSync(service_.accessToken()),
                  QStringLiteral("access-token-number-%1").arg(answered_.load()));
    }
    EXPECT_EQ(requestCount(), 3u);
}

TEST_F(AuthenticationServiceTest, ARotatedTokenIsStoredBeforeTheTokensChange) {
    store_->put(storedToken);
    answerRefreshes();
    ASSERT_TRUE(runSync(service_.restore())); // access-token-number-1, no rotation
    *secondsNow_ += 3600;                     // expired
    answerRefreshes(rotatedToken);
    const auto gate = std::make_shared<Gate>();
    // From here on, the store's save waits at the gate, so the rotated token's save stays in
    // progress.
    store_->holdSavesAt(gate);

    auto refreshing = service_.accessToken();
    // Runs the event loop until the save has begun, so the refresh has its answer but has not yet
    // kept it.
    runEventsUntil([this] { return store_->savesEntered(); });
    // While the rotated token is being saved the service still holds the expired tokens: a
    // second caller shares the refresh instead of getting the new access token at once.
    auto during = service_.accessToken();
    EXPECT_FALSE(during.isReady());
    gate->open();

    // Two requests in total (restore plus one shared refresh) show that the second caller sent no
    // refresh of its own.
    EXPECT_EQ(runSync(std::move(refreshing)), QStringLiteral("access-token-number-2"));
    EXPECT_EQ(runSync(std::move(during)), QStringLiteral("access-token-number-2"));
    EXPECT_EQ(store_->stored(), rotatedToken);
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(AuthenticationServiceTest, FailedSaveOfARotatedTokenKeepsNothingNew) {
    store_->put(storedToken);
    // Every save throws from now on, so the rotated token in the answer can never be stored.
    store_->failSaves();
    answerRefreshes(rotatedToken);
    EXPECT_THROW(runSync(service_.restore()), KeychainStoreError);
    EXPECT_EQ(store_->stored(), storedToken);
    // Nothing was kept in memory, so the next caller refreshes again.
    EXPECT_THROW(runSync(service_.accessToken()), KeychainStoreError);
    EXPECT_EQ(requestCount(), 2u);
}

// Restore happens at time T and the token expires at T+3600. At T+3539 there are 61 seconds left
// and the token is reused. At T+3540 there are 60 seconds left, which triggers a refresh, so reuse
// needs strictly more than 60. Token 2 expires at T+7140, and the last step moves the clock to
// T+7150.
TEST_F(AuthenticationServiceTest, AccessTokenIsReusedOnlyWithMoreThanSixtySecondsLeft) {
    store_->put(storedToken);
    answerRefreshes();
    ASSERT_TRUE(runSync(service_.restore())); // expires in 3600 seconds

    *secondsNow_ += 3600 - 61;
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-1"));
    EXPECT_EQ(requestCount(), 1u);

    *secondsNow_ += 1; // 60 seconds left
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-2"));
    EXPECT_EQ(requestCount(), 2u);

    *secondsNow_ += 3600 + 10; // expired
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-3"));
    EXPECT_EQ(requestCount(), 3u);
}

TEST_F(AuthenticationServiceTest, TwoCallersShareOneRefresh) {
    store_->put(storedToken);
    answerRefreshes(rotatedToken);
    // Both start before either is driven: the second finds the first one's refresh running.
    auto first = service_.accessToken();
    auto second = service_.accessToken();
    EXPECT_EQ(runSync(std::move(first)), QStringLiteral("access-token-number-1"));
    EXPECT_EQ(runSync(std::move(second)), QStringLiteral("access-token-number-1"));
    EXPECT_EQ(requestCount(), 1u);
    // One save shows that the rotated token from the single shared answer was stored once.
    EXPECT_EQ(store_->saves(), 1);
}

// A 400 invalid_grant answer is a refusal: both callers get refreshTokenRejected from one request,
// and the stored token is removed exactly once.
TEST_F(AuthenticationServiceTest, TwoCallersShareOneRefusal) {
    store_->put(storedToken);
    endpoint_.server().route("POST", "/oauth/token",
                             TestResponse::json(400, R"({"error":"invalid_grant"})"));
    auto first = service_.accessToken();
    auto second = service_.accessToken();
    EXPECT_EQ(oauthErrorOf(std::move(first)), OAuthError(OAuthErrorCode::refreshTokenRejected));
    EXPECT_EQ(oauthErrorOf(std::move(second)), OAuthError(OAuthErrorCode::refreshTokenRejected));
    EXPECT_EQ(requestCount(), 1u);
    EXPECT_EQ(store_->removes(), 1);
}

// The first caller's refresh fails without touching storage and so can end while the second
// caller's read of the stored token is still out; the second caller must share that failure
// rather than send a refresh of its own.
TEST_F(AuthenticationServiceTest, ARefreshEndingWhileAnotherCallerReadsIsStillShared) {
    store_->put(storedToken);
    const auto answerGate = std::make_shared<Gate>();
    endpoint_.server().route("POST", "/oauth/token", [this, answerGate](const RecordedRequest&) {
        // Only the first request is held and then fails with 500. Any later request would get
        // "second" with status 200, so a refresh sent by the second caller would change the
        // result.
        if (++answered_ == 1) {
            answerGate->wait();
            return TestResponse::json(500, "{}");
        }
        return TestResponse::json(200, tokenAnswer("second", std::nullopt));
    });
    // A failed token request carries the HTTP status, 500 here.
    const OAuthError failure(OAuthErrorCode::tokenRequestFailed, 500);

    auto first = service_.accessToken();
    runEventsUntil([this] { return requestCount() == 1; });
    // The first refresh waits at the token endpoint. The second caller comes now, and a read
    // of the stored token from now on is held until the first caller has its answer.
    const auto readGate = std::make_shared<Gate>();
    store_->holdLoadsAt(readGate);
    auto second = service_.accessToken();
    answerGate->open();
    // The first caller's refresh has ended here while the second caller's read is still held.
    EXPECT_EQ(oauthErrorOf(std::move(first)), failure);
    readGate->open();

    EXPECT_EQ(oauthErrorOf(std::move(second)), failure);
    // One request and no save show that the second caller took the first caller's failure.
    EXPECT_EQ(requestCount(), 1u);
    EXPECT_EQ(store_->saves(), 0);
    EXPECT_EQ(store_->stored(), storedToken);
}

// A failed restore, and a sign-out whose delete fails, forget the tokens in memory: the next
// caller refreshes with the stored token instead of reusing them.
TEST_F(AuthenticationServiceTest, FailedRestoreAndFailedSignOutForgetTheTokens) {
    store_->put(storedToken);
    answerRefreshes();
    ASSERT_TRUE(runSync(service_.restore()));

    // This route does not increment answered_, so the next refresh answered through
    // answerRefreshes is number 2.
    endpoint_.server().route("POST", "/oauth/token", TestResponse::json(500, "{}"));
    EXPECT_EQ(oauthErrorOf(service_.restore()),
              OAuthError(OAuthErrorCode::tokenRequestFailed, 500));
    answerRefreshes();
    // Request 3 uses the stored token because the failed restore (request 2) dropped token 1 from
    // memory.
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-2"));

    store_->failRemoves();
    EXPECT_THROW(runSync(service_.logout()), KeychainStoreError);
    EXPECT_EQ(store_->stored(), storedToken);
    // The failed logout left the stored token in place but dropped the in-memory tokens, so
    // request 4 refreshes and gets number 3.
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-3"));
    EXPECT_EQ(requestCount(), 4u);
}

// Only a 400 answer with error invalid_grant counts as a refusal. A 500 answer with the same body,
// and a 400 with another error, stay tokenRequestFailed with their status and leave the stored
// token alone.
TEST_F(AuthenticationServiceTest, OnlyARefusalEndsTheStoredSession) {
    const struct {
        int status;
        std::string body;
        bool removeFails;
        OAuthError expected;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", false,
         OAuthError(OAuthErrorCode::refreshTokenRejected)},
        {400, R"({"error":"invalid_grant"})", true,
         OAuthError(OAuthErrorCode::refreshTokenRejected)},
        {500, R"({"error":"invalid_grant"})", false,
         OAuthError(OAuthErrorCode::tokenRequestFailed, 500)},
        {400, R"({"error":"invalid_request"})", false,
         OAuthError(OAuthErrorCode::tokenRequestFailed, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh store and service per case, so remove counts and stored state do not carry over
        // between cases.
        const auto store = std::make_shared<InMemoryTokenStore>();
        store->put(storedToken);
        if (c.removeFails) {
            store->failRemoves();
        }
        AuthenticationService service(endpoint_.client(clock_), store, clock_);
        endpoint_.server().route("POST", "/oauth/token", TestResponse::json(c.status, c.body));
        // Even when the removal fails, restore reports the refusal and not a KeychainStoreError.
        EXPECT_EQ(oauthErrorOf(service.restore()), c.expected);
        const bool refused = c.expected.code() == OAuthErrorCode::refreshTokenRejected;
        EXPECT_EQ(store->removes(), refused ? 1 : 0);
        // The token stays stored when there was no refusal, or when the refusal's removal failed.
        EXPECT_EQ(store->stored().has_value(), !refused || c.removeFails);
    }
}

TEST_F(AuthenticationServiceTest, ARefreshThatTimesOutKeepsTheStoredSession) {
    store_->put(storedToken);
    endpoint_.server().route("POST", "/oauth/token", TestResponse{.neverAnswers = true});
    // A separate service whose client gives up after 300 ms, sharing the fixture's store.
    AuthenticationService service(endpoint_.clientTimingOutAfter(300ms, clock_), store_, clock_);

    // The time-out arrives as UrlError and not as an OAuthError; a time-out does not end the
    // session.
    EXPECT_EQ(errorOf<UrlError>([&] { runSync(service.restore()); }), UrlError(UrlError::timedOut));
    EXPECT_EQ(errorOf<UrlError>([&] { runSync(service.accessToken()); }),
              UrlError(UrlError::timedOut));

    EXPECT_EQ(store_->stored(), storedToken);
    EXPECT_EQ(store_->removes(), 0);
    // The kept session serves once the identity service answers (through a client with the
    // usual time-out: only the time-out's own case may depend on one).
    answerRefreshes();
    EXPECT_TRUE(runSync(service_.restore()));
}

TEST_F(AuthenticationServiceTest, SignOutDuringARotatingRefreshLeavesNothing) {
    store_->put(storedToken);
    const auto gate = std::make_shared<Gate>();
    // The answer carries a rotated token but is held until after the logout.
    answerRefreshes(rotatedToken, gate);

    auto restoring = service_.restore();
    runEventsUntil([this] { return requestCount() == 1; });
    runSync(service_.logout());
    gate->open();

    // The answer that arrives after sign-out is turned down with invalidTokenResponse; its rotated
    // token is never saved, and the store stays empty.
    EXPECT_EQ(oauthErrorOf(std::move(restoring)), OAuthError(OAuthErrorCode::invalidTokenResponse));
    EXPECT_EQ(store_->stored(), std::nullopt);
    EXPECT_EQ(store_->saves(), 0);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

TEST_F(AuthenticationServiceTest, SignOutWhileARotatedTokenIsSavedLeavesNothing) {
    store_->put(storedToken);
    answerRefreshes(rotatedToken);
    const auto gate = std::make_shared<Gate>();
    store_->holdSavesAt(gate);

    auto restoring = service_.restore();
    // The restore now has its answer and is inside the held save of the rotated token.
    runEventsUntil([this] { return store_->savesEntered(); });
    auto signingOut = service_.logout(); // its delete waits behind the save
    gate->open();

    // The save finished, but the restore still fails and keeps nothing because a sign-out began
    // meanwhile.
    EXPECT_EQ(oauthErrorOf(std::move(restoring)), OAuthError(OAuthErrorCode::invalidTokenResponse));
    runSync(std::move(signingOut));
    EXPECT_EQ(store_->stored(), std::nullopt);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

// The stored token was read before the sign-out deleted it; what comes back from that read
// belongs to the ended session.
TEST_F(AuthenticationServiceTest, SignOutWhileTheStoredTokenIsReadLeavesNothing) {
    store_->put(storedToken);
    answerRefreshes(rotatedToken);

    // Each runs up to its read of the stored token; the sign-out's delete waits behind them.
    auto accessing = service_.accessToken();
    auto restoring = service_.restore();
    // Driving the logout also runs the two earlier tasks up to their reads.
    runSync(service_.logout());

    EXPECT_EQ(oauthErrorOf(std::move(accessing)), OAuthError(OAuthErrorCode::invalidTokenResponse));
    EXPECT_EQ(oauthErrorOf(std::move(restoring)), OAuthError(OAuthErrorCode::invalidTokenResponse));
    // No request at all: the token read before the delete is not used to refresh.
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(store_->stored(), std::nullopt);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

class AuthenticationServiceSignInTest : public AuthenticationServiceTest {
protected:
    // A fixed state and PKCE verifier, so every transaction in these tests expects the same state
    // in the callback.
    static inline const QString state = QStringLiteral("sign-in-state-0123456789abcdefghijkl");
    static inline const QString verifier =
        QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");

    OAuthLoginTransaction transaction() const {
        return OAuthLoginTransaction(endpoint_.configuration(), PKCEPair(verifier), state);
    }
    // A callback carrying the authorization code and the given state. Any value other than state
    // yields stateMismatch.
    static QString callback(const QString& stateValue = state) {
        return QStringLiteral(
                   "de.varnelaudio.softwaremanager://auth/callback?code=the-code&state=") +
               stateValue;
    }
};

TEST_F(AuthenticationServiceSignInTest, CompleteStoresTheRefreshTokenBeforeKeepingTheTokens) {
    answerRefreshes(rotatedToken);
    const auto gate = std::make_shared<Gate>();
    store_->holdSavesAt(gate);

    // The code exchange is answered with a rotated refresh token, whose save is held.
    auto completing = service_.complete(transaction(), callback());
    runEventsUntil([this] { return store_->savesEntered(); });
    // While the refresh token is being saved the service holds no tokens yet: a caller has to
    // wait for the stored token rather than get the new access token at once.
    auto during = service_.accessToken();
    EXPECT_FALSE(during.isReady());
    gate->open();
    runSync(std::move(completing));

    EXPECT_EQ(store_->stored(), rotatedToken);
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("access-token-number-1"));
    ASSERT_GE(requestCount(), 1u);
    // The first request must be the code exchange (grant_type=authorization_code), not a refresh.
    EXPECT_NE(endpoint_.server().requests()[0].body.find("grant_type=authorization_code"),
              std::string::npos);
    // The caller that started during the save still ends with a token.
    runSync(std::move(during));
}

TEST_F(AuthenticationServiceSignInTest, FailedSignInsStoreAndKeepNothing) {
    // A code exchange answered without a refresh token fails with noRefreshToken. That exchange is
    // the only request: the state mismatch below is refused before anything is sent.
    answerRefreshes(); // an answer without refresh token
    EXPECT_EQ(oauthErrorOf(service_.complete(transaction(), callback())),
              OAuthError(OAuthErrorCode::noRefreshToken));
    EXPECT_EQ(oauthErrorOf(service_.complete(transaction(), callback(QStringLiteral("other")))),
              OAuthError(OAuthErrorCode::stateMismatch));
    EXPECT_EQ(requestCount(), 1u);

    answerRefreshes(rotatedToken);
    store_->failSaves();
    // The rotated token cannot be saved, so the sign-in fails and keeps no tokens.
    EXPECT_THROW(runSync(service_.complete(transaction(), callback())), KeychainStoreError);

    EXPECT_EQ(store_->stored(), std::nullopt);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

TEST_F(AuthenticationServiceSignInTest, SignOutDuringASignInLeavesNothing) {
    const auto gate = std::make_shared<Gate>();
    answerRefreshes(rotatedToken, gate);

    auto completing = service_.complete(transaction(), callback());
    // The code exchange is out and held at the endpoint when the logout runs.
    runEventsUntil([this] { return requestCount() == 1; });
    runSync(service_.logout());
    gate->open();

    EXPECT_EQ(oauthErrorOf(std::move(completing)),
              OAuthError(OAuthErrorCode::invalidTokenResponse));
    EXPECT_EQ(store_->stored(), std::nullopt);
    EXPECT_EQ(oauthErrorOf(service_.accessToken()), OAuthError(OAuthErrorCode::noRefreshToken));
}

// A refusal of the old session's refresh token that arrives after a new sign-in completed must
// not delete the new session's token.
TEST_F(AuthenticationServiceSignInTest, ALateRefusalOfTheOldSessionKeepsTheNewOne) {
    store_->put(storedToken);
    const auto gate = std::make_shared<Gate>();
    // Refresh requests are held and then refused. The code exchange is answered at once with the
    // new session's tokens.
    endpoint_.server().route("POST", "/oauth/token", [gate](const RecordedRequest& request) {
        if (request.body.find("grant_type=refresh_token") != std::string::npos) {
            gate->wait();
            return TestResponse::json(400, R"({"error":"invalid_grant"})");
        }
        return TestResponse::json(200, tokenAnswer("new-session-access-token", rotatedToken));
    });

    auto restoring = service_.restore();
    runEventsUntil([this] { return requestCount() == 1; });
    // The new sign-in completes and saves rotatedToken while the old refresh is still held.
    runSync(service_.complete(transaction(), callback()));
    gate->open();

    EXPECT_EQ(oauthErrorOf(std::move(restoring)), OAuthError(OAuthErrorCode::refreshTokenRejected));
    // The late refusal removes nothing, so the new session's token stays stored and its access
    // token is served.
    EXPECT_EQ(store_->removes(), 0);
    EXPECT_EQ(store_->stored(), rotatedToken);
    EXPECT_EQ(runSync(service_.accessToken()), QStringLiteral("new-session-access-token"));
}

} // namespace
