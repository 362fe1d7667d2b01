/*
 * Tests the varnel::files helpers that work relative to directory descriptors without following
 * symbolic links. They cover opening or creating folder chains, removing trees, moving without
 * replacing, reading entry status, renaming with scoped cleanup, the writeAll and readAtMost
 * loops, and flock guards. Tests that need a non-root user or a lowered open-file limit run their
 * steps in a child from startChild and check its exit code through waitFor. One test uses
 * InjectedFault to make renameat2 fail with EINVAL, so moveWithoutReplacing takes its other path.
 * Results are checked through Qt file queries, permissionsOf and entryStatus.
 */
#include "common/FileOperations.h"

#include "FaultInjection.h"
#include "ForkedChild.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace files = varnel::files;
using varnel::UniqueFd;
using varnel::test::becomeUnprivilegedUser;
using varnel::test::Fault;
using varnel::test::InjectedFault;
using varnel::test::permissionsOf;
using varnel::test::startChild;
using varnel::test::TemporaryHome;
using varnel::test::waitFor;

namespace {

// Three levels, so the tests can block the chain at the first, middle or last folder.
const QStringList chain = {QStringLiteral("Library"), QStringLiteral("Caches"),
                           QStringLiteral("Deep")};

void link(const QString& target, const QString& at) {
    // An ASSERT here only returns from this helper, and the calling test goes on.
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

} // namespace

TEST(FolderChain, CreatesMissingFoldersOwnerOnlyAndKeepsExistingOnes) {
    TemporaryHome home;
    home.makeDirectory(QStringLiteral("Library"));
    // The existing folder is set to 0750, so the test can show that openDirectoryChain leaves its
    // mode alone.
    QFile::setPermissions(home.filePath(QStringLiteral("Library")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup);
    const UniqueFd base = files::openDirectory(home.path());

    std::optional<UniqueFd> last =
        files::openDirectoryChain(base.get(), chain, files::MissingFolders::create);

    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library"))), 0750u);
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library/Caches"))), 0700u);
    // Only the folders created by the chain get owner-only 0700.
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library/Caches/Deep"))), 0700u);
    // The descriptor is the last folder of the chain.
    files::openAt(last->get(), "marker", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("Library/Caches/Deep/marker"))));
}

TEST(FolderChain, AbsentChainIsNoFolderAndCreatesNothing) {
    TemporaryHome home;
    home.makeDirectory(QStringLiteral("Library"));
    const UniqueFd base = files::openDirectory(home.path());

    // An empty optional, without a throw, when a folder of the chain is missing.
    EXPECT_FALSE(files::openDirectoryChain(base.get(), chain, files::MissingFolders::absent));
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("Library/Caches"))));
}

TEST(FolderChain, RefusesALinkOrAFileAtEveryLevel) {
    for (int level = 0; level < chain.size(); ++level) {
        for (const bool asLink : {true, false}) {
            SCOPED_TRACE(testing::Message() << "level " << level << (asLink ? " link" : " file"));
            TemporaryHome home;
            const QString elsewhere = home.makeDirectory(QStringLiteral("elsewhere"));
            // The levels before the blocked one. At level 1 the parent is "Library" and
            // "Library/Caches" is blocked. At level 0 nothing is made.
            const QString parent = chain.mid(0, level).join(QLatin1Char('/'));
            if (!parent.isEmpty()) {
                home.makeDirectory(parent);
            }
            const QString blocked = home.filePath(chain.mid(0, level + 1).join(QLatin1Char('/')));
            if (asLink) {
                link(elsewhere, blocked);
            } else {
                home.writeFile(chain.mid(0, level + 1).join(QLatin1Char('/')), "x");
            }
            const UniqueFd base = files::openDirectory(home.path());

            for (const auto missing :
                 {files::MissingFolders::create, files::MissingFolders::absent}) {
                try {
                    files::openDirectoryChain(base.get(), chain, missing);
                    // Reached only when no error was thrown.
                    ADD_FAILURE() << "a link or file in the chain was accepted";
                } catch (const files::FolderChainError& error) {
                    EXPECT_EQ(error.step(), files::FolderChainError::Step::opening);
                    // Either errno is accepted for a link or a file where a folder should be.
                    EXPECT_TRUE(error.code().value() == ENOTDIR || error.code().value() == ELOOP)
                        << error.code().value();
                }
            }
            // Nothing was made through the link.
            EXPECT_TRUE(QDir(elsewhere).isEmpty());
        }
    }
}

