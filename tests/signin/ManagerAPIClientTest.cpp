/*
 * Tests ManagerAPIClient against a local HTTPS test server. Requests go through a real
 * NetworkAccessHTTPClient wrapped in a RecordingHTTPClient, which keeps each request handed to the
 * transport. A shared TokenSource feeds the client's token provider, so tests can change the
 * token, make the provider fail and count how often it was asked. The cases cover paths built from
 * the base URL, strict parsing of the library list and of error bodies, the 1 MiB body cap, checks
 * on tokens and paths made before sending, redirects to other origins, and transport errors passed
 * on as UrlError.
 */
#include "signin/ManagerAPIClient.h"

#include "CommonErrorPrinters.h"
#include "HTTPSTestServer.h"
#include "RecordingHTTPClient.h"
#include "RunSync.h"
#include "common/Errors.h"
#include "http/NetworkAccessHTTPClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using varnel::HTTPClient;
using varnel::HTTPRequest;
using varnel::HTTPResult;
using varnel::LibraryProduct;
using varnel::ManagerAPIClient;
using varnel::ManagerAPIError;
using varnel::ManagerAPIErrorCode;
using varnel::ManagerAPIServerStatus;
using varnel::NetworkAccessHTTPClient;
using varnel::UrlError;
using varnel::test::HTTPSTestServer;
using varnel::test::RecordedRequest;
using varnel::test::RecordingHTTPClient;
using varnel::test::runSync;
using varnel::test::runSyncFailure;
using varnel::test::TestCertificateAuthority;
using varnel::test::TestResponse;

namespace varnel {

// Lets gtest print a ManagerAPIError readably in failure messages. The name is indexed by the
// code's integer value, so this list must follow the enum's order. Server errors also print their
// status and code.
void PrintTo(const ManagerAPIError& error, std::ostream* out) {
    static const char* const names[] = {"server", "invalidResponse", "responseTooLarge"};
    *out << names[static_cast<int>(error.code())];
    if (error.code() == ManagerAPIErrorCode::server) {
        *out << "(" << error.payload().status << ", \"" << error.payload().code.toStdString()
             << "\")";
    }
}

} // namespace varnel

namespace {

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
const std::string validToken = "eyJhbGciOiJSUzI1NiJ9.payload.signature";

// What the token provider hands out, and how often it was asked.
struct TokenSource {
    QString token = QString::fromStdString(validToken);
    std::optional<UrlError> failure;
    int calls = 0;
};

// Counts the call before it can fail, so calls includes failing asks. A set failure is thrown as
// UrlError.
QCoro::Task<QString> provideToken(std::shared_ptr<TokenSource> source) {
    ++source->calls;
    if (source->failure) {
        throw *source->failure;
    }
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    co_return QString(source->token);
}

// The real client underneath, with every request it was given kept.
class ManagerAPIClientTest : public ::testing::Test {
protected:
    // Every client made here shares the fixture's recording transport and token source, so all of
    // its requests land in one list.
    ManagerAPIClient
    clientFor(const QUrl& baseURL,
              std::chrono::milliseconds timeout = ManagerAPIClient::defaultTimeout) {
        return ManagerAPIClient(
            baseURL, http, [source = tokens] { return provideToken(source); }, timeout);
    }

    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    std::shared_ptr<TokenSource> tokens = std::make_shared<TokenSource>();
    // Built before client, which is declared last and uses server, http and tokens.
    std::shared_ptr<RecordingHTTPClient> http = std::make_shared<RecordingHTTPClient>(
        std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration()));
    ManagerAPIClient client = clientFor(server.url(QStringLiteral("/api")));
};

const ManagerAPIError invalidResponse(ManagerAPIErrorCode::invalidResponse);
const ManagerAPIError responseTooLarge(ManagerAPIErrorCode::responseTooLarge);

ManagerAPIError serverError(int status, const char* code) {
    return ManagerAPIError(ManagerAPIErrorCode::server,
                           ManagerAPIServerStatus{status, QString::fromUtf8(code)});
}

