#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace varnel::test {

// A private home directory for one test, removed with everything in it afterwards.
// The home directory is injected everywhere, so nothing here touches the real one.
class TemporaryHome {
public:
    // Made in `parentFolder`, the system's temporary folder unless given.
    explicit TemporaryHome(const QString& parentFolder = QDir::tempPath());

    QString path() const { return directory_.path(); }
    // The absolute path of a path relative to the home directory.
    QString filePath(const QString& relativePath) const;
    // Creates the folder and its parents with mode 0700; returns its absolute path.
    QString makeDirectory(const QString& relativePath) const;
    // Writes a file (creating its folders) with mode 0600; returns its absolute path.
    QString writeFile(const QString& relativePath, const QByteArray& contents) const;
    QByteArray readFile(const QString& relativePath) const;
    // For tests of what permissions forbid, which do not count for root: when the test runs as
    // root, everything in the home goes to the unprivileged user `nobody`, whom the process that
    // works on it then becomes (becomeUnprivilegedUser). Nothing happens otherwise.
    void handToUnprivilegedUser() const;

private:
    QTemporaryDir directory_;
};

// The permission bits of the entry at `path`, not following a link; a failed lstat fails the
// test.
mode_t permissionsOf(const QString& path);

// The uid and gid of `nobody`.
constexpr uid_t unprivilegedUser = 65534;

// In a child process of a test run as root: becomes `nobody`, with no other groups. Whether the
// process now runs without root's rights (always true when it did not run as root).
bool becomeUnprivilegedUser();

} // namespace varnel::test
