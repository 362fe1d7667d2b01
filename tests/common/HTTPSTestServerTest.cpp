/*
 * Exercises HTTPSTestServer, a TLS server on a loopback port whose routes answer with fixed
 * TestResponse values or handler results, and which records each request it receives. Each fixture
 * test builds a certificate authority, then the server built on it, then a cpp-httplib client that
 * trusts only that authority. It then sends requests and compares both the answers and the
 * recorded requests. The checks cover routing, recording, trust, headers passed through unchanged,
 * ranges, compression and redirects, paced, dropped and endless bodies, and a stop that ends
 * waiting handlers and idle connections.
 */
#include "HTTPSTestServer.h"
#include "EventLoopWait.h"
#include "common/OpenSSLPointers.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using varnel::BIOPointer;
using varnel::UniqueFd;
using varnel::X509Pointer;
using varnel::X509StorePointer;
using varnel::test::HTTPSTestServer;
using varnel::test::RecordedRequest;
using varnel::test::runEventsUntil;
using varnel::test::TestCertificateAuthority;
using varnel::test::TestResponse;

namespace {

// The server is checked with cpp-httplib's own client, so these tests do not depend on the
// program's HTTP client that the server exists to test. The client waits as long as it takes
// (its own limits are a few seconds), unless a test gives it a time-out to reach.
std::unique_ptr<httplib::SSLClient> clientTrusting(const TestCertificateAuthority& authority,
                                                   int port) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_connection_timeout(1h);
    client->set_read_timeout(1h);
    client->set_write_timeout(1h);
    const std::string pem = authority.certificatePEM();
    // The authority's PEM text is read into an X509 through a memory BIO and put in a fresh store,
    // so the client trusts this one authority.
    const BIOPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const X509Pointer certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    X509StorePointer store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), certificate.get());
    client->set_ca_cert_store(store.release()); // the client takes the store
    client->enable_server_certificate_verification(true);
    // With decompression off, the body a test reads is the bytes the server sent, not a decoded
    // form of them.
    client->set_decompress(false);
    return client;
}

class HTTPSTestServerTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the authority exists before the server uses
    // it and the server has its port before the client is made. Destruction runs in reverse, the
    // client before the server.
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    std::unique_ptr<httplib::SSLClient> client = clientTrusting(authority, server.port());
};

TEST_F(HTTPSTestServerTest, AnswersRoutesAndRecordsEveryRequest) {
    server.route("POST", "/token",
                 TestResponse{.status = 201,
                              .headers = {{"Content-Type", "application/json"}, {"X-Mark", "1"}},
                              .body = R"({"ok":true})"});

    // The query is sent already percent-encoded and must be recorded exactly as sent, apart from
    // the path.
    const auto answer = client->Post("/token?grant=a%20b", {{"Authorization", "Bearer abc"}},
                                     "code=1&x=2", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(answer->get_header_value("X-Mark"), "1");
    // 11 is the byte count of {"ok":true}: two braces, the quoted key of four bytes, a colon and
    // the four bytes of true.
    EXPECT_EQ(answer->get_header_value("Content-Length"), "11");

    // No route matches this GET, so the answer is 404 with an empty body, yet the request is still
    // recorded as the second one.
    const auto missing = client->Get("/elsewhere");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const RecordedRequest& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/token");
    EXPECT_EQ(post.query, "grant=a%20b");
    // Header names are looked up without regard to case: Authorization was sent, authorization is
    // asked for.
    EXPECT_EQ(post.header("authorization"), "Bearer abc");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // A header the client never sent, such as REMOTE_ADDR, reads as absent.
    EXPECT_EQ(post.header("REMOTE_ADDR"), std::nullopt);
    EXPECT_EQ(post.body, "code=1&x=2");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/elsewhere");
    EXPECT_EQ(requests[1].query, "");
}

TEST_F(HTTPSTestServerTest, IsNotTrustedByAClientOfAnotherAuthority) {
    TestCertificateAuthority other;
    server.route("GET", "/", TestResponse{.body = "secret"});
    // This client trusts a second authority, so it rejects the server's certificate and the
    // request fails with SSLServerVerification.
    const auto answer = clientTrusting(other, server.port())->Get("/");
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.error(), httplib::Error::SSLServerVerification);
}

