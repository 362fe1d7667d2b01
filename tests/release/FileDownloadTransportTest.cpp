#include "release/CurlFileDownloadTransport.h"

#include "common/FileOperations.h"
#include "release/ReleaseDownloader.h"

#include "FaultInjection.h"
#include "ForkedChild.h"
#include "Gate.h"
#include "HTTPSTestServer.h"
#include "PrivateMounts.h"
#include "ReleaseErrorPrinters.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace varnel;
using varnel::test::HTTPSTestServer;
using varnel::test::InjectedFault;
using varnel::test::Pipe;
using varnel::test::RawSend;
using varnel::test::RecordedRequest;
using varnel::test::RefusingPort;
using varnel::test::runSync;
using varnel::test::runSyncFailure;
using varnel::test::TemporaryHome;
using varnel::test::TestCertificateAuthority;
using varnel::test::TestResponse;

namespace {

using namespace std::chrono_literals;

// Sets environment variables (an empty value removes one) for its lifetime.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::pair<const char*, QByteArray>> values) {
        for (const auto& [name, value] : values) {
            saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name))
                                                                      : std::nullopt);
            value.isEmpty() ? qunsetenv(name) : qputenv(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            value ? qputenv(name, *value) : qunsetenv(name);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

constexpr int endless = -1;

// A raw answer of many lines: `head`, then `count` lines made by `line` (or lines until the
// client goes away), then `tail`. The lines go out in sends of 16 KiB, or each on its own with
// `pause` after it.
struct Lines {
    std::string head;
    std::function<std::string(int)> line;
    int count;
    std::string tail;
    std::chrono::milliseconds pause{0};
};

TestResponse linesAnswer(Lines lines) {
    return TestResponse{.raw = [lines = std::move(lines)](const RawSend& send) {
        std::string out = lines.head;
        for (int i = 0; lines.count == endless || i < lines.count; ++i) {
            out += lines.line(i);
            if (lines.pause.count() > 0 || out.size() >= 16384) {
                if (!send(out)) {
                    return;
                }
                out.clear();
                std::this_thread::sleep_for(lines.pause);
            }
        }
        send(out + lines.tail);
    }};
}

std::string field(int i) {
    return "X-Field-" + std::to_string(i) + ": v\r\n";
}

const std::string okHead = "HTTP/1.1 200 OK\r\n";
// A chunked body of two bytes; its trailers follow.
const std::string chunkedBody = okHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";

class FileDownloadTransportTest : public testing::Test {
protected:
    HTTPRequest request(const QString& path, qint64 maximumBodySize = 1'000'000) const {
        HTTPRequest prepared(server.url(path), maximumBodySize);
        prepared.headers = {{"Accept", "application/octet-stream"}, {"Range", "bytes=10-"}};
        return prepared;
    }

    QCoro::Task<FileDownload> start(HTTPRequest prepared, std::stop_token stopToken = {}) {
        return transport.download(
            std::move(prepared), folder.get(),
            [this](QByteArrayView piece, qint64 written, int status) {
                // The bytes reported are in the file already.
                for (const QString& name : entries()) {
                    EXPECT_GE(QFileInfo(home.filePath(name)).size(), written);
                }
                received.append(piece);
                EXPECT_EQ(received.size(), written);
                reports.emplace_back(written, status);
            },
            std::move(stopToken));
    }

    FileDownload fetch(HTTPRequest prepared) { return runSync(start(std::move(prepared))); }

    QStringList entries() const {
        return QDir(home.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    TemporaryHome home;
    UniqueFd folder = files::openDirectory(home.path());
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
    CurlFileDownloadTransport transport{authority.clientConfiguration()};
    std::vector<std::pair<qint64, int>> reports;
    // The pieces handed to the progress callable, one after the other.
    QByteArray received;
};

TEST_F(FileDownloadTransportTest, EveryAnswerWithAStatusComesBackWithItsBodyInAFile) {
    const struct {
        int status;
        std::string body;
    } cases[] = {{200, "the package"},
                 {206, "the rest"},
                 {404, "no such package"},
                 {500, "server trouble"},
                 {304, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server.route(
            "GET", "/p",
            TestResponse{.status = c.status, .headers = {{"X-Answer", "yes"}}, .body = c.body});
        reports.clear();
        received.clear();

        const FileDownload download = fetch(request(QStringLiteral("/p")));

        EXPECT_EQ(download.response.statusCode, c.status);
        EXPECT_EQ(download.response.header("x-answer"), "yes");
        EXPECT_EQ(download.response.url, server.url(QStringLiteral("/p")));
        EXPECT_TRUE(download.fileName.startsWith(".incoming-"));
        const QString name = QString::fromUtf8(download.fileName);
        EXPECT_EQ(home.readFile(name), QByteArray::fromStdString(c.body));
        EXPECT_EQ(received, QByteArray::fromStdString(c.body));
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(home.filePath(name)).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        if (!c.body.empty()) {
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back(), std::make_pair(qint64(c.body.size()), c.status));
        }
        QFile::remove(home.filePath(name));
    }
    for (const RecordedRequest& sent : server.requests()) {
        EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
        EXPECT_EQ(sent.header("Range"), "bytes=10-");
        EXPECT_EQ(sent.header("Cookie"), std::nullopt);
    }
}

TEST_F(FileDownloadTransportTest, FollowsHTTPSRedirectsWithTheSameHeaders) {
    // The body of a redirect is no part of the download.
    TestResponse moved =
        TestResponse::redirect(302, server.url(QStringLiteral("/moved")).toString().toStdString());
    moved.body = "moved over there";
    server.route("GET", "/old", moved);
    server.route("GET", "/moved", TestResponse::redirect(307, "/new"));
    server.route("GET", "/new",
                 TestResponse{.status = 206,
                              .headers = {{"Content-Range", "bytes 10-14/15"}},
                              .body = "final"});

    const FileDownload download = fetch(request(QStringLiteral("/old")));

    EXPECT_EQ(download.response.statusCode, 206);
    EXPECT_EQ(download.response.url, server.url(QStringLiteral("/new")));
    EXPECT_EQ(home.readFile(QString::fromUtf8(download.fileName)), "final");
    EXPECT_EQ(received, "final");
    // Qt sends a request again on a fresh connection when the server has closed the one it
    // kept alive, so a place may be asked twice in a row; the order of places is what counts.
    const std::vector<RecordedRequest> sent = server.requests();
    std::vector<std::string> places;
    for (const RecordedRequest& request : sent) {
        if (places.empty() || places.back() != request.path) {
            places.push_back(request.path);
        }
    }
    EXPECT_EQ(places, (std::vector<std::string>{"/old", "/moved", "/new"}));
    EXPECT_EQ(sent.back().header("Range"), "bytes=10-");
    EXPECT_EQ(sent.back().header("Accept"), "application/octet-stream");
}

// A redirect that is not followed is the server's answer: its 3xx comes back for the downloader
// to refuse like any status but 200 and 206.
TEST_F(FileDownloadTransportTest, ARedirectItDoesNotFollowIsTheAnswer) {
    const std::string self = server.url(QStringLiteral("/old")).toString().toStdString();
    const struct {
        const char* name;
        TestResponse answer;
        bool followed;
    } cases[] = {
        {"to plain http",
         TestResponse::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/new"),
         false},
        {"to ftp", TestResponse::redirect(301, "ftp://127.0.0.1:1/new"), false},
        {"without Location", TestResponse{.status = 307}, false},
        // Followed until Qt gives up.
        {"to itself", TestResponse::redirect(302, self), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/old", c.answer);
        const std::size_t requestsBefore = server.requests().size();

        const FileDownload download = fetch(request(QStringLiteral("/old")));

        EXPECT_EQ(download.response.statusCode, c.answer.status);
        EXPECT_EQ(entries(), QStringList{QString::fromUtf8(download.fileName)});
        EXPECT_EQ(server.requests().size() - requestsBefore > 1, c.followed);
        QFile::remove(home.filePath(QString::fromUtf8(download.fileName)));
    }
}

TEST_F(FileDownloadTransportTest, ABodyFileThatCannotBeMadeOrWrittenIsAFileSystemError) {
    server.route("GET", "/p", TestResponse{.body = "the package"});
    const struct {
        const char* call;
        int error;
    } cases[] = {{"openat", ENOSPC}, {"write", EDQUOT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const InjectedFault fault({.call = c.call, .error = c.error});

        EXPECT_EQ(runSyncFailure<ReleaseDownloadError>(start(request(QStringLiteral("/p")))),
                  ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, c.error));
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(entries(), QStringList());
    }
}

TEST_F(FileDownloadTransportTest, StopsABodyAboveItsCapAndStillReturnsTheAnswer) {
    const struct {
        const char* path;
        int status;
        std::size_t size;
        bool tooLarge;
    } cases[] = {
        {"/fits", 200, 5000, false},
        {"/big", 200, 5001, true},
        {"/missing", 404, 100'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server.route("GET", c.path,
                     TestResponse{.status = c.status, .body = std::string(c.size, 'b')});
        reports.clear();
        received.clear();

        const FileDownload download = fetch(request(QString::fromLatin1(c.path), 5000));

        EXPECT_EQ(download.bodyTooLarge, c.tooLarge);
        EXPECT_EQ(download.response.statusCode, c.status);
        const QByteArray body = home.readFile(QString::fromUtf8(download.fileName));
        if (!c.tooLarge) {
            EXPECT_EQ(body.size(), qsizetype(c.size));
        }
        EXPECT_LE(body.size(), 5000);
        for (const auto& [written, status] : reports) {
            EXPECT_LE(written, 5000);
        }
        QFile::remove(home.filePath(QString::fromUtf8(download.fileName)));
    }
}

// Each request can end only one way: the silent server never answers, so only the time-out ends
// the first; the second's body stops after its first piece, so only the stop ends it.
TEST_F(FileDownloadTransportTest, TellsATimeOutFromAStopAndRemovesTheFile) {
    server.route("GET", "/silent", TestResponse{.neverAnswers = true});
    server.route("GET", "/slow", TestResponse{.body = std::string(10000, 's'), .stallAfter = 500});

    HTTPRequest quiet = request(QStringLiteral("/silent"));
    quiet.timeout = 300ms;
    EXPECT_EQ(runSyncFailure<UrlError>(start(quiet)), UrlError(UrlError::timedOut));
    EXPECT_EQ(entries(), QStringList());

    std::stop_source stop;
    EXPECT_EQ(runSyncFailure<UrlError>(transport.download(
                  request(QStringLiteral("/slow")), folder.get(),
                  [&](QByteArrayView, qint64, int) { stop.request_stop(); }, stop.get_token())),
              UrlError(UrlError::cancelled));
    EXPECT_EQ(entries(), QStringList());
}

TEST_F(FileDownloadTransportTest, ReportsTransportFailuresWithThePlatformCodes) {
    server.route("GET", "/drop", TestResponse{.body = std::string(5000, 'd'), .dropAfter = 1000});
    server.route("GET", "/fine", TestResponse{.body = "fine"});
    // Curl refuses a head line above 100 KiB as if memory had run out.
    server.route("GET", "/long-line",
                 TestResponse{.headers = {{"X-Long", std::string(110'000, 'l')}}, .body = "fine"});
    const RefusingPort refusing;
    QUrl plain = server.url(QStringLiteral("/fine"));
    plain.setScheme(QStringLiteral("http"));
    const struct {
        const char* name;
        QUrl url;
        int code;
    } cases[] = {
        {"drop mid-body", server.url(QStringLiteral("/drop")), UrlError::networkConnectionLost},
        {"refused", refusing.url(QStringLiteral("/fine")), UrlError::cannotConnectToHost},
        {"a head line longer than curl takes", server.url(QStringLiteral("/long-line")),
         UrlError::badServerResponse},
        {"plain http", plain, UrlError::unsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runSyncFailure<UrlError>(start(HTTPRequest(c.url, 1'000'000))), UrlError(c.code));
        EXPECT_EQ(entries(), QStringList());
    }
    // Nothing went out over plain http.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Head and trailer lines are held to one bound per answer, in number and in bytes: a flood is
// refused as a bad answer after a bounded amount of work, also one that would never end.
TEST_F(FileDownloadTransportTest, RefusesAnAnswerThatCarriesTooManyLines) {
    const auto wideField = [](int i) {
        return "X-Field-" + std::to_string(i) + ": " + std::string(8000, 'w') + "\r\n";
    };
    const std::string plainEnd = "Content-Length: 2\r\n\r\nok";
    const struct {
        const char* name;
        Lines answer;
    } cases[] = {
        {"a flood of head lines", {okHead, field, 20'000, plainEnd}},
        {"head lines of many bytes", {okHead, wideField, 40, plainEnd}},
        {"an endless head", {okHead, field, endless, ""}},
        {"a flood of trailer lines", {chunkedBody, field, 20'000, "\r\n"}},
        {"an endless stream of trailer lines", {chunkedBody, field, endless, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/p", linesAnswer(c.answer));

        EXPECT_EQ(runSyncFailure<UrlError>(start(request(QStringLiteral("/p")))),
                  UrlError(UrlError::badServerResponse));
        EXPECT_EQ(entries(), QStringList());
    }
}

// Only body bytes count as progress: an answer that trickles lines, each well within the
// time-out, still times out. The server's pauses make the lines take twice the time-out for
// certain, and no body byte comes meanwhile.
TEST_F(FileDownloadTransportTest, HeadAndTrailerLinesDoNotKeepAnAnswerAlive) {
    const struct {
        const char* name;
        Lines answer;
    } cases[] = {
        {"head lines", {okHead, field, 40, "Content-Length: 2\r\n\r\nok", 50ms}},
        {"trailer lines", {chunkedBody, field, 40, "\r\n", 50ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/p", linesAnswer(c.answer));
        HTTPRequest trickled = request(QStringLiteral("/p"));
        trickled.timeout = 1s;

        EXPECT_EQ(runSyncFailure<UrlError>(start(trickled)), UrlError(UrlError::timedOut));
        EXPECT_EQ(entries(), QStringList());
    }
}

// The server asks for the stop halfway through what it sends: what comes after it is read after
// the stop, so the call must end as stopped, whatever part of the answer that is.
TEST_F(FileDownloadTransportTest, AStopTakesEffectAtTheNextPieceWhateverIsRead) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"the head", okHead + "X-First: 1\r\n", "X-Second: 2\r\nContent-Length: 2\r\n\r\nok"},
        {"the body", okHead + "Content-Length: 4\r\n\r\nok", "ok"},
        {"the trailers", chunkedBody + "X-First: 1\r\n", "X-Second: 2\r\n\r\n"},
        {"a followed redirect",
         "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        const auto stopped = std::make_shared<test::Gate>();
        server.route("GET", "/p", TestResponse{.raw = [&c, &stop, stopped](const RawSend& send) {
                         send(c.before);
                         stop.request_stop();
                         stopped->open();
                         send(c.after);
                     }});
        // The next hop of the redirect answers only after the stop.
        server.route("GET", "/next", [stopped](const RecordedRequest&) {
            stopped->wait();
            return TestResponse{.body = "next"};
        });

        EXPECT_EQ(runSyncFailure<UrlError>(start(request(QStringLiteral("/p")), stop.get_token())),
                  UrlError(UrlError::cancelled));
        EXPECT_EQ(entries(), QStringList());
    }
}

// However small the pieces the body comes in, it is written in buffers: a write follows a full
// buffer or a wait for the network, which comes at most once per TLS record the server sent
// (its sends of 16 KiB), and the buffer holds at least a record. The file and the pieces handed
// over are the body.
TEST_F(FileDownloadTransportTest, WritesABodyOfTinyChunksInBuffers) {
    std::string body(256 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = char(i * 7 + i / 251);
    }
    TestResponse answer = TestResponse::chunked(200, {}, body, 1);
    const auto sends = std::make_shared<std::atomic<int>>(0);
    answer.raw = [inner = answer.raw, sends](const RawSend& send) {
        inner([&send, &sends](std::string_view bytes) {
            ++*sends;
            return send(bytes);
        });
    };
    server.route("GET", "/p", answer);
    // Counts the writes to files; never fires.
    const InjectedFault writes({.call = "write", .nth = std::numeric_limits<int>::max()});

    const FileDownload download = fetch(request(QStringLiteral("/p")));

    EXPECT_EQ(home.readFile(QString::fromUtf8(download.fileName)), QByteArray::fromStdString(body));
    EXPECT_EQ(received, QByteArray::fromStdString(body));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(qint64(body.size()), 200));
    EXPECT_GT(writes.seen(), 0);
    EXPECT_LE(writes.seen(), sends->load() + int(body.size() / 16384));
}

TEST_F(FileDownloadTransportTest, AStopEndsTheWaitForASilentServer) {
    std::stop_source stop;
    server.route("GET", "/silent", [&stop](const RecordedRequest&) {
        stop.request_stop(); // on the server's thread, while the transport waits
        return TestResponse{.neverAnswers = true};
    });
    EXPECT_EQ(runSyncFailure<UrlError>(start(request(QStringLiteral("/silent")), stop.get_token())),
              UrlError(UrlError::cancelled));
    EXPECT_EQ(entries(), QStringList());
}

// The time-out ends a transfer when nothing moves for that long, as the platform's does, not
// when the whole transfer takes longer: the server's own pauses make the body take longer than the
// time-out for certain, and each pause is a hundredth of it, so that only a machine that stalls a
// thread for seconds could make one look like silence.
TEST_F(FileDownloadTransportTest, WaitsForASlowBodyWhileBytesKeepComing) {
    server.route("GET", "/slow",
                 TestResponse{.body = std::string(6000, 's'), .chunkSize = 50, .chunkPause = 50ms});
    HTTPRequest slow = request(QStringLiteral("/slow"));
    slow.timeout = 5s; // the 120 pieces take at least 6 s
    const FileDownload download = fetch(slow);
    EXPECT_EQ(home.readFile(QString::fromUtf8(download.fileName)), QByteArray(6000, 's'));
}

// Curl on its own would send a user name and password of the URL unasked, and would take a proxy
// from the environment; the program sends neither and reads no environment variable.
TEST_F(FileDownloadTransportTest, SendsNoCredentialsAndTakesNoProxyFromTheEnvironment) {
    server.route("GET", "/p", TestResponse{.body = "the package"});
    const RefusingPort proxy;
    const QByteArray proxyURL = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    const ScopedEnvironment environment({{"https_proxy", proxyURL},
                                         {"HTTPS_PROXY", proxyURL},
                                         {"ALL_PROXY", proxyURL},
                                         {"no_proxy", {}},
                                         {"NO_PROXY", {}}});
    QUrl withCredentials = server.url(QStringLiteral("/p"));
    withCredentials.setUserName(QStringLiteral("user"));
    withCredentials.setPassword(QStringLiteral("secret"));

    const FileDownload download = fetch(HTTPRequest(withCredentials, 1'000'000));

    EXPECT_EQ(home.readFile(QString::fromUtf8(download.fileName)), "the package");
    // The answer names the URL as it was asked, for the downloader to refuse.
    EXPECT_EQ(download.response.url, withCredentials);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
}

// Fields of one name come back as one, their values joined, as Qt's reply gives them: two
// Content-Range fields make no valid range.
TEST_F(FileDownloadTransportTest, FieldsOfOneNameComeBackAsOne) {
    server.route("GET", "/p",
                 TestResponse{.status = 206,
                              .headers = {{"Content-Range", "bytes 10-14/15"},
                                          {"Content-Range", "bytes 10-12/15"}},
                              .body = "final"});

    const FileDownload download = fetch(request(QStringLiteral("/p")));

    EXPECT_EQ(download.response.header("content-range"), "bytes 10-14/15, bytes 10-12/15");
}

TEST_F(FileDownloadTransportTest, RefusesAServerOfAnotherAuthority) {
    TestCertificateAuthority other;
    CurlFileDownloadTransport untrusting(other.clientConfiguration());
    server.route("GET", "/p", TestResponse{.body = "x"});

    EXPECT_EQ(runSyncFailure<UrlError>(
                  untrusting.download(request(QStringLiteral("/p")), folder.get(), {}, {})),
              UrlError(UrlError::secureConnectionFailed));
    EXPECT_EQ(entries(), QStringList());
}

} // namespace

namespace {

constexpr int notPermitted = 77;

// The child's part of the test below: a transfer to a name that the system's resolver looks up
// in /etc/hosts only, a FIFO here that no one ever opens for writing, so that the lookup never
// ends. The stop is requested when the resolver has begun (it opens its configuration), when
// `stopWhenAsked`. Writes what the call ended with to `report`.
int resolveWhatIsNeverAnswered(const TemporaryHome& home, bool stopWhenAsked,
                               std::chrono::milliseconds timeout, int report) {
    const auto path = [&home](const char* name) {
        return QFile::encodeName(home.filePath(QString::fromLatin1(name))).toStdString();
    };
    try {
        if (!test::bindPrivately(
                {{path("hosts"), "/etc/hosts"}, {path("nsswitch.conf"), "/etc/nsswitch.conf"}})) {
            return notPermitted;
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    const UniqueFd folder = files::openDirectory(home.path());
    CurlFileDownloadTransport transport;
    const UniqueFd configuration(::inotify_init1(IN_CLOEXEC));
    if (!configuration ||
        ::inotify_add_watch(configuration.get(), path("nsswitch.conf").c_str(), IN_OPEN) < 0) {
        return 2;
    }
    std::stop_source stop;
    Pipe ended;
    std::thread asked([&] {
        std::array<pollfd, 2> events{
            pollfd{.fd = configuration.get(), .events = POLLIN, .revents = 0},
            pollfd{.fd = ended.read.get(), .events = POLLIN, .revents = 0}};
        if (::poll(events.data(), events.size(), -1) > 0 && events[0].revents != 0 &&
            stopWhenAsked) {
            stop.request_stop();
        }
    });
    HTTPRequest request(QUrl(QStringLiteral("https://never-answered.invalid/p")), 1000);
    request.timeout = timeout;
    const std::optional<UrlError> failure =
        runSyncFailure<UrlError>(transport.download(request, folder.get(), {}, stop.get_token()));
    ended.write.reset();
    asked.join();
    const std::string outcome =
        failure ? "UrlError " + std::to_string(failure->code()) : "answered";
    return ::write(report, outcome.data(), outcome.size()) == ssize_t(outcome.size()) ? 0 : 2;
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            text.append(buffer, std::size_t(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
}

} // namespace

// Curl resolves names on a thread of its own and, by default, waits for it when a transfer
// ends; the system's resolver may take many seconds, here for ever. A stop once the resolver
// has begun, and the time-out, end the call all the same.
TEST(CurlFileDownloadTransportResolution, AStopOrATimeOutDoesNotWaitForTheResolver) {
    const TemporaryHome home;
    ASSERT_EQ(::mkfifo(QFile::encodeName(home.filePath(QStringLiteral("hosts"))).constData(), 0600),
              0);
    home.writeFile(QStringLiteral("nsswitch.conf"), "hosts: files\n");
    const struct {
        const char* name;
        bool stopWhenAsked;
        std::chrono::milliseconds timeout;
        const char* outcome;
    } cases[] = {
        {"a stop once the resolver has begun", true, 1h, "UrlError -999"},
        {"the time-out", false, 300ms, "UrlError -1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe report;
        const pid_t child = test::startChild([&] {
            report.read.reset();
            return resolveWhatIsNeverAnswered(home, c.stopWhenAsked, c.timeout, report.write.get());
        });
        report.write.reset();
        const std::string outcome = readToEnd(report.read.get());
        const int status = test::waitFor(child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == notPermitted) {
            GTEST_SKIP() << "this system permits no mount namespace to the tests";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(outcome, c.outcome);
    }
}
