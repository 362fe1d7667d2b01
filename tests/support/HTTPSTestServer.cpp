#include "HTTPSTestServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace varnel::test {

namespace {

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

struct HTTPSTestServer::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> requests;

    // Waits for the duration; false when the server began to stop meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, duration, [this] { return stopping; });
    }

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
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
        return false; // only reached when dropAfter cut the body short
    }
    const std::size_t piece =
        answer->chunkSize == 0 ? end - offset : std::min(answer->chunkSize, end - offset);
    if (!sink.write(answer->body.data() + offset, piece)) {
        return false;
    }
    return answer->chunkPause.count() == 0 || state->pause(answer->chunkPause);
}

void deliver(const StatePointer& state, TestResponse response, httplib::Response& out) {
    if (response.headDelay.count() > 0) {
        state->pause(response.headDelay);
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
    const bool plain =
        answer->chunkSize == 0 && answer->chunkPause.count() == 0 && !answer->dropAfter.has_value();
    if (plain) {
        out.set_content(answer->body, contentType);
        return;
    }
    const std::size_t end =
        std::min(answer->dropAfter.value_or(answer->body.size()), answer->body.size());
    out.set_content_provider(
        answer->body.size(), contentType,
        [state, answer, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return writeBodyPiece(state, answer, offset, end, sink);
        });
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
    server_->set_keep_alive_timeout(1);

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
        // Answers go out as scripted: cpp-httplib would otherwise cut a body to a requested
        // range itself (even of a 200 answer) and compress text for a client that accepts it.
        // The request object is not const at its origin.
        auto& acted = const_cast<httplib::Request&>(request);
        acted.ranges.clear();
        acted.headers.erase("Accept-Encoding");
        deliver(state, handler ? handler(recorded) : TestResponse{.status = 404}, out);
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
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    for (int attempt = 0; attempt < 5000 && !server_->is_running(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
