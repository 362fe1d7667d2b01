#include "InstanceChannel.h"
#include "AppTestSupport.h"
#include "ErrorOf.h"
#include "EventLoopWait.h"
#include "ForkedChild.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "common/FileOperations.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel {
namespace {

using test::forwardFromWorker;
using test::runSync;

const QString callbackURL =
    QStringLiteral("de.varnelaudio.softwaremanager://auth/callback?code=c0de&state=st4te");

QByteArray frame(quint32 declaredLength, const QByteArray& body) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(declaredLength, bytes.data());
    return bytes + body;
}

sockaddr_un addressOf(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::copy(bytes.begin(), bytes.end(), address.sun_path);
    return address;
}

// A client that breaks the protocol: sends raw bytes, closes its sending side and reports
// whether the listener confirmed anything.
QCoro::Task<bool> sendRawFromWorker(QString socketPath, QByteArray bytes) {
    return runBlocking(QThreadPool::globalInstance(), [socketPath, bytes] {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = addressOf(socketPath);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        // The listener may close before reading everything; the answer is what counts.
        (void)::send(fd.get(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        ::shutdown(fd.get(), SHUT_WR);
        char answer = 0;
        return ::recv(fd.get(), &answer, 1, 0) == 1;
    });
}

class InstanceChannelTest : public ::testing::Test {
protected:
    QString runtime() const { return runtime_.path(); }
    QString socketFolder() const {
        return runtime() + QStringLiteral("/de.varnelaudio.softwaremanager");
    }
    QString socketPath() const { return socketFolder() + QStringLiteral("/instance.socket"); }

    // The running manager: listens and records what reaches it.
    std::unique_ptr<InstanceChannel> listen() {
        auto endpoint = InstanceEndpoint::establish(runtime());
        EXPECT_TRUE(endpoint.isListening());
        auto channel = std::make_unique<InstanceChannel>(std::move(endpoint));
        QObject::connect(channel.get(), &InstanceChannel::urlReceived,
                         [this](const QString& url) { urls_.append(url); });
        QObject::connect(channel.get(), &InstanceChannel::activationRequested,
                         [this] { ++activations_; });
        return channel;
    }

    void expectDelivered(const QByteArray& message) {
        EXPECT_TRUE(runSync(forwardFromWorker(runtime(), message)));
    }

    QTemporaryDir runtime_;
    QStringList urls_;
    int activations_ = 0;
};

mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mode;
}

TEST_F(InstanceChannelTest, LaterProcessesHandOverAUrlOrAskForTheWindow) {
    const auto channel = listen();
    EXPECT_EQ(modeOf(socketFolder()) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
    EXPECT_EQ(modeOf(socketPath()) & 07777, 0600u);

    expectDelivered(callbackURL.toUtf8());
    expectDelivered({});
    EXPECT_EQ(urls_, QStringList{callbackURL});
    EXPECT_EQ(activations_, 1);
}

TEST_F(InstanceChannelTest, MessagesAreCappedLengthPrefixedText) {
    const auto channel = listen();
    const qsizetype cap = InstanceEndpoint::maximumMessageSize;
    const QByteArray longest(cap, 'a');
    const struct {
        const char* name;
        QByteArray bytes;
        bool accepted;
    } cases[] = {
        {"exactly at the cap", frame(quint32(cap), longest), true},
        {"declared one byte over the cap", frame(quint32(cap + 1), longest + 'a'), false},
        {"declared far over the cap", frame(0xFFFFFFFFu, {}), false},
        {"shorter than declared", frame(10, "abcde"), false},
        {"only part of the length", QByteArray(2, '\0'), false},
        {"not UTF-8", frame(2, "\xC3\x28"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls_.clear();
        EXPECT_EQ(runSync(sendRawFromWorker(socketPath(), c.bytes)), c.accepted);
        EXPECT_EQ(urls_, c.accepted ? QStringList{QString::fromUtf8(longest)} : QStringList{});
    }
    EXPECT_EQ(activations_, 0);

    // The sending side refuses an over-long message before it sends anything.
    auto endpoint = InstanceEndpoint::establish(runtime());
    ASSERT_FALSE(endpoint.isListening());
    EXPECT_EQ(test::errorOf<InstanceChannelError>([&] { endpoint.forward(longest + 'a'); }),
              InstanceChannelError(InstanceChannelErrorCode::messageTooLarge));

    // Refused connections leave the listener serving.
    urls_.clear();
    expectDelivered(callbackURL.toUtf8());
    EXPECT_EQ(urls_, QStringList{callbackURL});
}

TEST_F(InstanceChannelTest, ASocketLeftByACrashedProcessIsReplaced) {
    ASSERT_EQ(::mkdir(QFile::encodeName(socketFolder()).constData(), 0700), 0);
    {
        const UniqueFd abandoned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = addressOf(socketPath());
        ASSERT_EQ(
            ::bind(abandoned.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
    }
    ASSERT_TRUE(QFile::exists(socketPath()));

    const auto channel = listen();
    expectDelivered(callbackURL.toUtf8());
    EXPECT_EQ(urls_, QStringList{callbackURL});
}

TEST_F(InstanceChannelTest, ClosingRemovesOnlyItsOwnSocket) {
    auto first = listen();
    first.reset();
    EXPECT_FALSE(QFile::exists(socketPath()));

    // A listener whose file was replaced by a newer listener's leaves that file alone.
    auto older = listen();
    ASSERT_TRUE(QFile::remove(socketPath()));
    const auto newer = listen();
    older.reset();
    expectDelivered(callbackURL.toUtf8());
    EXPECT_EQ(urls_, QStringList{callbackURL});
}

// Lowers the process's descriptor limit so that `spare` more descriptors can be made (0: not
// one), until destroyed.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        const int lowestFree = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        EXPECT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = rlim_t(lowestFree + spare);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

TEST_F(InstanceChannelTest, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning) {
    const auto channel = listen();
    auto* const acceptNotifier =
        channel->findChild<QSocketNotifier*>(QString(), Qt::FindDirectChildrenOnly);
    auto* const acceptRetry = channel->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(acceptNotifier, nullptr);
    ASSERT_NE(acceptRetry, nullptr);
    int wakeUps = 0;
    int retries = 0;
    QObject::connect(acceptNotifier, &QSocketNotifier::activated, [&] { ++wakeUps; });
    QObject::connect(acceptRetry, &QTimer::timeout, [&] { ++retries; });

    // A later process has connected and sent its message; the listener cannot accept it.
    const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(socketPath());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    const QByteArray bytes = frame(quint32(callbackURL.size()), callbackURL.toUtf8());
    ASSERT_EQ(::send(client.get(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
              bytes.size());
    {
        const DescriptorLimit exhausted(0);
        for (int pass = 0; pass < 50; ++pass) {
            QCoreApplication::processEvents();
        }
    }
    // Each failed accept waits for the next retry, however many passes the loop made meanwhile
    // (and however slowly: a retry that came due is followed by one more wake-up).
    EXPECT_GE(wakeUps, 1);
    EXPECT_LE(wakeUps, retries + 1);

    // With descriptors to spare again, the waiting connection is served.
    test::runEventsUntil([&] { return !urls_.isEmpty(); });
    EXPECT_EQ(urls_, QStringList{callbackURL});
    char answer = 0;
    EXPECT_EQ(::recv(client.get(), &answer, 1, 0), 1);
}

// Connections of the same user that stall, having sent half a message or nothing, more of them
// than the listener keeps open, hold up no genuine second start: its URL is delivered.
TEST_F(InstanceChannelTest, StalledConnectionsHoldUpNoSecondStart) {
    const auto channel = listen();
    const qsizetype many = 2 * InstanceChannel::maximumOpenConnections;
    const struct {
        const char* name;
        qsizetype idle;
        qsizetype halfMessages;
    } cases[] = {
        {"half messages", 0, 10},
        {"more idle connections than are kept open", many, 0},
        {"both", many, 10},
    };
    const sockaddr_un address = addressOf(socketPath());
    const QByteArray half = frame(100, "0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        urls_.clear();
        // Opened while this process's loop serves nothing, so they wait in the listen queue.
        std::vector<UniqueFd> stalled;
        for (qsizetype index = 0; index < c.idle + c.halfMessages; ++index) {
            UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ASSERT_TRUE(peer);
            if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) != 0) {
                ASSERT_EQ(errno, EAGAIN) << "the listen queue is full";
                continue;
            }
            if (index >= c.idle) {
                ASSERT_EQ(::send(peer.get(), half.constData(), size_t(half.size()), MSG_NOSIGNAL),
                          half.size());
            }
            stalled.push_back(std::move(peer));
        }

        const auto second = runSync(test::runProgram(test::managerProgram(), {callbackURL},
                                                     test::environmentWithRuntime(runtime())));

        EXPECT_EQ(second.exitCode, 0) << second.standardError.constData();
        EXPECT_EQ(urls_, QStringList{callbackURL});
    }
}

// The descriptors this process holds.
int openDescriptors() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator()));
}

// Other processes of the same user flood the listener with connections that send garbage or
// nothing, far more than it keeps open, while this process may open little more than it keeps.
// The listener holds no descriptor for a connection it has closed, so the program's own file
// work goes on, and genuine second starts get through.
TEST_F(InstanceChannelTest, AFloodOfConnectionsLeavesTheProgramItsDescriptors) {
    const auto channel = listen();
    constexpr qsizetype cap = InstanceChannel::maximumOpenConnections;
    const sockaddr_un address = addressOf(socketPath());
    const auto connectTo = [&address](int fd) {
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };

    // Checked whenever a message arrives, that is in the middle of the listener's work: what
    // this process holds, and whether it can still write a file as the program does.
    const UniqueFd folder = files::openDirectory(runtime());
    std::vector<int> descriptorsOnArrival;
    QStringList fileFailures;
    QObject::connect(channel.get(), &InstanceChannel::urlReceived, [&] {
        descriptorsOnArrival.push_back(openDescriptors());
        try {
            files::replaceFile(folder.get(), "state", "written during the flood", ".state-");
        } catch (const std::system_error& error) {
            fileFailures.append(QString::fromLocal8Bit(error.what()));
        }
    });

    // Two processes of each kind. The held kind keeps `cap` connections open each; the others
    // connect, send, end their side and wait until the listener closes, over and over, so that
    // they flood as fast as the listener serves them and take no processor while it does not.
    const struct {
        const char* name;
        QByteArray bytes;
        bool held;
    } floods[] = {
        {"a length far over the cap", frame(0xFFFFFFFFu, {}), false},
        {"half a message", frame(100, "0123456789"), false},
        {"nothing", {}, false},
        {"nothing, held open", {}, true},
    };
    test::Pipe start;   // closed to let the floods begin
    test::Pipe stop;    // closed to end them
    test::Pipe holding; // reads as closed once every held connection is open
    test::Pipe alive;   // reads as closed once every flood has ended
    std::vector<pid_t> children;
    for (const auto& flood : floods) {
        for (int copy = 0; copy < 2; ++copy) {
            children.push_back(test::startChild([&] {
                start.write.reset();
                stop.write.reset();
                holding.read.reset();
                alive.read.reset();
                char byte = 0;
                (void)!::read(start.read.get(), &byte, 1); // returns once the parent lets go
                if (flood.held) {
                    std::array<UniqueFd, cap> held;
                    for (UniqueFd& peer : held) {
                        peer = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                        if (!connectTo(peer.get())) {
                            return 1;
                        }
                    }
                    holding.write.reset();
                    return int(::read(stop.read.get(), &byte, 1)); // 0 once the parent stops
                }
                holding.write.reset();
                while (!test::isClosed(stop)) {
                    const UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    if (!connectTo(peer.get())) {
                        return 1;
                    }
                    (void)::send(peer.get(), flood.bytes.constData(), size_t(flood.bytes.size()),
                                 MSG_NOSIGNAL);
                    ::shutdown(peer.get(), SHUT_WR);
                    while (::recv(peer.get(), &byte, 1, 0) > 0) {
                    }
                }
                return 0;
            }));
        }
    }
    start.read.reset();
    stop.read.reset();
    holding.write.reset();
    alive.write.reset();

    // A burst queued while this process's loop serves nothing, more than the listener keeps
    // open, and a genuine message behind it: reached in the listener's work on the burst.
    for (qsizetype index = 0; index < cap + cap / 2; ++index) {
        const UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(connectTo(peer.get()));
        const QByteArray& bytes = floods[index % std::size(floods)].bytes;
        ASSERT_EQ(::send(peer.get(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
                  bytes.size());
    }
    const UniqueFd genuine(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connectTo(genuine.get()));
    const QByteArray message = frame(quint32(callbackURL.size()), callbackURL.toUtf8());
    ASSERT_EQ(::send(genuine.get(), message.constData(), size_t(message.size()), MSG_NOSIGNAL),
              message.size());

    const int before = openDescriptors();
    const int bound = before + int(cap) + 16; // its connections, a started program's pipes
    int peak = before;
    const auto serveUntil = [&](const std::function<bool()>& condition) {
        test::runEventsUntil([&] {
            peak = std::max(peak, openDescriptors());
            return condition();
        });
    };
    {
        // Room for the connections the listener keeps and as many again.
        const DescriptorLimit limit(int(2 * cap));
        start.write.reset();
        serveUntil([&] { return urls_.size() == 1; });
        char answer = 0;
        EXPECT_EQ(::recv(genuine.get(), &answer, 1, 0), 1);

        // Once the held connections are all open and queued, the listener keeps as many as it
        // may, and the program started again is served behind them.
        serveUntil([&] { return test::isClosed(holding); });
        const auto second = runSync(test::runProgram(test::managerProgram(), {callbackURL},
                                                     test::environmentWithRuntime(runtime())));
        EXPECT_EQ(second.exitCode, 0) << second.standardError.constData();
        EXPECT_EQ(urls_, (QStringList{callbackURL, callbackURL}));
    }
    // The floods end once their connections are served.
    stop.write.reset();
    serveUntil([&] { return test::isClosed(alive); });
    for (const pid_t child : children) {
        const int status = test::waitFor(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    EXPECT_EQ(fileFailures, QStringList{});
    ASSERT_EQ(descriptorsOnArrival.size(), 2u);
    for (const int descriptors : descriptorsOnArrival) {
        EXPECT_LE(descriptors, bound);
    }
    EXPECT_LE(peak, bound);
}

TEST_F(InstanceChannelTest, RefusesFoldersThatAreNotPrivateToTheUser) {
    const auto mode = [](const QString& path, mode_t value) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), value), 0);
    };
    const auto makeFolder = [](const QString& path, mode_t value) {
        ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), value), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), value), 0);
    };
    const struct {
        const char* name;
        std::function<QString(const QString& runtime)> prepare;
    } cases[] = {
        {"runtime folder writable by the group",
         [&](const QString& runtime) {
             mode(runtime, 0770);
             return runtime;
         }},
        {"socket folder readable by others",
         [&](const QString& runtime) {
             makeFolder(runtime + QStringLiteral("/de.varnelaudio.softwaremanager"), 0755);
             return runtime;
         }},
        {"socket folder is a link",
         [&](const QString& runtime) {
             makeFolder(runtime + QStringLiteral("/elsewhere"), 0700);
             EXPECT_TRUE(QFile::link(runtime + QStringLiteral("/elsewhere"),
                                     runtime + QStringLiteral("/de.varnelaudio.softwaremanager")));
             return runtime;
         }},
        {"relative runtime folder", [](const QString&) { return QStringLiteral("runtime"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString runtime = c.prepare(folder.path());
        EXPECT_EQ(
            test::errorOf<InstanceChannelError>([&] { InstanceEndpoint::establish(runtime); }),
            InstanceChannelError(InstanceChannelErrorCode::unsafeDirectory));
        mode(folder.path(), 0700);
    }
}

TEST_F(InstanceChannelTest, RefusesMessagesFromAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    const auto channel = listen();
    // Open the way to the socket, as a broken setup might, so that only the peer check is left.
    for (const auto& [path, value] :
         {std::pair{runtime(), 0711}, {socketFolder(), 0711}, {socketPath(), 0666}}) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(value)), 0);
    }
    const QByteArray bytes = frame(quint32(callbackURL.size()), callbackURL.toUtf8());
    const sockaddr_un address = addressOf(socketPath());

    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        (void)::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        char answer = 0;
        ::_exit(::recv(fd, &answer, 1, 0) == 1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    test::runEventsUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: confirmed, 2: could not connect, 3: no user switch";
    EXPECT_TRUE(urls_.isEmpty());
}

