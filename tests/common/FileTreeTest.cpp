/*
 * Checks removeTree against real folders under a TemporaryHome. It must delete a whole tree,
 * including hidden entries and folders whose permission bits forbid writing or listing, without
 * following symbolic links out of it. It must refuse a path that is a link, a plain file or
 * missing by throwing std::system_error. Three small helpers wrap the system calls the checks
 * need.
 */
#include "common/FileTree.h"

#include "TemporaryHome.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace {

using varnel::removeTree;

// ASSERT_EQ inside a void helper ends only this helper on failure, not the calling test.
void setMode(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits. On
// a failed stat the failure is recorded and the zeroed info gives 0.
mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    return info.st_mode & 07777;
}

// Gives the code of the std::system_error that removeTree throws, or an empty error_code when it
// returns normally.
std::error_code errorOf(const QString& path) {
    try {
        removeTree(path);
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
    varnel::test::TemporaryHome home;
    const QString outside = home.makeDirectory(QStringLiteral("outside"));
    home.writeFile(QStringLiteral("outside/keep"), "kept");
    setMode(outside, 0500);
    home.writeFile(QStringLiteral("tree/a/b/c/file"), "x");
    home.writeFile(QStringLiteral("tree/.hidden"), "x");
    home.writeFile(QStringLiteral("tree/locked/file"), "x");
    home.makeDirectory(QStringLiteral("tree/sealed"));
    ASSERT_TRUE(QFile::link(outside, home.filePath(QStringLiteral("tree/a/to-folder"))));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("outside/keep")),
                            home.filePath(QStringLiteral("tree/to-file"))));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("nowhere")),
                            home.filePath(QStringLiteral("tree/dangling"))));
    // locked (0500, holding a file) and sealed (mode 0, empty) can be neither written nor, for
    // sealed, listed as they stand, so the tree cannot be emptied by plain unlinking alone.
    setMode(home.filePath(QStringLiteral("tree/locked")), 0500);
    setMode(home.filePath(QStringLiteral("tree/sealed")), 0);

    removeTree(home.filePath(QStringLiteral("tree")));

    // The modes checked after the tree is gone show that nothing reached through to-folder or
    // to-file was deleted or had its permissions changed.
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("tree"))));
    EXPECT_EQ(home.readFile(QStringLiteral("outside/keep")), QByteArray("kept"));
    EXPECT_EQ(modeOf(outside), 0500u);
    EXPECT_EQ(modeOf(home.filePath(QStringLiteral("outside/keep"))), 0600u);
}

TEST(RemoveTree, RefusesALinkOrANonFolderAtThePath) {
    varnel::test::TemporaryHome home;
    const QString target = home.makeDirectory(QStringLiteral("target"));
    home.writeFile(QStringLiteral("target/keep"), "kept");
    const QString link = home.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    const QString file = home.writeFile(QStringLiteral("file"), "x");

    // A link to a folder counts as no folder: the path is not followed, so the target keeps its
    // file and the link itself is left in place.
    EXPECT_EQ(errorOf(link), std::errc::not_a_directory);
    EXPECT_EQ(errorOf(file), std::errc::not_a_directory);
    EXPECT_EQ(errorOf(home.filePath(QStringLiteral("missing"))),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(home.readFile(QStringLiteral("target/keep")), QByteArray("kept"));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(file));
}

} // namespace
