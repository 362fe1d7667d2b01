#include "HTTPSTestServer.h"

#include <httplib.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace varnel::test {

namespace {

// Longer than any test may run.
constexpr time_t patienceSeconds = 3600;

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> findHeader(const TestHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// cpp-httplib adds the peer's and its own address to the request headers.
bool isAddedByServer(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return findHeader(headers, name);
}

TestResponse TestResponse::json(int status, std::string body) {
    return TestResponse{.status = status,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body)};
}

TestResponse TestResponse::redirect(int status, std::string location) {
    return TestResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

TestResponse TestResponse::chunked(int status, TestHeaders headers, std::string body,
                                   std::size_t chunkSize) {
    if (chunkSize == 0) {
        throw std::invalid_argument("a chunk needs bytes");
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Chunked\r\n";
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    auto shared = std::make_shared<const std::string>(std::move(body));
    return TestResponse{.raw = [head = std::move(head), body = std::move(shared),
                                chunkSize](const RawSend& send) {
        constexpr std::size_t sendSize = 16384;
        if (!send(head)) {
            return;
        }
        std::string out;
        char size[32];
        for (std::size_t offset = 0; offset < body->size(); offset += chunkSize) {
            const std::size_t length = std::min(chunkSize, body->size() - offset);
            const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", length);
            if (out.size() + std::size_t(sizeLength) + length + 2 > sendSize && !out.empty()) {
                if (!send(out)) {
                    return;
                }
                out.clear();
            }
            out.append(size, std::size_t(sizeLength)).append(*body, offset, length).append("\r\n");
        }
        send(out + "0\r\n\r\n");
    }};
}

struct HTTPSTestServer::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool acceptingEnded = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> requests;

    // Waits for the duration; false when the server began to stop meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, duration, [this] { return stopping; });
    }

    void waitUntilStopping() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping; });
    }

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void endAccepting() {
        {
            std::lock_guard lock(mutex);
            acceptingEnded = true;
        }
        wake.notify_all();
    }

    void waitUntilAcceptingEnded() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return acceptingEnded; });
    }
};

namespace {

RecordedRequest record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    const std::size_t question = request.target.find('?');
    recorded.path = request.target.substr(0, question);
    if (question != std::string::npos) {
        recorded.query = request.target.substr(question + 1);
    }
    for (const auto& [name, value] : request.headers) {
        if (!isAddedByServer(name)) {
            recorded.headers.emplace_back(name, value);
        }
    }
    recorded.body = request.body;
    return recorded;
}

using StatePointer = std::shared_ptr<HTTPSTestServer::State>;

// Sends [offset, end) of the body, in pieces with pauses when asked; false ends the connection.
bool writeBodyPiece(const StatePointer& state, const std::shared_ptr<const TestResponse>& answer,
                    std::size_t offset, std::size_t end, httplib::DataSink& sink) {
    if (offset >= end) {
        // Only reached when dropAfter or stallAfter cut the body short.
        if (answer->stallAfter) {
            state->waitUntilStopping();
        }
        return false;
    }
    const std::size_t piece =
        answer->chunkSize == 0 ? end - offset : std::min(answer->chunkSize, end - offset);
    if (!sink.write(answer->body.data() + offset, piece)) {
        return false;
    }
    return answer->chunkPause.count() == 0 || state->pause(answer->chunkPause);
}

// One TLS write of all the bytes; false when the connection has ended.
bool sendAll(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent =
            ::SSL_write(ssl, bytes.data(), int(std::min<std::size_t>(bytes.size(), INT_MAX)));
        if (sent > 0) {
            bytes.remove_prefix(std::size_t(sent));
            continue;
        }
        const int error = ::SSL_get_error(ssl, sent);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            return false;
        }
        pollfd ready{.fd = ::SSL_get_fd(ssl), .events = POLLIN | POLLOUT, .revents = 0};
        ::poll(&ready, 1, -1);
    }
    return true;
}

// Sends the raw answer on the request's connection. Closing the TLS session afterwards makes
// cpp-httplib's own answer fail to go out, and ends the connection.
void deliverRaw(const TestResponse& response, const httplib::Request& request) {
    // The request object is not const at its origin.
    SSL* const ssl = const_cast<SSL*>(request.ssl);
    response.raw([ssl](std::string_view bytes) { return sendAll(ssl, bytes); });
    ::SSL_shutdown(ssl);
}

void deliver(const StatePointer& state, TestResponse response, const httplib::Request& request,
             httplib::Response& out) {
    if (response.headDelay.count() > 0) {
        state->pause(response.headDelay);
    }
    if (response.neverAnswers) {
        state->waitUntilStopping();
    }
    if (response.raw) {
        deliverRaw(response, request);
        return;
    }
    out.status = response.status;
    const std::string contentType =
        findHeader(response.headers, "Content-Type").value_or("application/octet-stream");
    for (const auto& [name, value] : response.headers) {
        if (!equalIgnoringCase(name, "Content-Type")) {
            out.set_header(name, value);
        }
    }
    if (response.endless) {
        if (response.body.empty()) {
            throw std::invalid_argument("an endless body needs bytes to repeat");
        }
        // Whole repetitions of at least 16 KiB per write, so the stream stays continuous.
        const std::string once = response.body;
        while (response.body.size() < 16384) {
            response.body += once;
        }
    }
    auto answer = std::make_shared<const TestResponse>(std::move(response));
    if (answer->endless) {
        out.set_chunked_content_provider(
            contentType, [state, answer](std::size_t offset, httplib::DataSink& sink) {
                return !state->isStopping() &&
                       writeBodyPiece(state, answer, offset % answer->body.size(),
                                      answer->body.size(), sink);
            });
        return;
    }
    const bool plain = answer->chunkSize == 0 && answer->chunkPause.count() == 0 &&
                       !answer->dropAfter.has_value() && !answer->stallAfter.has_value();
    if (plain) {
        out.set_content(answer->body, contentType);
        return;
    }
    const std::size_t end =
        std::min({answer->dropAfter.value_or(answer->body.size()),
                  answer->stallAfter.value_or(answer->body.size()), answer->body.size()});
    out.set_content_provider(
        answer->body.size(), contentType,
        [state, answer, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return writeBodyPiece(state, answer, offset, end, sink);
        });
}

