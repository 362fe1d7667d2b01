#pragma once

#include "common/UniqueFd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

// Small POSIX file primitives shared by everything that writes under the user's home directory.
// Folders are reached from a held descriptor with openat, never by a path that a symbolic link
// could redirect; every descriptor is opened with O_CLOEXEC. A failed call throws
// std::system_error with its errno (std::generic_category) unless said otherwise.
namespace varnel::files {

// A failed step of a folder walk: creating a missing folder, or opening one (a symbolic link or
// a file where a folder belongs fails here, with ENOTDIR or ELOOP).
class FolderChainError : public std::system_error {
public:
    enum class Step { creating, opening };

    FolderChainError(Step step, int errorNumber)
        : std::system_error(errorNumber, std::generic_category()), step_(step) {}
    Step step() const noexcept { return step_; }

private:
    Step step_;
};

// Whether opening a folder failed because a symbolic link or something other than a folder
// stands in its place (ELOOP or ENOTDIR under O_NOFOLLOW|O_DIRECTORY).
bool isLinkOrNonFolder(const std::system_error& error);

enum class MissingFolders { absent, create };

// The file-system form of a file or folder name.
QByteArray encodedName(const QString& name);

// Opens the folder at an absolute path for reading; a symbolic link as its last component is
// refused (the folders above it are resolved as usual).
UniqueFd openDirectory(const QString& path);

// Walks `names` below the folder `base`, one level at a time with O_NOFOLLOW, so that a symbolic
// link anywhere on the way is refused. With MissingFolders::create a missing folder is made with
// mode 0700 first; an existing entry is judged by the open that follows. Returns the last
// folder, or nothing when a folder is missing and MissingFolders::absent was given. Throws
// FolderChainError.
std::optional<UniqueFd> openDirectoryChain(int base, const QStringList& names,
                                           MissingFolders missing);

// openat relative to `folder` with O_CLOEXEC and O_NOFOLLOW added; retries EINTR.
UniqueFd openAt(int folder, const QByteArray& name, int flags, mode_t mode = 0);

// The entry's status without following a symbolic link, or nothing when there is no entry.
std::optional<struct stat> entryStatus(int folder, const QByteArray& name);

// The open file's status.
struct stat fileStatus(int fd);

// Reads up to `size` bytes, retrying EINTR; 0 means the end of the file.
std::size_t readSome(int fd, char* buffer, std::size_t size);

// Reads the open file from its current position to its end, retrying EINTR. At most `cap` + 1
// bytes are read, so a file that grows while it is read is caught too; nothing when the file
// holds more than `cap` bytes.
std::optional<QByteArray> readAtMost(int fd, qsizetype cap);

// Writes all bytes, retrying EINTR and continuing after a short write. A write that stores
// nothing fails with its errno (EIO when it set none).
void writeAll(int fd, const char* data, std::size_t size);

void syncFile(int fd);
void changeMode(int fd, mode_t mode);

// Flushes the folder's entries to disk as far as the file system can. Best effort: a folder flush
// only makes a change that is made either way durable sooner.
void syncFolder(int folder) noexcept;

// Puts `bytes` in place as the file `name` in `folder` so that a reader finds the old file or the
// new one, never a part: a temporary file named `temporaryPrefix` followed by a new upper-case
// UUID, created exclusively with mode 0600, written in full, set to 0600 whatever the umask,
// flushed and renamed over `name`; then the folder is flushed (best effort: the new file is
// complete either way). The temporary file never outlives the call, so a failure leaves the old
// file as it was.
void replaceFile(int folder, const QByteArray& name, QByteArrayView bytes,
                 QByteArrayView temporaryPrefix);

// Removes the temporary files of replaceFile that a writer killed before its rename left in
// `folder`: every file named `temporaryPrefix` and more. Only where no other writer of the
// folder runs meanwhile; best effort, what cannot go now waits for the next call.
void removeLeftoverTemporaries(int folder, QByteArrayView temporaryPrefix) noexcept;

// The names in the folder, without "." and "..".
std::vector<QByteArray> entryNames(int folder);

// renameat; an existing entry at the target (not a folder) is replaced atomically.
void renameAt(int fromFolder, const QByteArray& fromName, int toFolder, const QByteArray& toName);

// Moves the entry to `toName` in `toFolder` and never replaces what stands there (EEXIST):
// renameat2 with RENAME_NOREPLACE. Some file systems (FUSE ones among them) refuse that flag with
// EINVAL; there a folder is moved with a plain renameat once its target name is found free. A
// folder renamed onto a name can only ever take the place of an empty folder, so even something
// made at the name between the check and the rename loses nothing. Anything but a folder is not
// moved there (ENOTDIR), since a plain rename would replace a file made in between.
void moveWithoutReplacing(int fromFolder, const QByteArray& fromName, int toFolder,
                          const QByteArray& toName);

// Whose rights a removal may change on the way: none, or for a tree that this program owns (the
// removal's quarantine) the owner's right to read, change and search each folder it empties.
enum class FolderRights { keep, grantOwner };

// Removes the entry, whatever it is: a symbolic link itself (never its target), a file, or a
// folder with everything in it. Returns false when there was nothing to remove.
//
// A folder tree is emptied one level at a time with only the folder being emptied held open
// (the way back up goes through "..", which must be the very folder the walk came down from), so
// any depth takes a few descriptors. It never crosses into another file system: a folder on which
// one is mounted, a bind mount of the same disk included, stays with everything in it. An entry
// that cannot be removed does not stop the others: what can go goes, what holds what stayed
// stays, and the first error is thrown at the end (EXDEV for a mount).
bool removeEntry(int folder, const QByteArray& name, FolderRights rights = FolderRights::keep);

// Readies the open folder `folder`, an entry of the open folder `parent`, to be emptied: it must
// lie on the parent's mount (EXDEV when another file system is mounted on it); with
// FolderRights::grantOwner its owner gets the right to read, change and search it.
void prepareToEmpty(int parent, int folder, FolderRights rights);

// Removes one file or link when the scope ends, unless released; errors are ignored, for this
// runs on failure paths that already have an error to report.
class ScopedRemoval {
public:
    ScopedRemoval(int folder, QByteArray name) : folder_(folder), name_(std::move(name)) {}
    ScopedRemoval(const ScopedRemoval&) = delete;
    ScopedRemoval& operator=(const ScopedRemoval&) = delete;
    ~ScopedRemoval();

    void release() noexcept { folder_ = -1; }

private:
    int folder_;
    QByteArray name_;
};

// An exclusive flock on an open file, taken without waiting and held until the guard ends, which
// unlocks and closes the file. The lock belongs to the open file description, so a second open
// of the same file, in this process or another, does not get it.
class FlockGuard {
public:
    // Throws std::system_error, with EWOULDBLOCK when the lock is held elsewhere.
    explicit FlockGuard(UniqueFd file);
    FlockGuard(FlockGuard&&) noexcept = default;
    FlockGuard& operator=(FlockGuard&&) noexcept = default;
    ~FlockGuard();

private:
    UniqueFd file_;
};

} // namespace varnel::files