TEST(FolderChain, ReportsAFolderThatCannotBeMade) {
    TemporaryHome home;
    const UniqueFd base = files::openDirectory(home.path());
    try {
        // A 300-character name exceeds the usual 255-byte limit on name length, so creating the
        // folder fails with ENAMETOOLONG.
        files::openDirectoryChain(base.get(), {QString(300, QLatin1Char('n'))},
                                  files::MissingFolders::create);
        ADD_FAILURE() << "an impossible folder was reported as made";
    } catch (const files::FolderChainError& error) {
        EXPECT_EQ(error.step(), files::FolderChainError::Step::creating);
        EXPECT_EQ(error.code().value(), ENAMETOOLONG);
    }
}

TEST(OpenDirectory, RefusesALinkAsTheLastComponent) {
    TemporaryHome home;
    const QString real = home.makeDirectory(QStringLiteral("real"));
    link(real, home.filePath(QStringLiteral("alias")));
    EXPECT_NO_THROW(files::openDirectory(real));
    // Opening through a link throws std::system_error, even though the link points to a real
    // folder.
    EXPECT_THROW(files::openDirectory(home.filePath(QStringLiteral("alias"))), std::system_error);
}

TEST(RemoveEntry, RemovesLinksThemselvesAndWholeFolders) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("target/keep.bin"), "keep");
    home.writeFile(QStringLiteral("work/tree/a/b/file"), "1");
    home.writeFile(QStringLiteral("work/tree/top"), "2");
    // A link inside the tree points out of it. Removing the tree must delete the link, not what it
    // points to.
    link(home.filePath(QStringLiteral("target")), home.filePath(QStringLiteral("work/tree/a/out")));
    link(home.filePath(QStringLiteral("target")), home.filePath(QStringLiteral("work/link")));
    home.writeFile(QStringLiteral("work/file"), "3");
    const UniqueFd work = files::openDirectory(home.filePath(QStringLiteral("work")));

    for (const char* name : {"link", "tree", "file"}) {
        EXPECT_TRUE(files::removeEntry(work.get(), name)) << name;
        EXPECT_FALSE(files::entryStatus(work.get(), name).has_value()) << name;
    }
    // Removing an entry that is already gone returns false rather than throwing.
    EXPECT_FALSE(files::removeEntry(work.get(), "link"));
    // The link target's contents survive both removals.
    EXPECT_EQ(home.readFile(QStringLiteral("target/keep.bin")), "keep");
}