// cpp-httplib's thread pool, telling the server when the accept loop has ended: the pool is shut
// down right after it.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(StatePointer state) : state_(std::move(state)) {}

    void enqueue(std::function<void()> serve) override { pool_.enqueue(std::move(serve)); }
    void shutdown() override {
        state_->endAccepting();
        pool_.shutdown(); // returns once every connection has ended
    }

private:
    StatePointer state_;
    httplib::ThreadPool pool_{CPPHTTPLIB_THREAD_POOL_COUNT};
};

// Shuts down every connection the server on `port` holds, so that its threads end at once: an
// idle connection (Qt keeps a spare one open for two minutes, and never sends a request on it)
// would keep a thread waiting for a request that never comes. Each descriptor is checked and
// shut down through a copy, so a number that is closed and reused meanwhile is never mistaken.
void shutDownConnections(int port) {
    DIR* const folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue; // "." and ".."
        }
        const UniqueFd copy(::fcntl(std::atoi(entry->d_name), F_DUPFD_CLOEXEC, 0));
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (copy &&
            ::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
            local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ::getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) {
            ::shutdown(copy.get(), SHUT_RDWR);
        }
    }
    ::closedir(folder);
}

} // namespace

HTTPSTestServer::HTTPSTestServer(const TestCertificateAuthority& authority)
    : state_(std::make_shared<State>()) {
    const Identity identity = authority.issueServerIdentity();
    server_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
    if (!server_->is_valid()) {
        throw std::runtime_error("test server: TLS setup failed");
    }
    // One request per connection: no idle keep-alive connection holds up the server's stop.
    server_->set_keep_alive_max_count(1);
    server_->new_task_queue = [state = state_] { return new ConnectionThreads(state); };
    // No time limit of the server ends a connection within a test: a client that a loaded
    // machine holds up between its handshake and its request, or while it reads, is served all
    // the same (cpp-httplib's own limits are 1 to 5 seconds).
    server_->set_keep_alive_timeout(patienceSeconds);
    server_->set_read_timeout(patienceSeconds, 0);
    server_->set_write_timeout(patienceSeconds, 0);

    auto dispatch = [state = state_](const httplib::Request& request, httplib::Response& out) {
        RecordedRequest recorded = record(request);
        Handler handler;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(recorded);
            const auto found = state->routes.find({recorded.method, recorded.path});
            if (found != state->routes.end()) {
                handler = found->second;
            }
        }
        state->wake.notify_all();
        // Answers go out as scripted: cpp-httplib would otherwise cut a body to a requested
        // range itself (even of a 200 answer) and compress text for a client that accepts it.
        // The request object is not const at its origin.
        auto& acted = const_cast<httplib::Request&>(request);
        acted.ranges.clear();
        acted.headers.erase("Accept-Encoding");
        deliver(state, handler ? handler(recorded) : TestResponse{.status = 404}, request, out);
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    server_->Put(".*", dispatch);
    server_->Patch(".*", dispatch);
    server_->Delete(".*", dispatch);
    server_->Options(".*", dispatch);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    }
    auto listening = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread([server = server_.get(), listening] {
        server->listen_after_bind();
        *listening = false;
    });
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running() && *listening) {
        std::this_thread::yield();
    }
    if (!server_->is_running()) {
        server_->stop();
        thread_.join();
        throw std::runtime_error("test server: did not start");
    }
}

HTTPSTestServer::~HTTPSTestServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    server_->stop();
    // No connection comes any more; the ones still open end now, whatever their clients do.
    state_->waitUntilAcceptingEnded();
    shutDownConnections(port_);
    thread_.join();
}

void HTTPSTestServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HTTPSTestServer::route(std::string method, std::string path, TestResponse response) {
    route(std::move(method), std::move(path),
          [response = std::move(response)](const RecordedRequest&) { return response; });
}

namespace {

QUrl loopbackURL(int port, const QString& pathAndQuery) {
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port) + pathAndQuery, QUrl::StrictMode);
}

} // namespace

QUrl HTTPSTestServer::url(const QString& pathAndQuery) const {
    return loopbackURL(port_, pathAndQuery);
}

std::vector<RecordedRequest> HTTPSTestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void HTTPSTestServer::waitForRequests(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return state_->requests.size() >= count; });
}

RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("refusing port: cannot bind to 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

QUrl RefusingPort::url(const QString& pathAndQuery) const {
    return loopbackURL(port_, pathAndQuery);
}

} // namespace varnel::test
