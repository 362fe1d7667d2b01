#include "common/FileOperations.h"

#include <QFile>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace varnel::files {

namespace {

[[noreturn]] void throwErrno(int errorNumber) {
    throw std::system_error(errorNumber, std::generic_category());
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

std::vector<QByteArray> entryNames(int folder) {
    // fdopendir takes over the descriptor it is given, so it gets a fresh one.
    UniqueFd own = openAt(folder, QByteArrayLiteral("."), O_RDONLY | O_DIRECTORY);
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(own.get()));
    if (!directory) {
        throwErrno(errno);
    }
    own.release();
    std::vector<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throwErrno(errno);
            }
            return names;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
}

bool isLinkOrNonFolder(const std::system_error& error) {
    return error.code().value() == ELOOP || error.code().value() == ENOTDIR;
}

QByteArray encodedName(const QString& name) {
    return QFile::encodeName(name);
}

UniqueFd openDirectory(const QString& path) {
    return openAt(AT_FDCWD, encodedName(path), O_RDONLY | O_DIRECTORY);
}

std::optional<UniqueFd> openDirectoryChain(int base, const QStringList& names,
                                           MissingFolders missing) {
    UniqueFd current;
    for (const QString& name : names) {
        const QByteArray encoded = encodedName(name);
        const int parent = current ? current.get() : base;
        if (missing == MissingFolders::create &&
            ::mkdirat(parent, encoded.constData(), 0700) != 0 && errno != EEXIST) {
            throw FolderChainError(FolderChainError::Step::creating, errno);
        }
        try {
            current = openAt(parent, encoded, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            if (missing == MissingFolders::absent && error.code().value() == ENOENT) {
                return std::nullopt;
            }
            throw FolderChainError(FolderChainError::Step::opening, error.code().value());
        }
    }
    if (!current) {
        // An empty chain names the base folder itself.
        current = openAt(base, QByteArrayLiteral("."), O_RDONLY | O_DIRECTORY);
    }
    return current;
}

UniqueFd openAt(int folder, const QByteArray& name, int flags, mode_t mode) {
    for (;;) {
        const int fd = ::openat(folder, name.constData(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR) {
            throwErrno(errno);
        }
    }
}

std::optional<struct stat> entryStatus(int folder, const QByteArray& name) {
    struct stat status {};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return status;
    }
    if (errno == ENOENT) {
        return std::nullopt;
    }
    throwErrno(errno);
}

struct stat fileStatus(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throwErrno(errno);
    }
    return status;
}

std::size_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) {
            return std::size_t(count);
        }
        if (errno != EINTR) {
            throwErrno(errno);
        }
    }
}

std::optional<QByteArray> readAtMost(int fd, qsizetype cap) {
    const qsizetype limit = cap + 1;
    QByteArray bytes;
    qsizetype total = 0;
    while (total < limit) {
        // Grown as the file turns out longer: a small file never costs a buffer of the cap.
        if (total == bytes.size()) {
            bytes.resize(std::min(limit, std::max<qsizetype>(2 * bytes.size(), 16 * 1024)));
        }
        const std::size_t count =
            readSome(fd, bytes.data() + total, std::size_t(bytes.size() - total));
        if (count == 0) {
            break;
        }
        total += qsizetype(count);
    }
    if (total > cap) {
        return std::nullopt;
    }
    bytes.truncate(total);
    return bytes;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        errno = 0;
        const ssize_t count = ::write(fd, data, size);
        if (count < 1) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            throwErrno(errno != 0 ? errno : EIO);
        }
        data += count;
        size -= std::size_t(count);
    }
}

void syncFile(int fd) {
    if (::fsync(fd) != 0) {
        throwErrno(errno);
    }
}

void changeMode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) {
        throwErrno(errno);
    }
}

void renameAt(int fromFolder, const QByteArray& fromName, int toFolder, const QByteArray& toName) {
    if (::renameat(fromFolder, fromName.constData(), toFolder, toName.constData()) != 0) {
        throwErrno(errno);
    }
}

void replaceFile(int folder, const QByteArray& name, QByteArrayView bytes,
                 QByteArrayView temporaryPrefix) {
    const QByteArray temporary = temporaryPrefix.toByteArray() +
                                 QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
    const UniqueFd file = openAt(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ScopedRemoval removal(folder, temporary);
    writeAll(file.get(), bytes.data(), std::size_t(bytes.size()));
    changeMode(file.get(), 0600);
    syncFile(file.get());
    renameAt(folder, temporary, folder, name);
    removal.release();
    ::fsync(folder);
}

bool removeEntry(int folder, const QByteArray& name) {
    if (::unlinkat(folder, name.constData(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    if (errno != EISDIR) {
        throwErrno(errno);
    }
    {
        const UniqueFd inner = openAt(folder, name, O_RDONLY | O_DIRECTORY);
        for (const QByteArray& entry : entryNames(inner.get())) {
            removeEntry(inner.get(), entry);
        }
    }
    if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0) {
        throwErrno(errno);
    }
    return true;
}

ScopedRemoval::~ScopedRemoval() {
    if (folder_ >= 0) {
        ::unlinkat(folder_, name_.constData(), 0);
    }
}

FlockGuard::FlockGuard(UniqueFd file) : file_(std::move(file)) {
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            throwErrno(errno);
        }
    }
}

FlockGuard::~FlockGuard() {
    if (file_) {
        ::flock(file_.get(), LOCK_UN);
    }
}

} // namespace varnel::files
