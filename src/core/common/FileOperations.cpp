/*
 * Carries out the declared file primitives with Linux system calls, each reading errno straight
 * after the call that set it and throwing it as std::system_error. Every descriptor comes from
 * openAt, so O_NOFOLLOW and O_CLOEXEC hold everywhere, and folders are reached relative to a held
 * descriptor. The recursive removal keeps an explicit stack of levels and holds only the
 * descriptor of the folder being emptied. It climbs back through "..", which it checks against the
 * device and inode it recorded on the way down. Errors met on the way are collected, and the first
 * one is thrown once everything removable is gone.
 */
#include "common/FileOperations.h"

#include <QFile>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::files {

namespace {

// Carries no message text; only the error number and the generic category identify the failure.
[[noreturn]] void throwErrno(int errorNumber) {
    throw std::system_error(errorNumber, std::generic_category());
}

// Deleter for std::unique_ptr<DIR>; closedir also closes the descriptor that fdopendir took over.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// What a removal needs to know of an open folder.
struct FolderStatus {
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool mountRoot = false;
};

// statx on the descriptor itself (empty name with AT_EMPTY_PATH), so the status is that of the
// folder already held open, not of a name that could have changed.
FolderStatus folderStatus(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_INO, &status) != 0) {
        throwErrno(errno);
    }
    // The mount-root bit counts only where stx_attributes_mask says the kernel reports it; a
    // kernel that does not leaves mountRoot false, and only the device check remains.
    return {mode_t(status.stx_mode), makedev(status.stx_dev_major, status.stx_dev_minor),
            ino_t(status.stx_ino),
            (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0};
}

// A bind mount keeps the device number of its disk, so the mount root counts as much as the
// device.
void requireSameMount(const FolderStatus& outer, const FolderStatus& inner) {
    // EXDEV marks a folder that lies on a different mount from its parent's, which the removal
    // refuses to enter.
    if (inner.mountRoot || inner.device != outer.device) {
        throwErrno(EXDEV);
    }
}

constexpr mode_t ownerRights = S_IRUSR | S_IWUSR | S_IXUSR;

// Keeps all permission bits, setuid and sticky included, and adds the owner's read, write and
// search: 0500 becomes 0700, 04555 becomes 04755.
mode_t withOwnerRights(const FolderStatus& status) {
    return (status.mode & 07777) | ownerRights;
}

// Readies the open folder, an entry of the folder with `parentStatus`, to be emptied (see
// prepareToEmpty) and returns its status.
FolderStatus readyToEmpty(int folder, const FolderStatus& parentStatus, FolderRights rights) {
    const FolderStatus status = folderStatus(folder);
    requireSameMount(parentStatus, status);
    // The mode is changed only when at least one of the three owner bits is missing, so a folder
    // already at 0700 is left untouched.
    if (rights == FolderRights::grantOwner && (status.mode & ownerRights) != ownerRights) {
        changeMode(folder, withOwnerRights(status));
    }
    return status;
}