// display_name is ignored and a negative major_version is accepted. The defaults sent to the
// transport are a 30 s timeout and a 1048576-byte body limit.
TEST_F(ManagerAPIClientTest, LibrarySendsTheBearerTokenAndListsTheProductsInOrder) {
    server.route("GET", "/api/v1/library", TestResponse::json(200, R"({"products": [
                     {"product_id": "de.varnelaudio.varnelsynthesizer", "major_version": 2,
                      "display_name": "ignored"},
                     {"product_id": "de.varnelaudio.other", "major_version": -1}],
                   "next": null})"));

    const QList<LibraryProduct> products = runSync(client.library());

    EXPECT_EQ(products, (QList<LibraryProduct>{{productId, 2},
                                               {QStringLiteral("de.varnelaudio.other"), -1}}));
    EXPECT_EQ(tokens->calls, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + validToken);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    ASSERT_EQ(http->requests.size(), 1U);
    EXPECT_EQ(http->requests[0].timeout, 30s);
    EXPECT_EQ(http->requests[0].maximumBodySize, 1048576);
}

TEST_F(ManagerAPIClientTest, BaseURLWithOrWithoutTrailingSlashGivesTheSamePaths) {
    // Both paths are routed so that a wrong join of base and path would show up in the recorded
    // list rather than in a routing failure.
    for (const char* path : {"/api/v1/library", "/v1/library"}) {
        server.route("GET", path, TestResponse::json(200, R"({"products": []})"));
    }
    server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/beta",
                 TestResponse{.body = "manifest"});
    for (const QString& base : {QStringLiteral("/api"), QStringLiteral("/api/")}) {
        SCOPED_TRACE(base.toStdString());
        ManagerAPIClient withBase = clientFor(server.url(base));
        runSync(withBase.library());
        runSync(withBase.releaseManifest(productId, QStringLiteral("beta")));
    }
    ManagerAPIClient atRoot = clientFor(server.url());
    runSync(atRoot.library());

    std::vector<std::string> paths;
    for (const RecordedRequest& request : server.requests()) {
        paths.push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
    }
    // "/api" and "/api/" both yield /api/v1/..., and a base at the root yields /v1/library.
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "/api/v1/library", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/beta",
                  "/api/v1/library", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/beta",
                  "/v1/library"}));
}

// major_version must be a JSON integer within the 64-bit signed range: 9223372036854775807 is
// read, one more is rejected, and so are 1.5, 2.0 and "2". product_id must be a string, and
// products must be an array of objects. A 204 with no body, malformed JSON, invalid UTF-8 and any
// NUL byte inside or after the document all give invalidResponse.
TEST_F(ManagerAPIClientTest, ReadsOnlyAWellFormedLibrary) {
    struct Case {
        int status;
        std::string body;
        std::optional<QList<LibraryProduct>> products; // none: invalidResponse
    };
    const Case cases[] = {
        {200, R"({"products": []})", QList<LibraryProduct>{}},
        {200, R"({"products": [{"product_id": "a.b", "major_version": 9223372036854775807}]})",
         QList<LibraryProduct>{{QStringLiteral("a.b"), 9223372036854775807}}},
        {204, "", std::nullopt},
        {200, R"({"products": [{"product_id": "a.b"}]})", std::nullopt},
        {200, R"({"products": [{"major_version": 1}]})", std::nullopt},
        {200, R"({"products": [{"product_id": "a.b", "major_version": 1.5}]})", std::nullopt},
        {200, R"({"products": [{"product_id": "a.b", "major_version": 2.0}]})", std::nullopt},
        {200, R"({"products": [{"product_id": "a.b", "major_version": "2"}]})", std::nullopt},
        {200, R"({"products": [{"product_id": "a.b", "major_version": 9223372036854775808}]})",
         std::nullopt},
        {200, R"({"products": [{"product_id": 7, "major_version": 1}]})", std::nullopt},
        {200, R"({"products": [{"product_id": null, "major_version": 1}]})", std::nullopt},
        {200, R"({"products": ["a.b"]})", std::nullopt},
        {200, R"({"products": {}})", std::nullopt},
        {200, R"({"items": []})", std::nullopt},
        {200, R"([{"product_id": "a.b", "major_version": 1}])", std::nullopt},
        {200, R"({"products": [})", std::nullopt},
        {200, "{\"products\": [{\"product_id\": \"a\xff\", \"major_version\": 1}]}", std::nullopt},
        {200, R"({"products": []})" + std::string(1, '\0') + "anything", std::nullopt},
        {200,
         R"({"products": [{"product_id": "a.b", "major_version": 1}]} )" + std::string(1, '\0') +
             R"({"products": []})",
         std::nullopt},
        {200,
         R"({"products": [{"product_id": "a.b)" + std::string(1, '\0') +
             R"(", "major_version": 1}]})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.route("GET", "/api/v1/library", TestResponse::json(c.status, c.body));
        if (c.products) {
            EXPECT_EQ(runSync(client.library()), *c.products);
        } else {
            EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.library()), invalidResponse);
        }
    }
}