// The errno of a removal, 0 when it went through.
int removalError(int folder, const char* name, files::FolderRights rights) {
    // Only std::system_error is turned into its errno, and other exceptions propagate.
    try {
        files::removeEntry(folder, name, rights);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Folders their owner may not change (0555) or read (0000) beside a plain one. Only with the
// owner's rights granted are they emptied; otherwise what can go goes, and no mode changes.
TEST(RemoveEntry, GoesOnPastWhatItMayNotRemoveAndChangesRightsOnlyWhenGranted) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("work/tree/Read Only/file"), "1");
    home.writeFile(QStringLiteral("work/tree/No Rights/file"), "2");
    home.writeFile(QStringLiteral("work/tree/plain/inner/file"), "3");
    const QString readOnly = home.filePath(QStringLiteral("work/tree/Read Only"));
    const QString noRights = home.filePath(QStringLiteral("work/tree/No Rights"));
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0555), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(noRights).constData(), 0000), 0);
    // Chmod runs before the hand-over, while the test is still privileged.
    home.handToUnprivilegedUser();

    // Permissions count only for a user other than root: the removals run in a child as one.
    const int status = waitFor(startChild([&] {
        // Each failing step exits with its own code from 10 to 14, so the child status names the
        // step.
        if (!becomeUnprivilegedUser()) {
            return 10;
        }
        const UniqueFd work = files::openDirectory(home.filePath(QStringLiteral("work")));
        // With keep, removal reports EACCES but still goes on to the entries it may remove.
        if (removalError(work.get(), "tree", files::FolderRights::keep) != EACCES) {
            return 11;
        }
        // The plain subtree is gone even though the call failed.
        if (QFileInfo::exists(home.filePath(QStringLiteral("work/tree/plain")))) {
            return 12;
        }
        struct stat status {};
        // Neither folder's mode was changed, since rights were not granted.
        if (::lstat(QFile::encodeName(readOnly).constData(), &status) != 0 ||
            (status.st_mode & 07777) != 0555 ||
            ::lstat(QFile::encodeName(noRights).constData(), &status) != 0 ||
            (status.st_mode & 07777) != 0000) {
            return 13;
        }
        // With grantOwner the same call succeeds, and tree is gone.
        if (removalError(work.get(), "tree", files::FolderRights::grantOwner) != 0 ||
            files::entryStatus(work.get(), "tree")) {
            return 14;
        }
        return 0;
    }));
    EXPECT_TRUE(exitedWith(status, 0)) << "child status " << status;
}

// A chain of folders far deeper than the open-file limit, removed by a child that may hold only
// a few files open.
TEST(RemoveEntry, RemovesAnyDepthWithAFewDescriptors) {
    constexpr int openFiles = 16;
    TemporaryHome home;
    const QString top = home.makeDirectory(QStringLiteral("work/deep"));
    UniqueFd folder = files::openDirectory(top);
    // 160 levels, each holding a file and the next folder d, which is ten times the limit set
    // below.
    for (int level = 0; level < 10 * openFiles; ++level) {
        files::openAt(folder.get(), "file", O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0);
        folder = files::openAt(folder.get(), "d", O_RDONLY | O_DIRECTORY);
    }
    folder.reset();
    // Opened before the child lowers its limit, so the child inherits this descriptor.
    const UniqueFd work = files::openDirectory(home.filePath(QStringLiteral("work")));

    const int status = waitFor(startChild([&] {
        // Lowered only in the child, so the test process keeps its own limit.
        const rlimit limit{openFiles, openFiles};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 10;
        }
        // The child's exit code is the removal's errno, or 0 when the whole tree went.
        return removalError(work.get(), "deep", files::FolderRights::keep);
    }));
    EXPECT_TRUE(exitedWith(status, 0)) << "child status " << status;
    EXPECT_FALSE(files::entryStatus(work.get(), "deep"));
}

