#include "release/CommandRunner.h"

#include "common/BlockingWork.h"
#include "common/Errors.h"
#include "common/SpawnAttributes.h"
#include "common/UTF8.h"
#include "common/UniqueFd.h"
#include "release/PackageVerificationError.h"

#include <QFile>
#include <QThreadPool>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// Tool runs block a thread for as long as the tool runs; they get their own pool so that a slow
// tool never holds up other background work. Destroyed at exit after the runs in progress.
QThreadPool* toolRunPool() {
    static QThreadPool pool;
    return &pool;
}

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What posix_spawn does for the child: the two pipe ends become its standard output and
// standard error (dup2 clears close-on-exec on the target, so only these reach it), and it
// starts with default signal handling and no blocked signals (SpawnAttributes).
class SpawnSetup {
public:
    SpawnSetup(int outputFd, int errorFd) {
        check(::posix_spawn_file_actions_init(&actions_));
        try {
            check(::posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO));
            check(::posix_spawn_file_actions_adddup2(&actions_, errorFd, STDERR_FILENO));
        } catch (...) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw;
        }
    }
    ~SpawnSetup() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return attributes_.get(); }

private:
    static void check(int result) {
        if (result != 0) {
            throwErrno("posix_spawn setup", result);
        }
    }

    posix_spawn_file_actions_t actions_;
    SpawnAttributes attributes_;
};

// Owns a started child until it is reaped; any early exit kills and reaps it, so no run leaves
// a zombie or an orphaned tool behind.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            reap(pid_, ignored);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reaps the child, which has ended; returns its wait status.
    int wait() {
        int waitStatus = 0;
        if (const int error = reap(std::exchange(pid_, -1), waitStatus); error != 0) {
            throwErrno("waitpid", error);
        }
        return waitStatus;
    }

private:
    static int reap(pid_t pid, int& waitStatus) noexcept {
        while (::waitpid(pid, &waitStatus, 0) < 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    pid_t pid_;
};

// One output stream: the first streamCap bytes are kept, every byte is counted.
struct OutputStream {
    explicit OutputStream(UniqueFd readEnd) : fd(std::move(readEnd)) {}

    UniqueFd fd;
    QByteArray kept;
    std::int64_t total = 0;

    void readOnce() {
        std::array<char, 64 * 1024> buffer;
        ssize_t count = 0;
        do {
            count = ::read(fd.get(), buffer.data(), buffer.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            throwErrno("read");
        }
        if (count == 0) {
            fd.reset();
            return;
        }
        total += count;
        const auto room = ProcessCommandRunner::streamCap - kept.size();
        kept.append(buffer.data(), std::min<qsizetype>(count, room));
    }
};

std::vector<QByteArray> encodeArguments(const QString& executable, const QStringList& arguments) {
    std::vector<QByteArray> encoded;
    encoded.reserve(arguments.size() + 1);
    encoded.push_back(QFile::encodeName(executable));
    for (const QString& argument : arguments) {
        encoded.push_back(QFile::encodeName(argument));
    }
    // A NUL would silently cut the path or argument short: refuse it as the kernel would.
    for (const QByteArray& text : encoded) {
        if (text.contains('\0')) {
            throwErrno("posix_spawn", EINVAL);
        }
    }
    return encoded;
}

std::int32_t statusOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return -WTERMSIG(waitStatus);
    }
    return WEXITSTATUS(waitStatus);
}

[[noreturn]] void throwCommandFailed() {
    throw PackageVerificationError(PackageVerificationErrorCode::commandFailed);
}

CommandResult runToEnd(const QString& executable, const QStringList& arguments,
                       std::chrono::milliseconds timeLimit) {
    const std::vector<QByteArray> encoded = encodeArguments(executable, arguments);
    std::vector<char*> argv;
    for (const QByteArray& text : encoded) {
        argv.push_back(const_cast<char*>(text.constData()));
    }
    argv.push_back(nullptr);

    Pipe outputPipe = makePipe();
    Pipe errorPipe = makePipe();
    const SpawnSetup setup(outputPipe.writeEnd.get(), errorPipe.writeEnd.get());

    const Clock::time_point deadline = Clock::now() + timeLimit;
    pid_t pid = -1;
    if (const int result = ::posix_spawn(&pid, argv.front(), setup.actions(), setup.attributes(),
                                         argv.data(), environ);
        result != 0) {
        throwErrno("posix_spawn", result);
    }
    ChildProcess child(pid);
    // Only the child may hold the write ends, or the pipes never reach their end.
    outputPipe.writeEnd.reset();
    errorPipe.writeEnd.reset();
    // Readable once the child has ended, so the wait for its end can share the poll and the
    // time limit. Through syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const UniqueFd exitNotice(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exitNotice) {
        throwErrno("pidfd_open");
    }

    OutputStream output(std::move(outputPipe.readEnd));
    OutputStream error(std::move(errorPipe.readEnd));
    int waitStatus = 0;
    bool exited = false;
    // Both pipes are drained together while the child runs, so a child that fills one pipe's
    // buffer before writing to the other can always go on.
    while (output.fd || error.fd || !exited) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            // The child's guard kills and reaps it.
            throwCommandFailed();
        }
        std::array<pollfd, 3> watched{{
            {output.fd ? output.fd.get() : -1, POLLIN, 0},
            {error.fd ? error.fd.get() : -1, POLLIN, 0},
            {exited ? -1 : exitNotice.get(), POLLIN, 0},
        }};
        const int timeout = static_cast<int>(std::min<std::int64_t>(remaining.count(), INT_MAX));
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("poll");
        }
        if (watched[0].revents != 0) {
            output.readOnce();
        }
        if (watched[1].revents != 0) {
            error.readOnce();
        }
        if (watched[2].revents != 0) {
            waitStatus = child.wait();
            exited = true;
        }
    }

    if (output.total > ProcessCommandRunner::streamCap ||
        error.total > ProcessCommandRunner::streamCap) {
        throwCommandFailed();
    }
    return CommandResult{statusOf(waitStatus), utf8::decodeReplacingInvalid(output.kept),
                         utf8::decodeReplacingInvalid(error.kept)};
}

} // namespace

QCoro::Task<CommandResult> ProcessCommandRunner::run(QString executable,
                                                     QStringList arguments) const {
    return runBlocking(toolRunPool(), [executable = std::move(executable),
                                       arguments = std::move(arguments), timeLimit = timeLimit_] {
        return runToEnd(executable, arguments, timeLimit);
    });
}

} // namespace varnel
