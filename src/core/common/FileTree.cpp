/*
 * Removes a folder tree depth first, working through descriptors rather than paths. removeTree
 * opens the top folder without following links. emptyFolder lists each held folder's names,
 * removes files and links with unlinkat relative to that folder, and recurses into subfolders
 * opened with openat before removing them. Every step throws std::system_error from errno, so
 * removal stops at the first failing entry and leaves what remains in place.
 */
#include "common/FileTree.h"

#include "common/UniqueFd.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace varnel {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct FolderListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// The whole listing is collected before emptyFolder removes anything, so unlinking never runs
// while readdir is still walking the folder.
std::vector<std::string> entryNames(int folder) {
    // The listing owns its own descriptor; the folder's stays open for the removals.
    UniqueFd listingFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listingFd) {
        throwErrno("fcntl");
    }
    std::unique_ptr<DIR, FolderListingCloser> listing(::fdopendir(listingFd.get()));
    if (!listing) {
        throwErrno("fdopendir");
    }
    // fdopendir now owns the duplicated descriptor and closedir will close it; releasing it keeps
    // UniqueFd from closing it a second time.
    listingFd.release();
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call
    // and only a nonzero value after the loop means an error.
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        throwErrno("readdir");
    }
    return names;
}

void emptyFolder(int folder) {
    for (const std::string& name : entryNames(folder)) {
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW stats a link itself, so a link to a folder takes the plain unlinkat
        // branch and its target is never entered.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            throwErrno("fstatat");
        }
        if (S_ISDIR(info.st_mode)) {
            // Owner read, write and search are needed to list, enter and remove from the folder;
            // the other bits are kept, so mode 0555 becomes 0755.
            if ((info.st_mode & S_IRWXU) != S_IRWXU &&
                ::fchmodat(folder, name.c_str(), (info.st_mode & 07777) | S_IRWXU, 0) != 0) {
                throwErrno("fchmodat");
            }
            const UniqueFd child(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) {
                throwErrno("openat");
            }
            emptyFolder(child.get());
            // AT_REMOVEDIR only succeeds on an empty folder, so this runs after the recursive call
            // has emptied the child.
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                throwErrno("unlinkat");
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            throwErrno("unlinkat");
        }
    }
}

} // namespace

void removeTree(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    UniqueFd folder(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        throwErrno("open");
    }
    emptyFolder(folder.get());
    folder.reset();
    if (::rmdir(encoded.constData()) != 0) {
        throwErrno("rmdir");
    }
}

} // namespace varnel