TEST_F(InstanceChannelTest, TheProgramStartedAgainForwardsAndExits) {
    const auto channel = listen();
    const auto environment = test::environmentWithRuntime(runtime());

    const auto withUrl =
        runSync(test::runProgram(test::managerProgram(), {callbackURL}, environment));
    ASSERT_TRUE(withUrl.finished);
    EXPECT_EQ(withUrl.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(withUrl.exitCode, 0) << withUrl.standardError.constData();
    EXPECT_EQ(urls_, QStringList{callbackURL});

    const auto plain = runSync(test::runProgram(test::managerProgram(), {}, environment));
    EXPECT_EQ(plain.exitCode, 0) << plain.standardError.constData();
    EXPECT_EQ(activations_, 1);
}

TEST_F(InstanceChannelTest, OneProgramRunsPerUser) {
    auto environment = test::environmentWithRuntime(runtime());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(test::managerProgram(), {});
    ASSERT_TRUE(first.waitForStarted(-1));
    // The socket appears once the first program listens (it binds and listens under the lock
    // that a second program takes before connecting).
    test::runEventsUntil(
        [&] { return QFile::exists(socketPath()) || first.state() == QProcess::NotRunning; });
    ASSERT_TRUE(QFile::exists(socketPath())) << first.readAllStandardError().constData();
    // It listens before its window is built, and answers once its event loop runs: a client
    // without a time-out waits for that, so that the later starts below, which wait half a
    // minute at most, find it serving however slowly it started.
    ASSERT_TRUE(runSync(sendRawFromWorker(socketPath(), frame(0, {}))))
        << first.readAllStandardError().constData();

    for (const QStringList& arguments : {QStringList{}, QStringList{callbackURL}}) {
        const auto second =
            runSync(test::runProgram(test::managerProgram(), arguments, environment));
        EXPECT_EQ(second.exitCode, 0) << second.standardError.constData();
    }
    EXPECT_EQ(first.state(), QProcess::Running);

    // Killed, it leaves its socket file behind; the next start takes over.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(-1));
    ASSERT_TRUE(QFile::exists(socketPath()));
    const auto channel = listen();
    expectDelivered({});
    EXPECT_EQ(activations_, 1);
}

} // namespace
} // namespace varnel