// The folder `name` in `parent`, opened to be emptied, and its status.
UniqueFd openToEmpty(int parent, const FolderStatus& parentStatus, const QByteArray& name,
                     FolderRights rights, FolderStatus& status) {
    UniqueFd folder;
    try {
        // O_NOFOLLOW from openAt makes a symbolic link at the name fail with ELOOP or ENOTDIR
        // rather than be entered.
        folder = openAt(parent, name, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& error) {
        // Only EACCES under grantOwner takes the O_PATH route; every other failure propagates to
        // the caller.
        if (rights != FolderRights::grantOwner || error.code().value() != EACCES) {
            throw;
        }
        // A folder its owner may not read: reached without reading it, checked, given the rights
        // through its descriptor (an O_PATH descriptor takes a mode only through /proc) and
        // opened again from that very descriptor.
        const UniqueFd path = openAt(parent, name, O_PATH | O_DIRECTORY);
        const FolderStatus unreadable = folderStatus(path.get());
        requireSameMount(parentStatus, unreadable);
        const std::string procPath = "/proc/self/fd/" + std::to_string(path.get());
        if (::chmod(procPath.c_str(), withOwnerRights(unreadable)) != 0) {
            throwErrno(errno);
        }
        // Opening "." from the O_PATH descriptor reaches the very folder that was checked, even if
        // the name was replaced meanwhile.
        folder = openAt(path.get(), QByteArrayLiteral("."), O_RDONLY | O_DIRECTORY);
    }
    // Checks the mount again on the readable descriptor and adds the owner's rights if they are
    // still missing.
    status = readyToEmpty(folder.get(), parentStatus, rights);
    return folder;
}

// Empties and removes the folder `name` in `base` (see removeEntry).
void removeFolderTree(int base, const QByteArray& name, FolderRights rights) {
    // One folder on the path from the top of the tree down to the folder being emptied.
    struct Level {
        QByteArray name;
        FolderStatus status;
        std::vector<QByteArray> pending; // entries not yet removed
        bool kept = false;               // something in it stays
    };
    // A stack whose back level is always the folder held in `current`.
    std::vector<Level> levels;
    UniqueFd current; // the folder of the last level
    std::optional<std::system_error> firstError;
    // Records only the first error, and marks the current level as kept, so that it and every
    // folder above it stay.
    const auto keep = [&](const std::system_error& error) {
        if (!firstError) {
            firstError = error;
        }
        levels.back().kept = true;
    };
    // Lists all entries before any is removed, then pushes the level; assigning `current` closes
    // the parent's descriptor, so one descriptor is held at any depth.
    const auto enter = [&](int parent, const FolderStatus& parentStatus, const QByteArray& child) {
        FolderStatus status;
        UniqueFd folder = openToEmpty(parent, parentStatus, child, rights, status);
        std::vector<QByteArray> names = entryNames(folder.get());
        levels.push_back({child, status, std::move(names)});
        current = std::move(folder);
    };

    // A failure to enter the top folder escapes at once, since there is no level yet to keep it
    // on.
    enter(base, folderStatus(base), name);
    while (!levels.empty()) {
        if (!levels.back().pending.empty()) {
            const QByteArray entry = std::move(levels.back().pending.back());
            levels.back().pending.pop_back();
            // Without AT_REMOVEDIR this removes files and symbolic links; ENOENT means the entry
            // is already gone, which counts as done.
            if (::unlinkat(current.get(), entry.constData(), 0) == 0 || errno == ENOENT) {
                continue;
            }
            // Linux reports a folder here with EISDIR; any other error keeps the entry and the
            // walk moves on.
            if (errno != EISDIR) {
                keep(std::system_error(errno, std::generic_category()));
                continue;
            }
            // A copy, not a reference: the push_back inside enter may reallocate `levels`.
            const FolderStatus parentStatus = levels.back().status;
            try {
                // When entering fails nothing is pushed and `current` is unchanged, so keep marks
                // the folder that holds the entry.
                enter(current.get(), parentStatus, entry);
            } catch (const std::system_error& error) {
                keep(error);
            }
            continue;
        }
        // Emptied as far as it goes: back up to its parent, and removed unless something stayed.
        const Level done = std::move(levels.back());
        levels.pop_back();
        UniqueFd parent;
        if (!levels.empty()) {
            // ".." is opened from the finished folder before its descriptor is dropped, which is
            // the only way back up that the walk keeps.
            parent = openAt(current.get(), QByteArrayLiteral(".."), O_RDONLY | O_DIRECTORY);
            const FolderStatus found = folderStatus(parent.get());
            if (found.device != levels.back().status.device ||
                found.inode != levels.back().status.inode) {
                // Moved while it was emptied: the walk has lost its way back.
                throwErrno(ESTALE);
            }
        }
        // `current` becomes the parent, or empty at the top; this closes the finished folder.
        current = std::move(parent);
        // The top folder's own parent is the caller's `base`, which the walk never closes.
        const int parentFolder = levels.empty() ? base : current.get();
        // Kept is passed up one level at a time, reaching the top as each level above finishes.
        if (done.kept) {
            if (!levels.empty()) {
                levels.back().kept = true;
            }
        } else if (::unlinkat(parentFolder, done.name.constData(), AT_REMOVEDIR) != 0) {
            // Reaching this at the top means nothing was kept, so no earlier error exists, and
            // this one is thrown directly.
            const std::system_error error(errno, std::generic_category());
            if (levels.empty()) {
                throw error;
            }
            keep(error);
        }
    }
    // Thrown only after everything that could be removed has been.
    if (firstError) {
        throw *firstError;
    }
}

} // namespace

