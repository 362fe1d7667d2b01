// The child process of the fault-injection tool's own tests: five file-system changes in the
// folder named by its argument, with a read and a pipe write between them that must not count.
// A failing step prints "<step> <errno>" and exits with 1; success prints "done".

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

[[noreturn]] void failed(const char* step) {
    const std::string text = std::string(step) + ' ' + std::to_string(errno) + '\n';
    (void)::write(STDOUT_FILENO, text.data(), text.size());
    ::_exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/d";
    const std::string file = folder + "/file";
    if (::mkdir(folder.c_str(), 0700) != 0) {
        failed("mkdir");
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        failed("open");
    }
    if (::write(fd, "data", 4) != 4) {
        failed("write");
    }
    if (::fsync(fd) != 0) {
        failed("fsync");
    }
    ::close(fd);
    const int readFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4];
    if (readFd < 0 || ::read(readFd, buffer, sizeof buffer) != 4) {
        failed("read");
    }
    ::close(readFd);
    if (::rename(file.c_str(), (folder + "/renamed").c_str()) != 0) {
        failed("rename");
    }
    if (::write(STDOUT_FILENO, "done\n", 5) != 5) {
        return 3;
    }
    return 0;
}
