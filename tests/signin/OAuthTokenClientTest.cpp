#include "signin/OAuthTokenClient.h"

#include "ErrorOf.h"
#include "HTTPSTestServer.h"
#include "RecordingHTTPClient.h"
#include "RunSync.h"
#include "TokenEndpointFixture.h"
#include "common/StrictJSON.h"
#include "signin/PKCE.h"

#include <gtest/gtest.h>

using namespace varnel;
using namespace varnel::test;

namespace {

const QString expectedState = QStringLiteral("expected-state-0123456789abcdefghijklmnop");
const QString verifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
const QString refreshToken = QStringLiteral("stored-refresh-token-0001");

constexpr std::int64_t nowSeconds = 1'700'000'000;

OAuthError error(OAuthErrorCode code) {
    return OAuthError(code);
}

class OAuthTokenClientTest : public testing::Test {
protected:
    OAuthTokens refresh(const QString& token = refreshToken) {
        return runSync(client_.refresh(token));
    }
    OAuthTokens exchange(const QString& code) { return runSync(client_.exchange(code, verifier)); }

    void answer(int status, std::string body) {
        endpoint_.server().route("POST", "/oauth/token",
                                 TestResponse::json(status, std::move(body)));
    }
    std::size_t requestCount() const { return endpoint_.server().requests().size(); }

    TokenEndpointFixture endpoint_;
    OAuthTokenClient client_ = endpoint_.client(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds)); });
};