std::vector<QByteArray> entryNames(int folder) {
    // fdopendir takes over the descriptor it is given, so it gets a fresh one.
    UniqueFd own = openAt(folder, QByteArrayLiteral("."), O_RDONLY | O_DIRECTORY);
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(own.get()));
    if (!directory) {
        throwErrno(errno);
    }
    // Released only once fdopendir owns the descriptor; if fdopendir fails, `own` still closes it.
    own.release();
    std::vector<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end and on failure; errno, cleared first, tells the two
        // apart.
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
    // Each assignment closes the previous level's descriptor, so only one folder of the chain
    // stays open.
    UniqueFd current;
    for (const QString& name : names) {
        const QByteArray encoded = encodedName(name);
        const int parent = current ? current.get() : base;
        // EEXIST is ignored: whether the existing entry is a usable folder is decided by the open
        // below.
        if (missing == MissingFolders::create &&
            ::mkdirat(parent, encoded.constData(), 0700) != 0 && errno != EEXIST) {
            throw FolderChainError(FolderChainError::Step::creating, errno);
        }
        try {
            current = openAt(parent, encoded, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            // With MissingFolders::create the folder was just made, so an ENOENT there is reported
            // as an error and not as absence.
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
        // O_CLOEXEC and O_NOFOLLOW are added to whatever flags the caller gives.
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
    // AT_SYMLINK_NOFOLLOW describes a link itself; only ENOENT is taken as absence, and every
    // other error throws.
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
    // One byte past the cap tells an over-long file apart: with cap 10, reading 11 bytes gives
    // nothing.
    const qsizetype limit = cap + 1;
    QByteArray bytes;
    qsizetype total = 0;
    while (total < limit) {
        // Grown as the file turns out longer: a small file never costs a buffer of the cap.
        if (total == bytes.size()) {
            // Doubles from 16 KiB but never past the limit: with cap 100,000 the sizes are 16,384,
            // 32,768, 65,536, then 100,001.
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
    // Drops the unused tail of the last growth.
    bytes.truncate(total);
    return bytes;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Cleared, so that a write returning 0 without setting errno fails with EIO instead of an
        // unrelated errno.
        errno = 0;
        const ssize_t count = ::write(fd, data, size);
        if (count < 1) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            throwErrno(errno != 0 ? errno : EIO);
        }
        // A short write advances past what was stored, and the loop writes the rest.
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

// The result is ignored; the caller's change stands whether or not the flush succeeds.
void syncFolder(int folder) noexcept {
    ::fsync(folder);
}

void renameAt(int fromFolder, const QByteArray& fromName, int toFolder, const QByteArray& toName) {
    if (::renameat(fromFolder, fromName.constData(), toFolder, toName.constData()) != 0) {
        throwErrno(errno);
    }
}

void moveWithoutReplacing(int fromFolder, const QByteArray& fromName, int toFolder,
                          const QByteArray& toName) {
    if (::renameat2(fromFolder, fromName.constData(), toFolder, toName.constData(),
                    RENAME_NOREPLACE) == 0) {
        return;
    }
    // EINVAL is taken as the file system refusing the flag; any other failure, EEXIST among them,
    // is thrown.
    if (errno != EINVAL) {
        throwErrno(errno);
    }
    const std::optional<struct stat> source = entryStatus(fromFolder, fromName);
    if (!source) {
        throwErrno(ENOENT);
    }
    if (!S_ISDIR(source->st_mode)) {
        throwErrno(ENOTDIR);
    }
    if (entryStatus(toFolder, toName)) {
        throwErrno(EEXIST);
    }
    renameAt(fromFolder, fromName, toFolder, toName);
}

void replaceFile(int folder, const QByteArray& name, QByteArrayView bytes,
                 QByteArrayView temporaryPrefix) {
    // The UUID makes the name unique, and O_EXCL below refuses any entry that already exists under
    // it.
    const QByteArray temporary = temporaryPrefix.toByteArray() +
                                 QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
    const UniqueFd file = openAt(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Armed before the first write, so any failure from here on removes the temporary file.
    ScopedRemoval removal(folder, temporary);
    writeAll(file.get(), bytes.data(), std::size_t(bytes.size()));
    // The creation mode is reduced by the umask; fchmod sets exactly 0600.
    changeMode(file.get(), 0600);
    // Flushed before the rename, so the name never points at data that is not yet on disk.
    syncFile(file.get());
    renameAt(folder, temporary, folder, name);
    // After the rename the temporary name is gone; leaving the removal armed would unlink nothing
    // of the temporary, so it is released.
    removal.release();
    syncFolder(folder);
}

void removeLeftoverTemporaries(int folder, QByteArrayView temporaryPrefix) noexcept {
    try {
        // A listing failure ends the call silently, and each failed unlink is ignored, so one file
        // in the way does not stop the rest.
        for (const QByteArray& name : entryNames(folder)) {
            if (name.startsWith(temporaryPrefix)) {
                ::unlinkat(folder, name.constData(), 0);
            }
        }
    } catch (const std::system_error&) {
    }
}

bool removeEntry(int folder, const QByteArray& name, FolderRights rights) {
    // Tried first for every kind of entry; EISDIR is the only error that leads into the tree walk.
    if (::unlinkat(folder, name.constData(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    if (errno != EISDIR) {
        throwErrno(errno);
    }
    removeFolderTree(folder, name, rights);
    return true;
}

void prepareToEmpty(int parent, int folder, FolderRights rights) {
    readyToEmpty(folder, folderStatus(parent), rights);
}

ScopedRemoval::~ScopedRemoval() {
    // A released scope has folder_ set to -1 and unlinks nothing.
    if (folder_ >= 0) {
        ::unlinkat(folder_, name_.constData(), 0);
    }
}

FlockGuard::FlockGuard(UniqueFd file) : file_(std::move(file)) {
    // LOCK_NB makes a held lock fail with EWOULDBLOCK at once; only EINTR is retried. On a throw,
    // the member file_ still closes the descriptor.
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            throwErrno(errno);
        }
    }
}

FlockGuard::~FlockGuard() {
    // Unlocks only when the guard still holds a file.
    if (file_) {
        ::flock(file_.get(), LOCK_UN);
    }
}

} // namespace varnel::files
