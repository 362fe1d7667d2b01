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

private:
    QTemporaryDir directory_;
};

// The permission bits of the entry at `path`, not following a link; a failed lstat fails the
// test.
mode_t permissionsOf(const QString& path);

} // namespace varnel::test