TEST_F(OAuthTokenClientTest, CallbackChecks) {
    const QString prefix = QStringLiteral("de.varnelaudio.softwaremanager://auth/callback");
    const QString state = QStringLiteral("state=") + expectedState;
    const struct {
        QString url;
        std::variant<QString, OAuthError> outcome;
    } cases[] = {
        {prefix + QStringLiteral("?code=the-code&") + state, QStringLiteral("the-code")},
        {prefix + QStringLiteral("?") + state + QStringLiteral("&code=a%2Fb%20c+d"),
         QStringLiteral("a/b c+d")},
        {prefix + QStringLiteral("?") + state + QStringLiteral("&code=x&other=1&other=2"),
         QStringLiteral("x")},
        {QStringLiteral("de.varnelaudio.softwaremanager://auth:8080/callback?code=x&") + state,
         QStringLiteral("x")},
        // the URL's form
        {QStringLiteral("DE.varnelaudio.softwaremanager://auth/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("https://auth/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("de.varnelaudio.softwaremanager://AUTH/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("de.varnelaudio.softwaremanager://auth/callback/?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("de.varnelaudio.softwaremanager:/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=x&") + state + QStringLiteral("#"),
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=x&") + state + QStringLiteral("#top"),
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("de.varnelaudio.softwaremanager://user@auth/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {QStringLiteral("de.varnelaudio.softwaremanager://user:pw@auth/callback?code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=a b&") + state, error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=%zz&") + state, error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=%FF&") + state, error(OAuthErrorCode::invalidCallback)},
        {QString(), error(OAuthErrorCode::invalidCallback)},
        // the state
        {prefix + QStringLiteral("?code=x"), error(OAuthErrorCode::stateMismatch)},
        {prefix + QStringLiteral("?code=x&state"), error(OAuthErrorCode::stateMismatch)},
        {prefix + QStringLiteral("?code=x&state="), error(OAuthErrorCode::stateMismatch)},
        {prefix + QStringLiteral("?code=x&state=other"), error(OAuthErrorCode::stateMismatch)},
        {prefix + QStringLiteral("?code=x&") + state + QStringLiteral("&") + state,
         error(OAuthErrorCode::invalidCallback)},
        // an error item is read only after the state matched
        {prefix + QStringLiteral("?error=access_denied&code=x&") + state,
         OAuthError(OAuthErrorCode::authorizationDenied, QStringLiteral("access_denied"))},
        {prefix + QStringLiteral("?error=access_denied&code=x&state=other"),
         error(OAuthErrorCode::stateMismatch)},
        {prefix + QStringLiteral("?error=a&error=b&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?error=a&error=b&state=other"),
         error(OAuthErrorCode::stateMismatch)},
        // the code
        {prefix + QStringLiteral("?") + state, error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code&") + state, error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=&") + state, error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=x&code=x&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=") + QString(2048, u'c') + QStringLiteral("&") + state,
         QString(2048, u'c')},
        {prefix + QStringLiteral("?code=") + QString(2049, u'c') + QStringLiteral("&") + state,
         error(OAuthErrorCode::invalidCallback)},
        {prefix + QStringLiteral("?code=") + QStringLiteral("%C3%A4").repeated(1024) +
             QStringLiteral("&") + state,
         QString(1024, u'ä')},
        {prefix + QStringLiteral("?code=") + QStringLiteral("%C3%A4").repeated(1025) +
             QStringLiteral("&") + state,
         error(OAuthErrorCode::invalidCallback)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.left(200).toStdString());
        std::optional<QString> code;
        const auto failure =
            errorOf<OAuthError>([&] { code = client_.code(c.url, expectedState); });
        if (const auto* expected = std::get_if<QString>(&c.outcome)) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(code, *expected);
        } else {
            EXPECT_EQ(failure, std::get<OAuthError>(c.outcome));
        }
    }
}

// A token answer for every request.
HTTPResult tokenAnswer() {
    HTTPResult result;
    result.response.statusCode = 200;
    result.body = R"({"access_token":"access-token-000001","token_type":"Bearer","expires_in":60})";
    return result;
}

// The local server cannot take a form body above 8 KiB (cpp-httplib answers 413 itself), so the
// bounds of what goes out are checked on the request as the client hands it over to a recording
// client.
TEST(OAuthTokenClientArgumentsTest, ArgumentsOutOfBoundsAreRefusedBeforeSending) {
    const auto http = std::make_shared<RecordingHTTPClient>(tokenAnswer());
    const TokenEndpointFixture endpoint;
    const OAuthTokenClient client(endpoint.configuration(), http);
    const struct {
        QString code;
        QString refreshToken;
        bool sent;
    } cases[] = {
        {QString(), QString(15, u'r'), false},
        {QString(2049, u'c'), QString(16385, u'r'), false},
        {QString(1025, u'ä'), QString(8192, u'ä') + u'r', false},
        {QString(1, u'c'), QString(16, u'r'), true},
        {QString(2048, u'c'), QString(16384, u'r'), true},
        {QString(1024, u'ä'), QString(8192, u'ä'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.size());
        http->requests.clear();
        const auto exchanged =
            errorOf<OAuthError>([&] { runSync(client.exchange(c.code, verifier)); });
        const auto refreshed =
            errorOf<OAuthError>([&] { runSync(client.refresh(c.refreshToken)); });
        const auto expected =
            c.sent ? std::nullopt : std::optional(error(OAuthErrorCode::invalidRequest));
        EXPECT_EQ(exchanged, expected);
        EXPECT_EQ(refreshed, expected);
        if (c.sent) {
            ASSERT_EQ(http->requests.size(), 2u);
            EXPECT_TRUE(http->requests[0].body.contains(
                "&code=" + c.code.toUtf8().toPercentEncoding() + "&"));
            EXPECT_TRUE(http->requests[1].body.endsWith(
                "&refresh_token=" + c.refreshToken.toUtf8().toPercentEncoding()));
        } else {
            EXPECT_TRUE(http->requests.empty());
        }
    }
    http->requests.clear();
    EXPECT_THROW(runSync(client.exchange(QStringLiteral("the-code"), QStringLiteral("short"))),
                 PKCEError);
    EXPECT_TRUE(http->requests.empty());
}

TEST_F(OAuthTokenClientTest, SendsEachGrantAsAFormInKeyOrder) {
    answer(200, R"({"access_token":"access-token-000001","token_type":"Bearer","expires_in":60})");
    exchange(QStringLiteral("the code"));
    refresh();
    const auto requests = endpoint_.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "client_id=varnel-test-client&code=the%20code&code_verifier=" +
                                    verifier.toStdString() +
                                    "&grant_type=authorization_code&redirect_uri="
                                    "de.varnelaudio.softwaremanager%3A%2F%2Fauth%2Fcallback");
    EXPECT_EQ(requests[1].body, "client_id=varnel-test-client&grant_type=refresh_token"
                                "&refresh_token=" +
                                    refreshToken.toStdString());
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/oauth/token");
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

// A 200 answer with these members (JSON text of each value; none: the member is left out).
std::string successBody(std::optional<std::string> accessToken,
                        std::optional<std::string> tokenType, std::optional<std::string> expiresIn,
                        std::optional<std::string> refresh = std::nullopt) {
    std::string body;
    const auto add = [&body](const char* name, const std::optional<std::string>& value) {
        if (value) {
            body += (body.empty() ? "" : ",") + std::string("\"") + name + "\":" + *value;
        }
    };
    add("access_token", accessToken);
    add("token_type", tokenType);
    add("expires_in", expiresIn);
    add("refresh_token", refresh);
    return "{" + body + "}";
}

std::string quoted(std::size_t length, char c = 'a') {
    return '"' + std::string(length, c) + '"';
}

TEST_F(OAuthTokenClientTest, SuccessAnswerRules) {
    const std::string access = quoted(16);
    const std::string bearer = R"("Bearer")";
    const struct {
        std::string body;
        std::optional<OAuthTokens> tokens; // none: invalidTokenResponse
    } cases[] = {
        {successBody(access, bearer, "3600"),
         OAuthTokens{
             QString(16, u'a'), std::nullopt,
             std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds + 3600))}},
        {successBody(access, R"("bearer")", "1", "null"),
         OAuthTokens{QString(16, u'a'), std::nullopt,
                     std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds + 1))}},
        {successBody(quoted(16384), R"("BEARER")", "604800", quoted(16, 'r')),
         OAuthTokens{
             QString(16384, u'a'), QString(16, u'r'),
             std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds + 604800))}},
        {successBody(access, bearer, "60", quoted(16384, 'r')),
         OAuthTokens{QString(16, u'a'), QString(16384, u'r'),
                     std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds + 60))}},
        {successBody(access, R"("mac")", "3600"), std::nullopt},
        {successBody(access, R"("Bearer ")", "3600"), std::nullopt},
        {successBody(access, bearer, "0"), std::nullopt},
        {successBody(access, bearer, "604801"), std::nullopt},
        {successBody(access, bearer, "-1"), std::nullopt},
        {successBody(access, bearer, "60.5"), std::nullopt},
        {successBody(access, bearer, "1e3"), std::nullopt},
        {successBody(access, bearer, R"("3600")"), std::nullopt},
        {successBody(access, bearer, "18446744073709551617"), std::nullopt},
        {successBody(access, bearer, "18446744073709551615"), std::nullopt},
        {successBody(quoted(15), bearer, "3600"), std::nullopt},
        {successBody(quoted(16385), bearer, "3600"), std::nullopt},
        {successBody(access, bearer, "3600", quoted(15, 'r')), std::nullopt},
        {successBody(access, bearer, "3600", quoted(16385, 'r')), std::nullopt},
        {successBody(access, bearer, "3600", "42"), std::nullopt},
        {successBody(std::nullopt, bearer, "3600"), std::nullopt},
        {successBody(access, std::nullopt, "3600"), std::nullopt},
        {successBody(access, bearer, std::nullopt), std::nullopt},
        {successBody("16", bearer, "3600"), std::nullopt},
        {R"([])", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"access_token":"other-access-token","access_token":"aaaaaaaaaaaaaaaa",)"
         R"("token_type":"Bearer","expires_in":60})",
         std::nullopt},
        {successBody(access, bearer, "3600") + ",", std::nullopt},
        {successBody(access, bearer, "3600") + std::string(1, '\0') + "{}", std::nullopt},
        {successBody(access, bearer, "3600", "\"refresh-token-\xFF-0001\""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        answer(200, c.body);
        std::optional<OAuthTokens> tokens;
        const auto failure = errorOf<OAuthError>([&] { tokens = refresh(); });
        if (c.tokens) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(tokens, c.tokens);
        } else {
            EXPECT_EQ(failure, error(OAuthErrorCode::invalidTokenResponse));
        }
    }
}

