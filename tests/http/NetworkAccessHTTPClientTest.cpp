/*
 * Exercises NetworkAccessHTTPClient against a local HTTPS server whose certificate comes from a
 * test authority that the fixture's client trusts. Each test routes canned responses on the
 * server, sends a request through runSync and checks both what came back and what the server
 * recorded. The cases cover the request as sent, statuses and redirects, the streamed body cap and
 * the inactivity time-out. They also cover transport and TLS failures mapped to UrlError codes and
 * cancellation through a std::stop_token.
 */
#include "http/NetworkAccessHTTPClient.h"

#include "CommonErrorPrinters.h"
#include "HTTPSTestServer.h"
#include "RunSync.h"
#include "common/Errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>

using namespace std::chrono_literals;
using varnel::HTTPRequest;
using varnel::HTTPResponseTooLarge;
using varnel::HTTPResult;
using varnel::NetworkAccessHTTPClient;
using varnel::UrlError;
using varnel::test::HTTPSTestServer;
using varnel::test::RecordedRequest;
using varnel::test::RefusingPort;
using varnel::test::runSync;
using varnel::test::runSyncFailure;
using varnel::test::TestCertificateAuthority;
using varnel::test::TestResponse;

namespace {

class NetworkAccessHTTPClientTest : public ::testing::Test {
protected:
    HTTPResult fetch(HTTPRequest request, std::stop_token stop = {}) {
        return runSync(client.data(std::move(request), std::move(stop)));
    }

    // Takes the client to use, so a test can send through one configured with a different
    // authority.
    std::optional<UrlError> failure(NetworkAccessHTTPClient& through, HTTPRequest request,
                                    std::stop_token stop = {}) {
        return runSyncFailure<UrlError>(through.data(std::move(request), std::move(stop)));
    }

    // Declared first because members are built in declaration order and both server and client use
    // it.
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    NetworkAccessHTTPClient client{authority.clientConfiguration()};
};

TEST_F(NetworkAccessHTTPClientTest, SendsTheRequestAsPrepared) {
    server.route("POST", "/oauth/token", TestResponse::json(200, R"({"ok":true})"));
    // The second argument is the response byte cap, as in the later tests.
    HTTPRequest request(server.url(QStringLiteral("/oauth/token?x=1")), 1024);
    request.method = QByteArrayLiteral("POST");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    request.body = QByteArrayLiteral("grant_type=refresh_token&refresh_token=abc");

    const HTTPResult result = fetch(request);

    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.body, QByteArrayLiteral(R"({"ok":true})"));
    EXPECT_EQ(result.response.header("content-type"), QByteArrayLiteral("application/json"));
    // Header lookup ignores case, as the lowercase content-type shows, and an absent header reads
    // as an empty array.
    EXPECT_EQ(result.response.header("X-Absent"), QByteArray());
    EXPECT_EQ(result.response.url, request.url);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/oauth/token");
    EXPECT_EQ(sent.query, "x=1");
    EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=abc");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    // Qt decompresses what it asked to be compressed, behind the cap: ask for nothing.
    EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
    EXPECT_EQ(sent.header("Cookie"), std::nullopt);
}