// A non-success answer must be an object whose error.code is a non-empty string, and other members
// are ignored. Anything else, including a trailing NUL, gives invalidResponse. Both endpoints read
// error bodies the same way.
TEST_F(ManagerAPIClientTest, NonSuccessAnswersNeedAReadableErrorCode) {
    struct Case {
        int status;
        std::string body;
        ManagerAPIError expected;
    };
    const Case cases[] = {
        {401, R"({"error": {"code": "authentication_required"}})",
         serverError(401, "authentication_required")},
        {429, R"({"error": {"code": "rate_limit_exceeded", "retry_after": 30}, "id": 1})",
         serverError(429, "rate_limit_exceeded")},
        {500, R"({"error": {"code": "internal"}})", serverError(500, "internal")},
        {500, "<html><body>Internal Server Error</body></html>", invalidResponse},
        {403, R"({"error": {"code": ""}})", invalidResponse},
        {400, R"({"error": {}})", invalidResponse},
        {400, R"({"error": "bad_request"})", invalidResponse},
        {503, R"({"error": {"code": 503}})", invalidResponse},
        {404, "", invalidResponse},
        {401, R"({"error": {"code": "authentication_required"}})" + std::string(1, '\0') + "x",
         invalidResponse},
        {429, R"({"error": {"code": "rate_limit_exceeded"}})" + std::string(1, '\0'),
         invalidResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
        server.route("GET", "/api/v1/library", TestResponse::json(c.status, c.body));
        server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                     TestResponse::json(c.status, c.body));
        EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.library()), c.expected);
        EXPECT_EQ(runSyncFailure<ManagerAPIError>(
                      client.releaseManifest(productId, QStringLiteral("stable"))),
                  c.expected);
    }
}

// The cap holds for error answers as well as successes: 1048576 bytes are read, and 1048577 give
// responseTooLarge. The body is sent in 64 KiB chunks.
TEST_F(ManagerAPIClientTest, CapsAnswersAt1MiBWhateverTheStatus) {
    constexpr std::size_t cap = 1048576;
    struct Case {
        int status;
        std::size_t size;
        ManagerAPIErrorCode error; // what a failing call gives
        bool succeeds;
    };
    const Case cases[] = {
        {200, cap, {}, true},
        {200, cap + 1, ManagerAPIErrorCode::responseTooLarge, false},
        // An error body within the cap is read (and here not understood).
        {404, cap, ManagerAPIErrorCode::invalidResponse, false},
        {404, cap + 1, ManagerAPIErrorCode::responseTooLarge, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " with " << c.size << " bytes");
        const std::string body(c.size, 'm');
        server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                     TestResponse{.status = c.status, .body = body, .chunkSize = 65536});
        auto call = client.releaseManifest(productId, QStringLiteral("stable"));
        if (c.succeeds) {
            EXPECT_EQ(runSync(std::move(call)), QByteArray::fromStdString(body));
        } else {
            EXPECT_EQ(runSyncFailure<ManagerAPIError>(std::move(call)), ManagerAPIError(c.error));
        }
    }
}

