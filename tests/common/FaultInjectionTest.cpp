/*
 * Tests the fault-injection helper. An InjectedFault, armed for as long as it lives, makes a named
 * call, or any call that changes the file system ("mutating"), fail with a chosen errno on its nth
 * occurrence, or runs a hook right after that occurrence. seen() and fired() report what it
 * counted and whether it struck. A parameterized suite makes each supported call once armed and
 * once disarmed, while other tests cover repeats, counting across threads, calls made inside Qt
 * and refused faults. The ChildProcess tests spawn a probe program configured through environment
 * variables, then check its exit status, its output and what it left on disk.
 */
#include "FaultInjection.h"

#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The process environment from the C library, copied by runProbe into the probe's environment.
extern char** environ;

using varnel::test::Fault;
using varnel::test::FaultAction;
using varnel::test::InjectedFault;
using varnel::test::TemporaryHome;

namespace {

// Encodes the path of name inside the home with the file-system encoding, for raw system calls.
// Tests pass an empty name when they open the home folder itself.
std::string pathIn(const TemporaryHome& home, const char* name) {
    return QFile::encodeName(home.filePath(QString::fromLatin1(name))).toStdString();
}

// What the folder holds: each entry, sorted, with "/" after folders and "=contents" after files.
std::string entriesOf(const QString& folder) {
    // Example: a file "file" holding "abc" beside an empty folder "folder" gives "file=abc
    // folder/", and a folder d holding renamed=data gives "d/{renamed=data}".
    std::string listing;
    const QDir directory(folder);
    for (const QFileInfo& entry : directory.entryInfoList(
             QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        // The space separates entries, so the listing neither starts nor ends with one.
        listing += listing.empty() ? "" : " ";
        listing += entry.fileName().toStdString();
        if (entry.isDir()) {
            listing += "/";
            const std::string inner = entriesOf(entry.filePath());
            // An empty folder gets no braces, which keeps "folder/" distinct from a folder holding
            // entries.
            listing += inner.empty() ? "" : "{" + inner + "}";
        } else {
            QFile file(entry.filePath());
            // A file that cannot be read fails the test but still appears, with empty contents.
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            listing += "=" + file.readAll().toStdString();
        }
    }
    return listing;
}

int openFile(const std::string& path, int flags) {
    // The mode 0600 only matters when flags include O_CREAT. A failed open is reported to the
    // test, and the -1 is still returned.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    return fd;
}

// A call's result and the errno it left.
struct Outcome {
    long result;
    int error;
};

Outcome outcome(long result) {
    // errno is read after the call in the argument has returned, so it is that call's errno. It
    // only carries meaning when result is -1.
    return {result, errno};
}

// One interposed call, made the way the code under test makes it, then undone on success.
struct FailingCall {
    const char* name;
    // May differ from the function make calls: the open64 row arms "open".
    const char* call; // the fault's call
    int error;
    // Makes the call, then reverses its effect if it went through, so the disarmed second run
    // starts from the same folder.
    std::function<Outcome(const TemporaryHome&)> make;
};

class FailingCallTest : public testing::TestWithParam<FailingCall> {};

TEST_P(FailingCallTest, FailsOnceWithTheChosenErrnoAndChangesNothing) {
    const FailingCall& row = GetParam();
    TemporaryHome home;
    home.writeFile(QStringLiteral("file"), "abc");
    home.makeDirectory(QStringLiteral("folder"));

    Outcome failed{};
    {
        // Disarmed when this block ends. Each row undoes its change with a call of another name,
        // so the undo is neither counted nor failed.
        const InjectedFault fault({.call = row.call, .error = row.error});
        failed = row.make(home);
        // Exactly one call of the armed name was made, and it was the one that failed.
        EXPECT_EQ(fault.seen(), 1);
        EXPECT_TRUE(fault.fired());
    }

    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.error, row.error);
    // A failed call must leave the home exactly as it was set up.
    EXPECT_EQ(entriesOf(home.path()), "file=abc folder/");
    // Disarmed, the same call goes through.
    EXPECT_GE(row.make(home).result, 0);
}

const FailingCall failingCalls[] = {
    {"rename", "rename", EXDEV,
     [](const TemporaryHome& home) {
         // On failure "moved" does not exist and the renameat back fails with no effect. On
         // success it restores "file".
         const Outcome made =
             outcome(::rename(pathIn(home, "file").c_str(), pathIn(home, "moved").c_str()));
         ::renameat(AT_FDCWD, pathIn(home, "moved").c_str(), AT_FDCWD,
                    pathIn(home, "file").c_str());
         return made;
     }},
    {"renameat", "renameat", EACCES,
     [](const TemporaryHome& home) {
         // Opens the home folder itself, so the renames can be made relative to its descriptor.
         const int folder = openFile(pathIn(home, ""), O_RDONLY | O_DIRECTORY);
         const Outcome made = outcome(::renameat(folder, "file", folder, "moved"));
         ::renameat2(folder, "moved", folder, "file", 0);
         ::close(folder);
         return made;
     }},
    {"renameat2", "renameat2", EEXIST,
     [](const TemporaryHome& home) {
         const int folder = openFile(pathIn(home, ""), O_RDONLY | O_DIRECTORY);
         // RENAME_NOREPLACE is accepted here because "moved" does not exist yet, so the disarmed
         // run succeeds.
         const Outcome made =
             outcome(::renameat2(folder, "file", folder, "moved", RENAME_NOREPLACE));
         ::renameat(folder, "moved", folder, "file");
         ::close(folder);
         return made;
     }},
    {"openat", "openat", ENOSPC,
     [](const TemporaryHome& home) {
         const int folder = openFile(pathIn(home, ""), O_RDONLY | O_DIRECTORY);
         const Outcome made =
             outcome(::openat(folder, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
         // Only a created file is closed and removed, so the disarmed run can create it again.
         if (made.result >= 0) {
             ::close(static_cast<int>(made.result));
             ::unlinkat(folder, "new", 0);
         }
         ::close(folder);
         return made;
     }},
    {"open64 counts as open", "open", EMFILE,
     [](const TemporaryHome& home) {
         // Made through open64, which the fault armed on "open" still catches.
         const Outcome made = outcome(::open64(pathIn(home, "file").c_str(), O_RDONLY | O_CLOEXEC));
         if (made.result >= 0) {
             ::close(static_cast<int>(made.result));
         }
         return made;
     }},
    {"write", "write", ENOSPC,
     [](const TemporaryHome& home) {
         // Appends one byte, then truncates back to three bytes so the file still reads "abc".
         const int fd = openFile(pathIn(home, "file"), O_WRONLY | O_APPEND);
         const Outcome made = outcome(::write(fd, "d", 1));
         ::close(fd);
         ::truncate(pathIn(home, "file").c_str(), 3);
         return made;
     }},
    {"fsync", "fsync", EIO,
     [](const TemporaryHome& home) {
         const int fd = openFile(pathIn(home, "file"), O_RDONLY);
         const Outcome made = outcome(::fsync(fd));
         ::close(fd);
         return made;
     }},
    {"fchmod", "fchmod", EPERM,
     [](const TemporaryHome& home) {
         const int fd = openFile(pathIn(home, "file"), O_RDONLY);
         const Outcome made = outcome(::fchmod(fd, 0600));
         ::close(fd);
         return made;
     }},
    {"unlinkat", "unlinkat", EBUSY,
     [](const TemporaryHome& home) {
         const int folder = openFile(pathIn(home, ""), O_RDONLY | O_DIRECTORY);
         // "folder" is empty, so AT_REMOVEDIR can remove it. mkdirat recreates it for the listing
         // check.
         const Outcome made = outcome(::unlinkat(folder, "folder", AT_REMOVEDIR));
         ::mkdirat(folder, "folder", 0700);
         ::close(folder);
         return made;
     }},
    {"mkdir", "mkdir", EROFS,
     [](const TemporaryHome& home) {
         const Outcome made = outcome(::mkdir(pathIn(home, "new").c_str(), 0700));
         ::rmdir(pathIn(home, "new").c_str());
         return made;
     }},
};

// gtest names allow only letters, digits and underscores, so "open64 counts as open" becomes
// "open64_counts_as_open".
INSTANTIATE_TEST_SUITE_P(Calls, FailingCallTest, testing::ValuesIn(failingCalls),
                         [](const testing::TestParamInfo<FailingCall>& info) {
                             std::string name = info.param.name;
                             for (char& character : name) {
                                 // The unsigned char cast keeps std::isalnum defined for bytes
                                 // above 127.
                                 character = std::isalnum(static_cast<unsigned char>(character))
                                                 ? character
                                                 : '_';
                             }
                             return name;
                         });

TEST(InjectedFault, FailsTheNthCallAndWithRepeatsEveryLaterOne) {
    struct Row {
        int nth;
        bool repeats;
        std::vector<long> results;
        const char* written;
    };
    for (const Row& row :
         {Row{3, false, {1, 1, -1, 1}, "abd"}, Row{2, true, {1, -1, -1, -1}, "a"}}) {
        SCOPED_TRACE(testing::Message() << "nth " << row.nth << (row.repeats ? " repeating" : ""));
        TemporaryHome home;
        // Opened before the fault is armed, and with open rather than write, so only the four
        // writes are counted.
        const int fd = openFile(pathIn(home, "file"), O_WRONLY | O_CREAT);
        const InjectedFault fault(
            {.call = "write", .nth = row.nth, .error = EDQUOT, .repeats = row.repeats});

        std::vector<long> results;
        for (const char* part : {"a", "b", "c", "d"}) {
            // Cleared so the EDQUOT check sees this write's errno.
            errno = 0;
            results.push_back(::write(fd, part, 1));
            if (results.back() < 0) {
                EXPECT_EQ(errno, EDQUOT);
            }
        }
        ::close(fd);

        EXPECT_EQ(results, row.results);
        // Failed writes are counted too: seen() is four in both rows.
        EXPECT_EQ(fault.seen(), 4);
        EXPECT_EQ(home.readFile(QStringLiteral("file")), row.written);
    }
}

TEST(InjectedFault, MutatingCountsOnlyChangesToTheFileSystem) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("existing"), "abc");
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // nth is far above the eight changes made below, so this fault only counts and never fires.
    // The pipe was made before arming.
    const InjectedFault fault({.call = "mutating", .nth = 100});

    // A read-only open, a read and a lock change nothing on disk and are not counted.
    const int reading = openFile(pathIn(home, "existing"), O_RDONLY);
    char buffer[3];
    EXPECT_EQ(::read(reading, buffer, sizeof buffer), 3);
    EXPECT_EQ(::flock(reading, LOCK_EX), 0);
    ::close(reading);
    EXPECT_EQ(::write(pipeEnds[1], "x", 1), 1); // a pipe is no change to the file system
    EXPECT_EQ(fault.seen(), 0);

    // Creating a file counts as a change, unlike the read-only open above.
    const int creating = openFile(pathIn(home, "new"), O_WRONLY | O_CREAT | O_EXCL); // 1
    EXPECT_EQ(::write(creating, "n", 1), 1);                                         // 2
    EXPECT_EQ(::fsync(creating), 0);                                                 // 3
    EXPECT_EQ(::ftruncate(creating, 0), 0);                                          // 4
    ::close(creating);
    EXPECT_EQ(::rename(pathIn(home, "new").c_str(), pathIn(home, "renamed").c_str()), 0); // 5
    EXPECT_EQ(::mkdir(pathIn(home, "folder").c_str(), 0700), 0);                          // 6
    EXPECT_EQ(::rmdir(pathIn(home, "folder").c_str()), 0);                                // 7
    EXPECT_EQ(::unlink(pathIn(home, "renamed").c_str()), 0);                              // 8

    EXPECT_EQ(fault.seen(), 8);
    EXPECT_FALSE(fault.fired());
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

// The fault fires even though the open is made inside QFile, and no file is left behind.
TEST(InjectedFault, ReachesCallsFromQt) {
    TemporaryHome home;
    QFile file(home.filePath(QStringLiteral("written-by-qt")));
    const InjectedFault fault({.call = "open", .error = EACCES});

    EXPECT_FALSE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(fault.fired());
    EXPECT_FALSE(file.exists());
}

TEST(InjectedFault, CountsEveryThreadsCallsOnceAndFailsExactlyOne) {
    TemporaryHome home;
    constexpr int threadCount = 4;
    constexpr int writesEach = 200;
    // Four threads making 200 writes each give 800 writes. The 500th of them, from whichever
    // thread, is the only one to fail, because repeats is not set.
    const InjectedFault fault({.call = "write", .nth = 500});
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        const std::string path = pathIn(home, ("file" + std::to_string(index)).c_str());
        threads.emplace_back([path, &failures] {
            // Each thread writes its own file, so only the shared count decides which write fails.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            for (int count = 0; count < writesEach; ++count) {
                if (::write(fd, "x", 1) < 0) {
                    failures.fetch_add(1);
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(fault.seen(), threadCount * writesEach);
    EXPECT_EQ(failures.load(), 1);
}

// A runAfter fault runs its hook once the nth call has completed, and only then.
TEST(InjectedFault, RunsBetweenTheNthCallAndTheNext) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("a"), "a");
    std::string seenByTheHook;
    const InjectedFault fault(
        {.call = "rename", .nth = 2, .action = FaultAction::runAfter, .run = [&] {
             seenByTheHook = entriesOf(home.path());
             // The hook sets errno, yet the caller still sees the errno its own call left.
             errno = EBADF; // the call's own errno is what its caller sees
         }});

    // Cleared so the check after the second rename shows that the hook's EBADF did not reach the
    // caller.
    errno = 0;
    EXPECT_EQ(::rename(pathIn(home, "a").c_str(), pathIn(home, "b").c_str()), 0);
    // After the first rename the hook has not run, so the string is still empty.
    EXPECT_EQ(seenByTheHook, "");
    EXPECT_EQ(::rename(pathIn(home, "b").c_str(), pathIn(home, "c").c_str()), 0);
    EXPECT_EQ(errno, 0);
    // The hook ran after the second rename had finished, so it saw "a" already renamed to "c".
    EXPECT_EQ(seenByTheHook, "c=a");
    EXPECT_TRUE(fault.fired());
}

TEST(InjectedFault, RefusesWhatItCannotInject) {
    // Refused faults: runAfter with no hook, a call name it does not handle ("chmod"), nth 0,
    // errno 0, and killAfter combined with repeats.
    EXPECT_THROW(InjectedFault({.call = "rename", .action = FaultAction::runAfter}),
                 std::invalid_argument);
    EXPECT_THROW(InjectedFault({.call = "chmod"}), std::invalid_argument);
    EXPECT_THROW(InjectedFault({.call = "write", .nth = 0}), std::invalid_argument);
    EXPECT_THROW(InjectedFault({.call = "write", .error = 0}), std::invalid_argument);
    EXPECT_THROW(
        InjectedFault({.call = "write", .action = FaultAction::killAfter, .repeats = true}),
        std::invalid_argument);
}

// The probe program run as a child, with the environment variables of the child mode.
struct ProbeRun {
    // The wait status from waitpid, and everything the probe wrote to its standard output.
    int status = 0;
    std::string output;
};

// Spawns the probe from VARNEL_BUILD_DIR with the home folder as its only argument. It returns
// once the probe has exited and throws only when the pipe or the spawn fails.
ProbeRun runProbe(const TemporaryHome& home, const std::vector<std::string>& variables) {
    const std::string probe =
        QFile::encodeName(qEnvironmentVariable("VARNEL_BUILD_DIR")).toStdString() +
        "/tests/varnel-fault-probe";
    const std::string folder = QFile::encodeName(home.path()).toStdString();
    // Standard output is a pipe, whose writes are no change to the file system.
    int output[2];
    // Both ends close on exec. The dup2 action below gives the child a copy of the write end on
    // standard output, and that copy is not close-on-exec.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    // The test's variables come first, followed by the whole inherited environment.
    std::vector<std::string> environment(variables);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) {
        // Pointers into the strings stay valid because environment is not resized after this loop.
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    std::vector<char*> arguments{const_cast<char*>(probe.c_str()),
                                 const_cast<char*>(folder.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, probe.c_str(), &actions, nullptr, arguments.data(),
                                      environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        throw std::runtime_error("cannot start " + probe);
    }
    ProbeRun run;
    char buffer[256];
    // Reads until end of file, retries after EINTR and stops at any other error.
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            run.output.append(buffer, static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(output[0]);
    // Retried on EINTR so that the status is always collected.
    while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

bool killed(const ProbeRun& run) {
    // A SIGKILL death is what the kill-before and kill-after faults are expected to cause.
    return WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

TEST(ChildProcess, CountsMutatingCallsIntoTheCountFile) {
    TemporaryHome home;
    TemporaryHome counting;
    const std::string countFile = pathIn(counting, "count");

    const ProbeRun run = runProbe(home, {"VARNEL_FAULT_COUNT_FILE=" + countFile});

    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_EQ(run.output, "done\n");
    // The probe makes five changes to the file system in a normal run.
    EXPECT_EQ(counting.readFile(QStringLiteral("count")), "5");
    // The probe creates folder d and a file holding "data", which it then renames.
    EXPECT_EQ(entriesOf(home.path()), "d/{renamed=data}");

    // A fresh home is needed because the first run left d behind. The count file is rewritten each
    // run, not added to.
    TemporaryHome again;
    runProbe(again, {"VARNEL_FAULT_COUNT_FILE=" + countFile, "VARNEL_FAULT_CALL=write"});
    // With VARNEL_FAULT_CALL=write, only the probe's single write is counted.
    EXPECT_EQ(counting.readFile(QStringLiteral("count")), "1");
}

TEST(ChildProcess, FailsTheNamedCallWithTheErrno) {
    TemporaryHome home;

    // The fault format is call:nth:errno. Here it fails the first rename with EXDEV.
    const ProbeRun run = runProbe(home, {"VARNEL_FAULT=rename:1:" + std::to_string(EXDEV)});

    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
    // The probe reports the failed call and its errno, then exits with status 1.
    EXPECT_EQ(run.output, "rename " + std::to_string(EXDEV) + "\n");
    // The rename failed, so the file keeps its first name.
    EXPECT_EQ(entriesOf(home.path()), "d/{file=data}");
}

TEST(ChildProcess, KillSweepStopsBeforeAndAfterEveryMutatingCall) {
    // What the folder holds when the probe dies just before / just after its k-th change.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", "d/"},
        {"d/", "d/{file=}"},
        {"d/{file=}", "d/{file=data}"},
        {"d/{file=data}", "d/{file=data}"},
        {"d/{file=data}", "d/{renamed=data}"},
    };
    // For k from 1 to 5, dying before change k leaves the state after k-1 changes, and dying after
    // it leaves the state after k. Change 4 alters no listing.
    for (std::size_t k = 1; k <= expected.size(); ++k) {
        for (const char* when : {"kill-before", "kill-after"}) {
            SCOPED_TRACE(std::to_string(k) + " " + when);
            TemporaryHome home;

            const ProbeRun run =
                runProbe(home, {"VARNEL_FAULT=mutating:" + std::to_string(k) + ":" + when});

            EXPECT_TRUE(killed(run));
            // The probe died before it could print "done".
            EXPECT_EQ(run.output, "");
            EXPECT_EQ(entriesOf(home.path()), std::string(when) == "kill-before"
                                                  ? expected[k - 1].first
                                                  : expected[k - 1].second);
        }
    }
}

TEST(ChildProcess, RefusesAMalformedFault) {
    TemporaryHome home;
    for (const char* fault :
         {"rename", "rename:0:5", "rename:1:", "nothing:1:5", "write:1:later"}) {
        SCOPED_TRACE(fault);
        const ProbeRun run = runProbe(home, {std::string("VARNEL_FAULT=") + fault});
        // The probe exits with 98 before touching the folder, so the same home stays empty for
        // every case.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 98);
        EXPECT_EQ(entriesOf(home.path()), "");
    }
}

} // namespace
