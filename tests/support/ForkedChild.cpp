#include "ForkedChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace varnel::test {

pid_t startChild(const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(work());
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) != child) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: " << errno;
            return -1;
        }
    }
    return status;
}

Pipe::Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
}

bool isClosed(const Pipe& pipe) {
    pollfd end{.fd = pipe.read.get(), .events = POLLIN, .revents = 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0;
}

ConcurrentReads readWhileOthersWrite(const std::vector<std::function<bool()>>& writers,
                                     const std::function<std::string()>& read, int reads,
                                     int changes) {
    Pipe stop;
    // Held by the writers only: it reads as closed once every one of them has ended.
    Pipe alive;
    std::vector<pid_t> children;
    for (const std::function<bool()>& step : writers) {
        children.push_back(startChild([&] {
            stop.write.reset();
            alive.read.reset();
            while (!isClosed(stop)) {
                if (!step()) {
                    return 1;
                }
            }
            return 0;
        }));
    }
    alive.write.reset();

    ConcurrentReads result;
    std::string last;
    while ((result.reads < reads || result.changes < changes) && !isClosed(alive)) {
        std::string seen;
        bool failed = true;
        try {
            seen = read();
            failed = false;
        } catch (const std::exception& error) {
            seen = error.what();
        } catch (...) {
            seen = "an exception of no standard type";
        }
        if (failed && result.failures++ == 0) {
            result.firstFailure = seen;
        }
        if (result.reads++ > 0 && seen != last) {
            ++result.changes;
        }
        last = std::move(seen);
    }
    stop.write.reset();
    for (const pid_t child : children) {
        result.writerStatuses.push_back(waitFor(child));
    }
    return result;
}

} // namespace varnel::test