// The errno of a move, 0 when it went through.
int moveError(int folder, const char* from, const char* to) {
    try {
        files::moveWithoutReplacing(folder, from, folder, to);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

TEST(MoveWithoutReplacing, NeverReplacesWithOrWithoutNoReplaceRenamesOfTheFileSystem) {
    // The second pass fails every renameat2 call with EINVAL, so the moves must use the other
    // path.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no-replace renames refused" : "no-replace renames");
        TemporaryHome home;
        home.writeFile(QStringLiteral("folder/inside"), "inside");
        home.makeDirectory(QStringLiteral("taken"));
        home.writeFile(QStringLiteral("file"), "file");
        home.writeFile(QStringLiteral("other"), "other");
        const UniqueFd folder = files::openDirectory(home.path());
        std::optional<InjectedFault> fault;
        if (refused) {
            fault.emplace(Fault{.call = "renameat2", .error = EINVAL, .repeats = true});
        }

        // A folder moves to a free name in both passes.
        EXPECT_EQ(moveError(folder.get(), "folder", "moved"), 0);
        EXPECT_EQ(home.readFile(QStringLiteral("moved/inside")), "inside");
        // A plain rename would replace the empty folder "taken", but here the move is refused with
        // EEXIST.
        EXPECT_EQ(moveError(folder.get(), "moved", "taken"), EEXIST);
        EXPECT_EQ(moveError(folder.get(), "gone", "anywhere"), ENOENT);
        // Without the flag a plain rename would replace a file made at the target in between, so
        // only folders move there.
        EXPECT_EQ(moveError(folder.get(), "file", "other"), refused ? ENOTDIR : EEXIST);
        // On the path without renameat2 a file is refused even to a free name, so "file" keeps its
        // name.
        EXPECT_EQ(moveError(folder.get(), "file", "free"), refused ? ENOTDIR : 0);

        EXPECT_EQ(home.readFile(QStringLiteral("moved/inside")), "inside");
        // "taken" is still an empty folder, which shows it was not replaced.
        EXPECT_TRUE(QDir(home.filePath(QStringLiteral("taken"))).isEmpty());
        EXPECT_EQ(home.readFile(QStringLiteral("other")), "other");
        EXPECT_EQ(home.readFile(refused ? QStringLiteral("file") : QStringLiteral("free")), "file");
        if (fault) {
            EXPECT_TRUE(fault->fired());
        }
    }
}

TEST(EntryStatus, DoesNotFollowLinksAndReportsAbsence) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("file"), "abc");
    link(home.filePath(QStringLiteral("file")), home.filePath(QStringLiteral("link")));
    const UniqueFd folder = files::openDirectory(home.path());

    // The link is reported as a link, not as the file it points to.
    EXPECT_TRUE(S_ISLNK(files::entryStatus(folder.get(), "link")->st_mode));
    EXPECT_EQ(files::entryStatus(folder.get(), "file")->st_size, 3);
    // A missing entry gives an empty optional instead of an error.
    EXPECT_FALSE(files::entryStatus(folder.get(), "none").has_value());
    // openAt refuses to open through the link.
    EXPECT_THROW(files::openAt(folder.get(), "link", O_RDONLY), std::system_error);
}

TEST(RenameAndScopedRemoval, ReplaceTheTargetAndCleanUpUnlessReleased) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("new"), "new");
    home.writeFile(QStringLiteral("old"), "old");
    home.writeFile(QStringLiteral("kept"), "kept");
    const UniqueFd folder = files::openDirectory(home.path());

    // renameAt replaces an existing target, unlike moveWithoutReplacing.
    files::renameAt(folder.get(), "new", folder.get(), "old");
    EXPECT_EQ(home.readFile(QStringLiteral("old")), "new");
    // A source that is no longer there throws.
    EXPECT_THROW(files::renameAt(folder.get(), "new", folder.get(), "other"), std::system_error);
    {
        // Removes "old" when it goes out of scope.
        files::ScopedRemoval removal(folder.get(), "old");
        files::ScopedRemoval released(folder.get(), "kept");
        // release() cancels the removal, so "kept" survives the scope.
        released.release();
    }
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("old"))));
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("kept"))));
}

TEST(WriteAll, ContinuesAfterInterruptionsAndShortWrites) {
    // A signal without SA_RESTART interrupts a blocked pipe write: the call returns a short
    // count, or fails with EINTR when nothing was written yet.
    struct sigaction action {};
    // An empty handler with no flags, so SA_RESTART is not set and blocked writes get interrupted.
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);

    // Four MiB is larger than a pipe buffer, so the writer blocks while the reader drains the
    // pipe.
    QByteArray data(4 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) {
        // A position-dependent pattern, so lost, repeated or reordered bytes fail the comparison.
        data[i] = char(i * 7 + i / 4096);
    }
    std::atomic<bool> written = false;
    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            files::writeAll(writeEnd.get(), data.constData(), std::size_t(data.size()));
        } catch (...) {
            failure = std::current_exception();
        }
        // Closing the write end, even after a failure, gives the reader end of file and ends its
        // loop.
        writeEnd.reset();
        written = true;
    });
    const pthread_t writerThread = writer.native_handle();

    QByteArray received;
    char buffer[8192];
    // readSome returns 0 at end of file.
    for (std::size_t count; (count = files::readSome(readEnd.get(), buffer, sizeof buffer)) > 0;) {
        received.append(buffer, qsizetype(count));
        // Keeps interrupting the writer after each chunk read, but not once it has finished.
        if (!written) {
            ::pthread_kill(writerThread, SIGUSR1);
        }
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(failure);
    EXPECT_EQ(received, data);
}