// A body that never ends is cut off as responseTooLarge instead of being waited for.
TEST_F(ManagerAPIClientTest, EndsAnEndlessAnswerAsTooLarge) {
    server.route("GET", "/api/v1/library",
                 TestResponse{.body = R"({"products": [)", .endless = true});
    EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.library()), responseTooLarge);
}

// A usable token is 16 to 16384 bytes long with no space, control character, DEL or non-ASCII
// character. An unusable or empty token fails with invalidResponse and never reaches the
// transport.
TEST_F(ManagerAPIClientTest, RefusesAnUnusableAccessTokenBeforeSendingAnything) {
    server.route("GET", "/api/v1/library", TestResponse::json(200, R"({"products": []})"));
    struct Case {
        const char* name;
        QString token;
        bool usable;
    };
    const Case cases[] = {
        {"15 bytes", QString(15, QLatin1Char('t')), false},
        {"16 bytes", QString(16, QLatin1Char('t')), true},
        {"16384 bytes", QString(16384, QLatin1Char('t')), true},
        {"16385 bytes", QString(16385, QLatin1Char('t')), false},
        {"a space", QStringLiteral("abcdefgh ijklmnopq"), false},
        {"a line feed", QStringLiteral("abcdefghijklmnop\r\nX-Injected: 1"), false},
        {"a control character", QStringLiteral("abcdefgh\x01ijklmnopq"), false},
        {"DEL", QStringLiteral("abcdefgh\x7fijklmnopq"), false},
        {"non-ASCII", QStringLiteral("abcdefgh\u00e9ijklmnopq"), false},
        {"empty", QString(), false},
    };
    // Watched where the request is handed to the transport: the test server refuses header
    // lines above 8 KiB, so the 16,384-byte token gets no answer worth reading.
    std::size_t handed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokens->token = c.token;
        if (c.usable) {
            // The 16384-byte token may get no readable answer from the server, so only the
            // recorded request is checked.
            try {
                runSync(client.library());
            } catch (const ManagerAPIError&) {
            }
            // handed counts the usable tokens seen so far, so the list grows only for them.
            ASSERT_EQ(http->requests.size(), ++handed);
            EXPECT_TRUE(http->requests.back().headers.contains(
                {QByteArrayLiteral("Authorization"), "Bearer " + c.token.toLatin1()}));
        } else {
            EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.library()), invalidResponse);
            EXPECT_EQ(http->requests.size(), handed);
        }
    }
    // The first request the server actually read carries the 16-byte token.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + std::string(16, 't'));
}

TEST_F(ManagerAPIClientTest, PassesTheTokenProvidersErrorOnWithoutSending) {
    tokens->failure = UrlError(UrlError::notConnectedToInternet);
    // The provider's error comes out unchanged as UrlError, and nothing is sent.
    EXPECT_EQ(runSyncFailure<UrlError>(client.library()),
              UrlError(UrlError::notConnectedToInternet));
    EXPECT_TRUE(server.requests().empty());
}

// The manifest fetch never asks the token provider, sends no Authorization header and returns the
// body byte for byte, even with a NUL byte and no valid JSON.
TEST_F(ManagerAPIClientTest, FetchesTheManifestRawWithoutAnyToken) {
    // Even without a signed-in user: the provider would fail if it were asked.
    tokens->failure = UrlError(UrlError::cancelled);
    const std::string manifest = std::string("{\"schema\": \"varnel-release-manifest/v1\",") +
                                 std::string(1, '\0') + "not even JSON";
    server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                 TestResponse{.body = manifest});

    EXPECT_EQ(runSync(client.releaseManifest(productId, QStringLiteral("stable"))),
              QByteArray::fromStdString(manifest));

    EXPECT_EQ(tokens->calls, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(ManagerAPIClientTest, ReturnsAnEmptySuccessBodyAsItIs) {
    server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/beta",
                 TestResponse{.status = 204});
    // A 204 with no body gives an empty QByteArray, not an error.
    EXPECT_EQ(runSync(client.releaseManifest(productId, QStringLiteral("beta"))), QByteArray());
}