TEST_F(OAuthTokenClientTest, AnswersAboveSixtyFourKibibytesAreRefusedWhateverTheirStatus) {
    const std::string valid = successBody(quoted(16), R"("Bearer")", "3600");
    const std::string refusal = R"({"error":"invalid_grant"})";
    const auto padded = [](std::string body, std::size_t size) {
        return body + std::string(size - body.size(), ' ');
    };
    const struct {
        int status;
        std::string body;
        std::optional<OAuthError> outcome;
    } cases[] = {
        {200, padded(valid, 65536), std::nullopt},
        {200, padded(valid, 65537), error(OAuthErrorCode::invalidTokenResponse)},
        {400, padded(refusal, 65536), error(OAuthErrorCode::refreshTokenRejected)},
        {400, padded(refusal, 65537), error(OAuthErrorCode::invalidTokenResponse)},
        {500, padded(refusal, 65537), error(OAuthErrorCode::invalidTokenResponse)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        answer(c.status, c.body);
        EXPECT_EQ(errorOf<OAuthError>([&] { refresh(); }), c.outcome);
    }
}

// The transport's own failures reach the caller as they are, for both grants: no answer came,
// so there is nothing for the token client to judge.
TEST_F(OAuthTokenClientTest, TransportFailuresAndTimeOutsPassThroughUnchanged) {
    using namespace std::chrono_literals;
    const auto now = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
    };
    // The short time-out only where it is the point: its expiry is then the only way the
    // request can end.
    const OAuthTokenClient usual = endpoint_.client(now);
    const OAuthTokenClient shortTimeout = endpoint_.clientTimingOutAfter(300ms, now);
    const struct {
        const char* name;
        TestResponse response;
        const OAuthTokenClient& through;
        int code;
    } cases[] = {
        {"connection dropped", TestResponse{.body = std::string(5000, 'd'), .dropAfter = 10}, usual,
         UrlError::networkConnectionLost},
        {"time-out", TestResponse{.neverAnswers = true}, shortTimeout, UrlError::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint_.server().route("POST", "/oauth/token", c.response);
        EXPECT_EQ(errorOf<UrlError>([&] { runSync(c.through.refresh(refreshToken)); }),
                  UrlError(c.code));
        EXPECT_EQ(errorOf<UrlError>(
                      [&] { runSync(c.through.exchange(QStringLiteral("the-code"), verifier)); }),
                  UrlError(c.code));
    }
}

enum class Grant { code, refresh };

// A refusal of a refresh token, but with a byte that is not UTF-8.
const std::string notUtf8InvalidGrant = "{\"error\":\"invalid_grant\",\"x\":\"\xFF\"}";

TEST_F(OAuthTokenClientTest, OnlyAWellFormedInvalidGrantToARefreshIsAFinalRefusal) {
    const std::string invalidGrant = R"({"error":"invalid_grant"})";
    const auto failed = [](int status) {
        return OAuthError(OAuthErrorCode::tokenRequestFailed, status);
    };
    const struct {
        Grant grant;
        int status;
        std::string body;
        OAuthError outcome;
    } cases[] = {
        {Grant::refresh, 400, invalidGrant, error(OAuthErrorCode::refreshTokenRejected)},
        {Grant::refresh, 401, invalidGrant, error(OAuthErrorCode::refreshTokenRejected)},
        {Grant::refresh, 403, " \t\r\n" + invalidGrant + "\n",
         error(OAuthErrorCode::refreshTokenRejected)},
        {Grant::refresh, 400, R"({"error":"invalid_grant","error_description":"Unknown token"})",
         error(OAuthErrorCode::refreshTokenRejected)},
        // the grant
        {Grant::code, 400, invalidGrant, failed(400)},
        // the status
        {Grant::refresh, 402, invalidGrant, failed(402)},
        {Grant::refresh, 404, invalidGrant, failed(404)},
        {Grant::refresh, 429, invalidGrant, failed(429)},
        {Grant::refresh, 500, invalidGrant, failed(500)},
        {Grant::refresh, 201, successBody(quoted(16), R"("Bearer")", "3600"), failed(201)},
        {Grant::refresh, 302, invalidGrant, failed(302)},
        // the error value
        {Grant::refresh, 400, R"({"error":"invalid_request"})", failed(400)},
        {Grant::refresh, 400, R"({"error":"INVALID_GRANT"})", failed(400)},
        {Grant::refresh, 400, R"({"error":["invalid_grant"]})", failed(400)},
        {Grant::refresh, 400, R"({"error_description":"invalid_grant"})", failed(400)},
        {Grant::refresh, 400, "", failed(400)},
        // bodies that fail the strict check
        {Grant::refresh, 400, R"({"error":"invalid_grant","error":"invalid_grant"})", failed(400)},
        {Grant::refresh, 400, invalidGrant + "x", failed(400)},
        {Grant::refresh, 400, invalidGrant + invalidGrant, failed(400)},
        {Grant::refresh, 400, invalidGrant + std::string(1, '\0') + "x", failed(400)},
        {Grant::refresh, 400, R"({"error":"invalid_grant","x":[1,],})", failed(400)},
        {Grant::refresh, 400, "\xEF\xBB\xBF" + invalidGrant, failed(400)},
        {Grant::refresh, 400,
         R"({"error":"invalid_grant","x":)" + std::string(33, '[') + std::string(33, ']') + "}",
         failed(400)},
        {Grant::refresh, 400,
         R"({"error":"invalid_grant","x":)" + std::string(32, '[') + std::string(32, ']') + "}",
         error(OAuthErrorCode::refreshTokenRejected)},
        // a body that is not UTF-8 is looked at only after grant, status and error value
        {Grant::code, 400, notUtf8InvalidGrant, failed(400)},
        {Grant::refresh, 500, notUtf8InvalidGrant, failed(500)},
        {Grant::refresh, 400, "{\"error\":\"invalid_request\",\"x\":\"\xFF\"}", failed(400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
        answer(c.status, c.body);
        EXPECT_EQ(errorOf<OAuthError>([&] {
                      c.grant == Grant::refresh ? refresh() : exchange(QStringLiteral("the-code"));
                  }),
                  c.outcome);
    }
}

TEST_F(OAuthTokenClientTest, ARefusalThatIsNotUtf8FailsTheTextCheck) {
    answer(400, notUtf8InvalidGrant);
    EXPECT_THROW(
        {
            try {
                refresh();
            } catch (const StrictJSONError& failure) {
                EXPECT_EQ(failure, StrictJSONError(StrictJSONErrorCode::malformed));
                throw;
            }
        },
        StrictJSONError);
}

} // namespace