TEST(WriteAll, ReportsTheErrorOfAFailedWrite) {
    // Every write to /dev/full fails with ENOSPC.
    const UniqueFd full = files::openAt(AT_FDCWD, "/dev/full", O_WRONLY);
    try {
        files::writeAll(full.get(), "abc", 3);
        ADD_FAILURE() << "a failed write was reported as done";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC);
    }
}

// From the current position to the end, within the cap; one byte more is nothing.
TEST(ReadAtMost, ReadsToTheEndWithinTheCap) {
    TemporaryHome home;
    const QString path = home.writeFile(QStringLiteral("file"), "0123456789");
    const UniqueFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    // Ten bytes fit a cap of ten. Starting from offset 2, the remaining eight fit a cap of eight.
    EXPECT_EQ(files::readAtMost(file.get(), 10), QByteArray("0123456789"));
    ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
    EXPECT_EQ(files::readAtMost(file.get(), 8), QByteArray("23456789"));
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    // Ten bytes with a cap of nine give nullopt instead of a cut-off read.
    EXPECT_EQ(files::readAtMost(file.get(), 9), std::nullopt);
    ASSERT_EQ(::lseek(file.get(), 9, SEEK_SET), 9);
    // One byte left with a cap of 0 also gives nullopt.
    EXPECT_EQ(files::readAtMost(file.get(), 0), std::nullopt);
    const QString empty = home.writeFile(QStringLiteral("empty"), {});
    const UniqueFd emptyFile(::open(QFile::encodeName(empty).constData(), O_RDONLY | O_CLOEXEC));
    // An empty file with a cap of 0 is an empty array, not nullopt.
    EXPECT_EQ(files::readAtMost(emptyFile.get(), 0), QByteArray());

    // Longer than one step of the growing buffer.
    QByteArray large(100'000, 'x');
    // The last byte differs, so a read that stops one byte short fails the check.
    large[99'999] = 'y';
    const QString largePath = home.writeFile(QStringLiteral("large"), large);
    const UniqueFd largeFile(
        ::open(QFile::encodeName(largePath).constData(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(files::readAtMost(largeFile.get(), 100'000), large);
    ASSERT_EQ(::lseek(largeFile.get(), 0, SEEK_SET), 0);
    // Exceeding the cap by one byte on a large file still gives nullopt.
    EXPECT_EQ(files::readAtMost(largeFile.get(), 99'999), std::nullopt);
}

TEST(FlockGuard, IsHeldUntilItEndsAndNotSharedWithAnotherOpen) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("lock"), {});
    const UniqueFd folder = files::openDirectory(home.path());
    // Each call opens the file again, which gives a separate open file description.
    const auto open = [&] { return files::openAt(folder.get(), "lock", O_RDWR); };
    {
        const files::FlockGuard held(open());
        try {
            // flock locks belong to an open file description, so a second open in the same process
            // conflicts with the first. The guard throws EWOULDBLOCK instead of waiting.
            files::FlockGuard second(open());
            ADD_FAILURE() << "a second open got the held lock";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EWOULDBLOCK);
        }
    }
    // The lock was freed when the first guard ended, so a new guard gets it.
    EXPECT_NO_THROW(files::FlockGuard{open()});
}