TEST_F(ManagerAPIClientTest, EveryStatusFrom200To299IsASuccess) {
    const std::string errorBody = R"({"error": {"code": "moved"}})";
    // 200 and 299 succeed and return even an error-shaped body unchanged. 300 is read as a server
    // error with the body's code.
    for (const int status : {200, 299, 300}) {
        SCOPED_TRACE(status);
        server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/beta",
                     TestResponse::json(status, errorBody));
        auto call = client.releaseManifest(productId, QStringLiteral("beta"));
        if (status <= 299) {
            EXPECT_EQ(runSync(std::move(call)), QByteArray::fromStdString(errorBody));
        } else {
            EXPECT_EQ(runSyncFailure<ManagerAPIError>(std::move(call)), serverError(300, "moved"));
        }
    }
}

TEST_F(ManagerAPIClientTest, RefusesABadProductOrChannelBeforeSendingAnything) {
    struct Case {
        QString product;
        QString channel;
    };
    // The channel is case-sensitive and taken as is: "Stable", a trailing space, "alpha", empty
    // and a path with .. are all refused. So are a product with a capital letter, a slash, or no
    // dot.
    const Case cases[] = {
        {productId, QStringLiteral("Stable")},
        {productId, QStringLiteral("stable ")},
        {productId, QStringLiteral("alpha")},
        {productId, QString()},
        {productId, QStringLiteral("stable/../../v1/library")},
        {QStringLiteral("De.varnelaudio.varnelsynthesizer"), QStringLiteral("stable")},
        {QStringLiteral("de.varnelaudio/varnelsynthesizer"), QStringLiteral("beta")},
        {QStringLiteral("varnelsynthesizer"), QStringLiteral("beta")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.product + QLatin1Char(' ') + c.channel).toStdString());
        EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.releaseManifest(c.product, c.channel)),
                  invalidResponse);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ManagerAPIClientTest, NeverFollowsARedirectToAnotherOrigin) {
    TestCertificateAuthority otherAuthority;
    HTTPSTestServer otherOrigin(otherAuthority);
    // The 307 points to a server with another certificate authority and origin.
    server.route("GET", "/api/v1/library",
                 TestResponse::redirect(
                     307, otherOrigin.url(QStringLiteral("/v1/library")).toString().toStdString()));

    EXPECT_EQ(runSyncFailure<ManagerAPIError>(client.library()), invalidResponse);

    // Only the first server saw a request; the redirect was not followed.
    EXPECT_EQ(server.requests().size(), 1U);
    EXPECT_TRUE(otherOrigin.requests().empty());
}

TEST_F(ManagerAPIClientTest, PassesTransportFailuresOnUnchanged) {
    server.route("GET", "/api/v1/library", TestResponse{.neverAnswers = true});
    server.route("GET", "/api/v1/releases/de.varnelaudio.varnelsynthesizer/stable",
                 TestResponse{.body = "manifest"});
    // Gives up after 300 ms on the route that never answers.
    ManagerAPIClient impatient = clientFor(server.url(QStringLiteral("/api")), 300ms);
    TestCertificateAuthority strangerAuthority;
    // Trusts an unrelated authority, so the TLS handshake with the test server fails.
    ManagerAPIClient distrustful(
        server.url(QStringLiteral("/api")),
        std::make_shared<NetworkAccessHTTPClient>(strangerAuthority.clientConfiguration()),
        [source = tokens] { return provideToken(source); });

    EXPECT_EQ(runSyncFailure<UrlError>(impatient.library()), UrlError(UrlError::timedOut));
    EXPECT_EQ(
        runSyncFailure<UrlError>(distrustful.releaseManifest(productId, QStringLiteral("stable"))),
        UrlError(UrlError::secureConnectionFailed));
}

} // namespace
