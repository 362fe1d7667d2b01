#pragma once

#include "TestCertificateAuthority.h"
#include "common/UniqueFd.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace varnel::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;  // the request target up to '?', as sent (not decoded)
    std::string query; // the request target after '?', as sent; empty without one
    TestHeaders headers;
    std::string body;

    // The first value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server answers. A plain answer is status, headers and body; the other members turn
// on the canned behaviours, which combine:
//
//     TestResponse{.status = 200, .body = R"({"products": []})"}
//     TestResponse{.body = big, .chunkSize = 1024, .chunkPause = 20ms}   // a slow body
//     TestResponse{.headDelay = 2s}                 // nothing at all for 2 s
//     TestResponse{.neverAnswers = true}            // nothing at all, ever (time-outs)
//     TestResponse{.body = data, .dropAfter = 100}  // Content-Length of all, then a drop
//     TestResponse{.body = data, .stallAfter = 100} // Content-Length of all, then nothing more
//     TestResponse{.body = "x", .endless = true}    // "x" repeated until the client leaves
//     TestResponse::redirect(307, "http://127.0.0.1:1/elsewhere")
//     TestResponse::chunked(200, {}, data, 1)       // chunked, a byte per chunk
//     TestResponse{.raw = [](const RawSend& send) { send("HTTP/1.1 200 OK\r\n..."); }}
//
// A request to an answer that never comes can only end on the client's side: its time-out or
// its cancel. The server itself never ends a connection for slowness (no read, write or idle
// time-out applies within a test), so on a loaded machine no request fails because a side was
// slow.
//
// The server sets Content-Length from the body (an endless body is sent chunked) and
// Content-Type from `headers`, else "application/octet-stream", and never compresses. A Range
// header is never acted upon by the server itself: a handler that wants ranges reads the header
// and answers 206 with its own Content-Range.
// Sends bytes on the connection as they are; false once the client has gone away.
using RawSend = std::function<bool(std::string_view bytes)>;

struct TestResponse {
    int status = 200;
    TestHeaders headers{};
    std::string body{};
    // Wait this long before sending anything; the wait ends early when the server stops.
    std::chrono::milliseconds headDelay{0};
    // Send nothing at all until the server stops.
    bool neverAnswers = false;
    // Send the body in pieces of this many bytes (0: in one piece) ...
    std::size_t chunkSize = 0;
    // ... with this pause after each piece.
    std::chrono::milliseconds chunkPause{0};
    // Announce the whole body, send only this many bytes of it, then close the connection.
    std::optional<std::size_t> dropAfter{};
    // Announce the whole body, send only this many bytes of it, then send nothing more until
    // the server stops.
    std::optional<std::size_t> stallAfter{};
    // Repeat the body (which must not be empty) until the client goes away or the server
    // stops.
    bool endless = false;
    // Answer with exactly the bytes this function sends (status line, head, body framing and
    // all; the other members but the delays do not apply), then end the connection: for answers
    // no well-formed server gives. Each call of `send` is one TLS write.
    std::function<void(const RawSend& send)> raw{};

    static TestResponse json(int status, std::string body);
    static TestResponse redirect(int status, std::string location);
    // A raw answer with the body in chunks of `chunkSize` bytes (chunked transfer coding),
    // as many as fit going out together in sends of 16 KiB.
    static TestResponse chunked(int status, TestHeaders headers, std::string body,
                                std::size_t chunkSize);
};

// A local HTTPS server on 127.0.0.1 for tests, with a certificate of the given authority
// (made at test time). It listens from construction to destruction on a free port, serves
// routes by method and exact path (anything else is 404 with an empty body), and records
// every request it receives, answered or not. Each connection serves one request.
//
//     TestCertificateAuthority authority;
//     HTTPSTestServer server(authority);
//     server.route("GET", "/v1/library", TestResponse::json(200, R"({"products": []})"));
//     server.route("GET", "/file", [](const RecordedRequest& request) {
//         return request.header("Range") ? partialAnswer(request) : wholeAnswer();
//     });
//     ... a client trusting authority.clientConfiguration() asks server.url("/v1/library")
//     EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");
//
// cpp-httplib refuses a request whose request line or a header line is longer than 8 KiB
// (400, before any handler runs, so it is not recorded).
//
// Handlers run on the server's own threads, one per connection, so they must not touch Qt
// objects of the test's thread; they may block (a stopping server ends the canned waits). The
// server has 8 such threads: a connection beyond 8 waiting ones waits for a free thread.
class HTTPSTestServer {
public:
    using Handler = std::function<TestResponse(const RecordedRequest&)>;

    explicit HTTPSTestServer(const TestCertificateAuthority& authority);
    ~HTTPSTestServer();
    HTTPSTestServer(const HTTPSTestServer&) = delete;
    HTTPSTestServer& operator=(const HTTPSTestServer&) = delete;

    // Routes may be added or replaced at any time; the newest for a method and path wins.
    void route(std::string method, std::string path, Handler handler);
    void route(std::string method, std::string path, TestResponse response);

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by the given path (and query).
    QUrl url(const QString& pathAndQuery = QString()) const;

    // Every request received so far, in the order of arrival.
    std::vector<RecordedRequest> requests() const;
    // Blocks until at least `count` requests have arrived; for tests whose thread runs no
    // event loop.
    void waitForRequests(std::size_t count) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

// A loopback port on which connections are refused: a TCP socket bound to 127.0.0.1 that
// never listens, so no other process can take the port while it lives.
class RefusingPort {
public:
    RefusingPort();

    int port() const { return port_; }
    QUrl url(const QString& pathAndQuery = QString()) const;

private:
    UniqueFd socket_;
    int port_ = -1;
};

} // namespace varnel::test
