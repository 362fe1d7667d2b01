#include "PrivateMounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varnel::test {

namespace {

[[noreturn]] void fail(const char* step) {
    throw std::system_error(errno, std::generic_category(), step);
}

bool isRefusal(int error) {
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSPC ||
           error == ENOSYS;
}

void writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(path);
    }
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!written) {
        fail(path);
    }
}

} // namespace

bool bindPrivately(const std::vector<std::pair<std::string, std::string>>& mounts) {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (!isRefusal(errno)) {
            fail("unshare");
        }
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            if (isRefusal(errno)) {
                return false;
            }
            fail("unshare with a user namespace");
        }
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (isRefusal(errno)) {
            return false;
        }
        fail("making the mounts private");
    }
    for (const auto& [source, target] : mounts) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            if (isRefusal(errno)) {
                return false;
            }
            fail("bind mount");
        }
    }
    return true;
}

} // namespace varnel::test