TEST_F(HTTPSTestServerTest, LeavesRangesToTheHandler) {
    const std::string content = "0123456789";
    // The handler, not the server, decides on ranges. It answers 206 only for exactly bytes=4-,
    // sending bytes 4 to 9 of the ten, hence bytes 4-9/10 and the six bytes 456789.
    server.route("GET", "/file", [content](const RecordedRequest& request) {
        if (request.header("Range") != "bytes=4-") {
            return TestResponse{.body = content};
        }
        return TestResponse{.status = 206,
                            .headers = {{"Content-Range", "bytes 4-9/10"}},
                            .body = content.substr(4)};
    });

    const auto partial = client->Get("/file", {{"Range", "bytes=4-"}});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->status, 206);
    EXPECT_EQ(partial->body, "456789");
    EXPECT_EQ(partial->get_header_value("Content-Range"), "bytes 4-9/10");

    // The handler ignores any other range, and the plain 200 without Content-Range shows the
    // server adds no range handling of its own.
    const auto ignored = client->Get("/file", {{"Range", "bytes=2-"}});
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->status, 200);
    EXPECT_EQ(ignored->body, content);
    EXPECT_FALSE(ignored->has_header("Content-Range"));
}

TEST_F(HTTPSTestServerTest, SendsNeitherCompressedNorFollowedAnswers) {
    // The Location points at plain HTTP on port 1 of loopback, so a 307 reaching the client shows
    // the answer came through as sent.
    server.route("GET", "/data", TestResponse::json(200, std::string(4096, 'a')));
    server.route("GET", "/moved", TestResponse::redirect(307, "http://127.0.0.1:1/x"));

    // The client offers gzip and deflate, yet the answer carries no Content-Encoding and its raw
    // body equals the 4096 bytes.
    const auto data = client->Get("/data", {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->has_header("Content-Encoding"));
    EXPECT_EQ(data->body, std::string(4096, 'a'));

    const auto moved = client->Get("/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(moved->get_header_value("Location"), "http://127.0.0.1:1/x");
}

TEST_F(HTTPSTestServerTest, SendsASlowBodyWhole) {
    std::string body;
    // Builds 1000 bytes cycling through a to z, so a piece sent twice or out of order would change
    // the body.
    for (int i = 0; i < 1000; ++i) {
        body += static_cast<char>('a' + i % 26);
    }
    // 100-byte pieces make ten pieces with pauses between them. A Content-Length of 1000 shows the
    // length is still sent before the body.
    server.route("GET", "/slow", TestResponse{.body = body, .chunkSize = 100, .chunkPause = 5ms});

    const auto answer = client->Get("/slow");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, body);
    EXPECT_EQ(answer->get_header_value("Content-Length"), "1000");
}

TEST_F(HTTPSTestServerTest, DropsTheConnectionMidBody) {
    // dropAfter counts bytes, not pieces: with 64-byte pieces the connection ends after
    // 64+64+64+64+44 = 300 bytes, in the middle of a piece.
    server.route("GET", "/drop",
                 TestResponse{.body = std::string(1000, 'z'), .chunkSize = 64, .dropAfter = 300});
    std::string received;
    // The receiver callback keeps what arrived before the drop, while the Get itself fails because
    // the body is short.
    const auto answer = client->Get("/drop", [&](const char* data, std::size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(answer);
    EXPECT_EQ(received, std::string(300, 'z'));
}

TEST_F(HTTPSTestServerTest, SendsAnEndlessBodyUntilTheClientLeaves) {
    // endless repeats the ten-byte body without end, so only the client's leaving stops it.
    server.route("GET", "/endless", TestResponse{.body = "0123456789", .endless = true});
    server.route("GET", "/after", TestResponse{.body = "still here"});
    std::string received;
    const auto answer = client->Get("/endless", [&](const char* data, std::size_t length) {
        received.append(data, length);
        // Returning false once 3 MiB (3,145,728 bytes) have arrived cancels the transfer, which is
        // why the Get gives no answer.
        return received.size() < 3 * 1024 * 1024;
    });
    EXPECT_FALSE(answer);
    ASSERT_GE(received.size(), 3U * 1024 * 1024);
    // The first 25 bytes show the body repeated: 0123456789 twice, then 01234.
    EXPECT_EQ(received.substr(0, 25), "0123456789012345678901234");

    // A request after the abandoned one is still answered, so the server kept serving after the
    // client left.
    const auto after = client->Get("/after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "still here");
}

// A delayed or missing answer, or a body that stops coming, holds the client until the server
// stops: the server neither sends more nor closes the connection before, whatever time passes.
TEST(HTTPSTestServerStop, EndsWaitingHandlers) {
    // Each case leaves the handler waiting: a ten-minute delay before the head, no answer at all,
    // or a body that stops after four bytes, which are then all the client has.
    const struct {
        const char* name;
        TestResponse response;
        std::string received;
    } cases[] = {
        {"head delay", TestResponse{.headDelay = 10min}, ""},
        {"never answers", TestResponse{.neverAnswers = true}, ""},
        {"stalled body", TestResponse{.body = "0123456789", .stallAfter = 4}, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestCertificateAuthority authority;
        // Held in a unique_ptr so that reset can destroy, and so stop, the server while the client
        // thread is still waiting.
        auto server = std::make_unique<HTTPSTestServer>(authority);
        server->route("GET", "/stall", c.response);
        auto client = clientTrusting(authority, server->port());
        // receivedSize is atomic because the client thread writes it while this thread polls it.
        // received and endedAfterTheStop are read only after join, which orders those accesses.
        std::atomic<std::size_t> receivedSize = 0;
        std::atomic<bool> stopping = false;
        bool endedAfterTheStop = false;
        std::string received;
        // Get blocks in this thread until the server ends the connection. endedAfterTheStop then
        // records whether that happened only after stopping was set.
        std::thread waiting([&] {
            client->Get("/stall", [&](const char* data, std::size_t length) {
                received.append(data, length);
                receivedSize = received.size();
                return true;
            });
            endedAfterTheStop = stopping;
        });
        // Waiting for the recorded request and then for the expected bytes ensures the handler is
        // already waiting when the stop begins. That is no bytes in the first two cases and 0123
        // in the third.
        server->waitForRequests(1);
        runEventsUntil([&] { return receivedSize >= c.received.size(); });
        // stopping is set before reset, so a Get that returned on its own before the stop leaves
        // endedAfterTheStop false.
        stopping = true;
        server.reset(); // returns only once the handler has ended
        waiting.join();
        EXPECT_TRUE(endedAfterTheStop);
        EXPECT_EQ(received, c.received);
    }
}

// A client that has made its connection and sends nothing (as Qt keeps a spare one) holds up no
// stop: the server ends the connection.
TEST(HTTPSTestServerStop, EndsAnIdleConnection) {
    TestCertificateAuthority authority;
    auto server = std::make_unique<HTTPSTestServer>(authority);
    // A raw socket and an OpenSSL client connect, finish the handshake and then send no request.
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(server->port()));
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // A new OpenSSL client context verifies no certificate by default, so the handshake needs no
    // trust in the test authority.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    SSL_set_fd(tls.get(), socket.get());
    // Once the handshake is done, the server has the connection and waits for a request.
    ASSERT_EQ(SSL_connect(tls.get()), 1);

    server.reset(); // returns only once every connection has ended

    char byte = 0;
    // Were the connection still open, SSL_read would block here; 0 or less means it was closed or
    // broken.
    EXPECT_LE(SSL_read(tls.get(), &byte, 1), 0);
}

} // namespace