TEST_F(NetworkAccessHTTPClientTest, TakesEveryStatusAsAnAnswerAndFollowsNoRedirect) {
    TestCertificateAuthority otherAuthority;
    HTTPSTestServer otherOrigin(otherAuthority);
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {{204, ""},
                          {301, "moved"},
                          {307, "elsewhere"},
                          {400, "bad"},
                          {401, R"({"error":{"code":"authentication_required"}})"},
                          {404, "none"},
                          {429, "slow down"},
                          {500, "<html>oops</html>"},
                          {503, "later"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TestResponse answer = TestResponse::json(c.status, c.body);
        // Every answer carries a Location on another origin and a cookie; the checks after the
        // loop show that neither was followed nor sent back.
        answer.headers.emplace_back(
            "Location", otherOrigin.url(QStringLiteral("/next")).toString().toStdString());
        answer.headers.emplace_back("Set-Cookie", "session=1");
        // Re-routing the same path replaces the previous row's answer.
        server.route("GET", "/answer", answer);

        const HTTPResult result = fetch(HTTPRequest(server.url(QStringLiteral("/answer")), 1024));

        EXPECT_EQ(result.response.statusCode, c.status);
        EXPECT_EQ(result.body.toStdString(), c.body);
        // The response URL stays the requested one even for 301 and 307.
        EXPECT_EQ(result.response.url, server.url(QStringLiteral("/answer")));
    }
    EXPECT_TRUE(otherOrigin.requests().empty());
    for (const RecordedRequest& sent : server.requests()) {
        EXPECT_EQ(sent.header("Cookie"), std::nullopt);
    }
}

TEST_F(NetworkAccessHTTPClientTest, CapsTheBodyWhileItStreams) {
    constexpr qint64 cap = 65536;
    struct Case {
        int status;
        std::size_t size;
        bool tooLarge;
    };
    // Cap 65536: exactly cap bytes pass and cap + 1 throw, for status 500 as well as 200, and an
    // empty body is fine; 8192-byte chunks make the limit fall in the middle of the stream.
    const Case cases[] = {{200, cap, false},
                          {200, cap + 1, true},
                          {500, cap, false},
                          {500, cap + 1, true},
                          {200, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " with " << c.size << " bytes");
        server.route(
            "GET", "/body",
            TestResponse{.status = c.status, .body = std::string(c.size, 'b'), .chunkSize = 8192});
        HTTPRequest request(server.url(QStringLiteral("/body")), cap);
        if (c.tooLarge) {
            EXPECT_THROW(fetch(request), HTTPResponseTooLarge);
        } else {
            const HTTPResult result = fetch(request);
            EXPECT_EQ(result.response.statusCode, c.status);
            EXPECT_EQ(result.body.size(), static_cast<qsizetype>(c.size));
        }
    }
}

TEST_F(NetworkAccessHTTPClientTest, EndsAnEndlessBodyAtTheCap) {
    // Only a cap counted while reading can end a body that never ends.
    server.route("GET", "/endless", TestResponse{.body = "0123456789abcdef", .endless = true});
    EXPECT_THROW(fetch(HTTPRequest(server.url(QStringLiteral("/endless")), 1048576)),
                 HTTPResponseTooLarge);
}

TEST_F(NetworkAccessHTTPClientTest, WaitsForASlowBodyWhileBytesKeepComing) {
    // The time-out ends a request when nothing moves for that long, as the platform's does.
    server.route(
        "GET", "/slow",
        TestResponse{.body = std::string(6000, 's'), .chunkSize = 100, .chunkPause = 50ms});
    HTTPRequest request(server.url(QStringLiteral("/slow")), 8192);
    // Each 100-byte chunk comes after 50 ms, well inside the 2 s window, so the request must not
    // be ended on total time.
    request.timeout = 2s; // the whole body takes 3 s
    EXPECT_EQ(fetch(request).body, QByteArray(6000, 's'));
}

TEST_F(NetworkAccessHTTPClientTest, ReportsTransportFailuresWithThePlatformCodes) {
    server.route("GET", "/stall", TestResponse{.neverAnswers = true});
    server.route("GET", "/drop", TestResponse{.body = std::string(5000, 'd'), .dropAfter = 1000});
    server.route("GET", "/fine", TestResponse{.body = "fine"});
    RefusingPort refusing;
    TestCertificateAuthority strangerAuthority;
    NetworkAccessHTTPClient stranger(strangerAuthority.clientConfiguration());
    // Verification is switched off in this copy, and the row expects the handshake to fail anyway.
    QSslConfiguration carelessTLS = strangerAuthority.clientConfiguration();
    carelessTLS.setPeerVerifyMode(QSslSocket::VerifyNone);
    NetworkAccessHTTPClient careless(carelessTLS);

    struct Case {
        const char* name;
        NetworkAccessHTTPClient& through;
        QUrl url;
        int code;
    };
    // /drop sends 1000 of its 5000 bytes and then closes; refusing supplies a URL where the
    // connection is refused.
    const Case cases[] = {
        {"time-out", client, server.url(QStringLiteral("/stall")), UrlError::timedOut},
        {"drop mid-body", client, server.url(QStringLiteral("/drop")),
         UrlError::networkConnectionLost},
        {"refused", client, refusing.url(QStringLiteral("/fine")), UrlError::cannotConnectToHost},
        {"untrusted authority", stranger, server.url(QStringLiteral("/fine")),
         UrlError::secureConnectionFailed},
        {"verification asked off", careless, server.url(QStringLiteral("/fine")),
         UrlError::secureConnectionFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request(c.url, 65536);
        // Short only where the time-out is the point: a loaded machine may take a while for
        // a handshake.
        if (c.code == UrlError::timedOut) {
            request.timeout = 300ms;
        }
        EXPECT_EQ(failure(c.through, request), UrlError(c.code));
    }
}

TEST_F(NetworkAccessHTTPClientTest, CancelsFromAnyThreadAsMinus999) {
    std::stop_source stop;
    server.route("GET", "/cancel", [&stop](const RecordedRequest&) {
        stop.request_stop(); // on the server's thread, while the client waits
        return TestResponse{.neverAnswers = true};
    });
    HTTPRequest request(server.url(QStringLiteral("/cancel")), 1024);
    // The server never answers, so only the stop can end this call.
    EXPECT_EQ(failure(client, request, stop.get_token()), UrlError(UrlError::cancelled));
    EXPECT_EQ(server.requests().size(), 1U);

    // Already stopped: nothing goes out.
    EXPECT_EQ(failure(client, request, stop.get_token()), UrlError(UrlError::cancelled));
    // The count stays at one: with the token already stopped, no request reaches the server.
    EXPECT_EQ(server.requests().size(), 1U);
}

} // namespace
