/*
 * Drives StateFile against a throwaway home directory, table by table, and checks which outcome
 * each shape of the path and file gives. outcomeOf folds every call into one Outcome value, so a
 * returned value, an empty result and each thrown error code are compared alike and printed by
 * name. FolderShapes and FileShapes build a fresh TemporaryHome for each row and run its prepare
 * step. They then read, and for folder rows also write, and compare the result with the row. Later
 * tests use InjectedFault to fail or hook a single system call during a write or read, then check
 * what is left on disk.
 */
#include "common/StateFile.h"

#include "common/StrictJSON.h"

#include "FaultInjection.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

using varnel::StateFile;
using varnel::StateFileError;
using varnel::StateFileErrorCode;
using varnel::StrictJSONError;
using varnel::StrictJSONErrorCode;
using varnel::UniqueFd;
using varnel::test::Fault;
using varnel::test::InjectedFault;
using varnel::test::permissionsOf;
using varnel::test::TemporaryHome;
namespace files = varnel::files;

namespace {

// Byte limit given to every StateFile here; the two size rows near the end of fileShapes sit on
// either side of it.
constexpr qsizetype cap = 64;
const QString filePath = QStringLiteral("Library/Store/state.json");
const QByteArray document = R"({"a":1})";
// Any uid but ours, for the rows that give an entry to someone else.
constexpr uid_t foreignUid = 54321;

// Builds the object for home/Library/Store/state.json, the same path as filePath, so rows that
// prepare filePath by hand match what StateFile opens.
StateFile stateFile(const QString& home) {
    return StateFile(home, {QStringLiteral("Library"), QStringLiteral("Store")},
                     QStringLiteral("state.json"), cap);
}

// Order matters: nameOf indexes its table by the enumerator's value, so a new outcome needs its
// name added at the same position.
enum class Outcome { content, nothing, invalidContent, unsafePath, io, malformed, duplicateKey };

// Tests compare these strings rather than the enums so that a failed expectation prints readable
// outcome names.
std::string nameOf(Outcome outcome) {
    static constexpr const char* names[] = {"content", "nothing",   "invalidContent", "unsafePath",
                                            "io",      "malformed", "duplicateKey"};
    return names[int(outcome)];
}

// A call returning true maps to content and false to nothing; each StateFileError code maps to its
// own outcome, and every StrictJSON code except duplicateKey is lumped into malformed. Any other
// exception escapes to the test.
template <typename Call> Outcome outcomeOf(Call&& call) {
    try {
        return call() ? Outcome::content : Outcome::nothing;
    } catch (const StateFileError& error) {
        switch (error.code()) {
        case StateFileErrorCode::invalidContent:
            return Outcome::invalidContent;
        case StateFileErrorCode::unsafePath:
            return Outcome::unsafePath;
        case StateFileErrorCode::io:
            return Outcome::io;
        }
    } catch (const StrictJSONError& error) {
        if (error.code() == StrictJSONErrorCode::duplicateKey) {
            return Outcome::duplicateKey;
        }
        return Outcome::malformed;
    }
    // Reached only when a StateFileError carries a code outside the three handled cases.
    return Outcome::nothing;
}

Outcome readOutcome(const QString& home) {
    // A read that returns bytes counts as content, an empty optional as nothing.
    return outcomeOf([&] { return stateFile(home).read().has_value(); });
}

// Opens the folder chain first, creating missing folders, then replaces the file through that
// folder's descriptor using a temporary name that starts with ".state-"; returning true reports
// success as content.
Outcome writeOutcome(const QString& home, const QByteArray& bytes) {
    return outcomeOf([&] {
        const StateFile file = stateFile(home);
        const std::optional<UniqueFd> folder = file.openDirectory(files::MissingFolders::create);
        file.replace(folder->get(), bytes, ".state-");
        return true;
    });
}

// ASSERT inside a void helper only returns from the helper, not from the calling test.
void setMode(const TemporaryHome& home, const QString& relativePath, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath(relativePath)).constData(), mode), 0);
}

// Gives the entry to another user; only root may, elsewhere the row says so and is skipped.
bool giveAway(const TemporaryHome& home, const QString& relativePath) {
    // lchown changes the entry itself, so a link would be given away rather than its target.
    return ::lchown(QFile::encodeName(home.filePath(relativePath)).constData(), foreignUid,
                    foreignUid) == 0;
}

void link(const QString& target, const QString& at) {
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

// Lists hidden entries too, so a leftover temporary file whose name starts with a dot is caught.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// How the folders on the way look. `prepare` returns false when the row cannot be set up here.
struct FolderShape {
    const char* name;
    std::function<bool(const TemporaryHome&)> prepare;
    Outcome read;
    Outcome write;
};

// Always true, so it can serve directly as a prepare step.
bool withFile(const TemporaryHome& home) {
    home.writeFile(filePath, document);
    return true;
}

// Each row gives the expected read and write outcome. The permission and owner rows show that only
// the last folder's mode and owner are judged, while a link or non-folder at any level is refused.
// Rows that place files under elsewhere let the test check that nothing there changed.
const FolderShape folderShapes[] = {
    {"chain missing: no file, and a write makes it", [](auto&) { return true; }, Outcome::nothing,
     Outcome::content},
    {"last folder 0700", withFile, Outcome::content, Outcome::content},
    {"last folder 0755",
     [](const TemporaryHome& home) {
         withFile(home);
         setMode(home, QStringLiteral("Library/Store"), 0755);
         return true;
     },
     Outcome::content, Outcome::content},
    {"last folder 0775: group-writable",
     [](const TemporaryHome& home) {
         withFile(home);
         setMode(home, QStringLiteral("Library/Store"), 0775);
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"last folder 0703: world-writable",
     [](const TemporaryHome& home) {
         withFile(home);
         setMode(home, QStringLiteral("Library/Store"), 0703);
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"upper folder 0777: only the last folder is judged",
     [](const TemporaryHome& home) {
         withFile(home);
         setMode(home, QStringLiteral("Library"), 0777);
         return true;
     },
     Outcome::content, Outcome::content},
    {"last folder owned by another user",
     [](const TemporaryHome& home) {
         withFile(home);
         return giveAway(home, QStringLiteral("Library/Store"));
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"upper folder owned by another user",
     [](const TemporaryHome& home) {
         withFile(home);
         return giveAway(home, QStringLiteral("Library"));
     },
     Outcome::content, Outcome::content},
    {"upper folder a link to a real folder",
     [](const TemporaryHome& home) {
         home.writeFile(QStringLiteral("elsewhere/Store/state.json"), document);
         // Library is a link to a real tree, so the path does resolve to a valid file; the row
         // expects a refusal anyway, so links are refused above the last folder too.
         link(home.filePath(QStringLiteral("elsewhere")), home.filePath(QStringLiteral("Library")));
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"last folder a link to a real folder",
     [](const TemporaryHome& home) {
         home.writeFile(QStringLiteral("elsewhere/state.json"), document);
         home.makeDirectory(QStringLiteral("Library"));
         link(home.filePath(QStringLiteral("elsewhere")),
              home.filePath(QStringLiteral("Library/Store")));
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"last folder a dangling link",
     [](const TemporaryHome& home) {
         home.makeDirectory(QStringLiteral("Library"));
         link(home.filePath(QStringLiteral("elsewhere")),
              home.filePath(QStringLiteral("Library/Store")));
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"upper folder a file",
     [](const TemporaryHome& home) {
         // Library is a regular file, so no folder can be opened or made below it.
         home.writeFile(QStringLiteral("Library"), "x");
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
    {"last folder a file",
     [](const TemporaryHome& home) {
         home.writeFile(QStringLiteral("Library/Store"), "x");
         return true;
     },
     Outcome::unsafePath, Outcome::unsafePath},
};

// How the state file itself looks; the folders are right.
struct FileShape {
    const char* name;
    std::function<bool(const TemporaryHome&)> prepare;
    Outcome read;
};

// Writes the raw bytes at filePath whether or not they are valid JSON; always true.
bool writeState(const TemporaryHome& home, const QByteArray& bytes) {
    home.writeFile(filePath, bytes);
    return true;
}

// The type, link-count, owner and size rows all expect unsafePath; only content that passes these
// reaches the JSON check, whose errors surface as malformed or duplicateKey.
const FileShape fileShapes[] = {
    {"missing",
     [](const TemporaryHome& home) {
         // Makes only the folders, so the read finds no file and returns nothing.
         return !home.makeDirectory(QStringLiteral("Library/Store")).isEmpty();
     },
     Outcome::nothing},
    {"a regular file", withFile, Outcome::content},
    {"a link to a valid file",
     [](const TemporaryHome& home) {
         home.writeFile(QStringLiteral("Library/Store/real.json"), document);
         // Relative target, so the link resolves to real.json inside Library/Store.
         link(QStringLiteral("real.json"), home.filePath(filePath));
         return true;
     },
     Outcome::unsafePath},
    {"a dangling link",
     [](const TemporaryHome& home) {
         home.makeDirectory(QStringLiteral("Library/Store"));
         link(QStringLiteral("none.json"), home.filePath(filePath));
         return true;
     },
     Outcome::unsafePath},
    {"a FIFO, which must not stall the read",
     [](const TemporaryHome& home) {
         home.makeDirectory(QStringLiteral("Library/Store"));
         // The row expects unsafePath; a read that opened the FIFO and waited for a writer would
         // hang the test.
         return ::mkfifo(QFile::encodeName(home.filePath(filePath)).constData(), 0600) == 0;
     },
     Outcome::unsafePath},
    {"a hard link to a valid file",
     [](const TemporaryHome& home) {
         withFile(home);
         // The second name is in home, outside the chain, and it leaves the file with two links.
         return ::link(
                    QFile::encodeName(home.filePath(filePath)).constData(),
                    QFile::encodeName(home.filePath(QStringLiteral("other.json"))).constData()) ==
                0;
     },
     Outcome::unsafePath},
    {"a folder", [](const TemporaryHome& home) { return !home.makeDirectory(filePath).isEmpty(); },
     Outcome::unsafePath},
    {"owned by another user",
     [](const TemporaryHome& home) { return withFile(home) && giveAway(home, filePath); },
     Outcome::unsafePath},
    {"empty", [](const TemporaryHome& home) { return writeState(home, {}); }, Outcome::unsafePath},
    {"exactly at the cap",
     [](const TemporaryHome& home) {
         // 2 + 62 = 64 bytes, exactly cap, is still read.
         return writeState(home, QByteArray("{}") + QByteArray(cap - 2, ' '));
     },
     Outcome::content},
    {"one byte above the cap",
     [](const TemporaryHome& home) {
         // 2 + 63 = 65 bytes, one over cap, is refused as unsafePath rather than read.
         return writeState(home, QByteArray("{}") + QByteArray(cap - 1, ' '));
     },
     Outcome::unsafePath},
    {"not UTF-8", [](const TemporaryHome& home) { return writeState(home, "{\"a\":\"\xff\"}"); },
     Outcome::malformed},
    {"a trailing comma", [](const TemporaryHome& home) { return writeState(home, "{\"a\":1,}"); },
     Outcome::malformed},
    {"a repeated member",
     [](const TemporaryHome& home) { return writeState(home, R"({"a":1,"a":2})"); },
     Outcome::duplicateKey},
};

} // namespace

// Each row runs twice, read then write, each pass in its own fresh home so the write never sees
// what the read left.
TEST(StateFile, FolderShapes) {
    for (const FolderShape& shape : folderShapes) {
        SCOPED_TRACE(shape.name);
        for (const bool writing : {false, true}) {
            TemporaryHome home;
            if (!shape.prepare(home)) {
                std::cout << "[ SKIPPED  ] " << shape.name
                          << ": this user cannot give a folder to another uid\n";
                // break rather than continue: prepare fails the same way on both passes, so the
                // write pass is skipped along with the read.
                break;
            }
            // Snapshot taken before the call; when the row made no elsewhere folder it is empty,
            // and the check below confirms none appeared.
            const QStringList elsewhere = entriesOf(home.filePath(QStringLiteral("elsewhere")));
            const Outcome outcome =
                writing ? writeOutcome(home.path(), R"({"b":2})") : readOutcome(home.path());
            EXPECT_EQ(nameOf(outcome), nameOf(writing ? shape.write : shape.read))
                << (writing ? "write" : "read");
            // Nothing was made or changed through a link.
            EXPECT_EQ(entriesOf(home.filePath(QStringLiteral("elsewhere"))), elsewhere);
        }
    }
}

// The home itself must be a real folder: a link to one or a missing path is refused for both read
// and write, while the same tree reached by its real path reads normally.
TEST(StateFile, HomeMissingOrALinkIsUnsafe) {
    TemporaryHome home;
    const QString real = home.makeDirectory(QStringLiteral("real"));
    home.writeFile(QStringLiteral("real/Library/Store/state.json"), document);
    link(real, home.filePath(QStringLiteral("alias")));
    for (const QString& path :
         {home.filePath(QStringLiteral("alias")), home.filePath(QStringLiteral("missing"))}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(nameOf(readOutcome(path)), nameOf(Outcome::unsafePath));
        EXPECT_EQ(nameOf(writeOutcome(path, document)), nameOf(Outcome::unsafePath));
    }
    EXPECT_EQ(nameOf(readOutcome(real)), nameOf(Outcome::content));
}

TEST(StateFile, FileShapes) {
    for (const FileShape& shape : fileShapes) {
        SCOPED_TRACE(shape.name);
        TemporaryHome home;
        if (!shape.prepare(home)) {
            std::cout << "[ SKIPPED  ] " << shape.name
                      << ": this user cannot give a file to another uid\n";
            continue;
        }
        EXPECT_EQ(nameOf(readOutcome(home.path())), nameOf(shape.read));
    }
}

TEST(StateFile, ReadGivesTheCheckedBytes) {
    TemporaryHome home;
    home.writeFile(filePath, document);
    EXPECT_EQ(stateFile(home.path()).read(), document);
}

TEST(StateFile, WriteMakesTheChainOwnerOnlyAndReplacesTheFileWhole) {
    TemporaryHome home;
    const QByteArray first = R"({"first":true})";
    const QByteArray second = R"({"second":true})";
    // Starting from an empty home, this write has to create both folders.
    EXPECT_EQ(nameOf(writeOutcome(home.path(), first)), nameOf(Outcome::content));
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library"))), 0700u);
    EXPECT_EQ(permissionsOf(home.filePath(QStringLiteral("Library/Store"))), 0700u);
    EXPECT_EQ(permissionsOf(home.filePath(filePath)), 0600u);
    EXPECT_EQ(stateFile(home.path()).read(), first);

    EXPECT_EQ(nameOf(writeOutcome(home.path(), second)), nameOf(Outcome::content));
    EXPECT_EQ(stateFile(home.path()).read(), second);
    // No temporary file is left beside it.
    EXPECT_EQ(entriesOf(home.filePath(QStringLiteral("Library/Store"))),
              QStringList{QStringLiteral("state.json")});
}

// Reading through a link is refused (see fileShapes), but a write replaces the link entry with a
// regular file; target.json sits outside Library/Store and must keep its bytes.
TEST(StateFile, WriteReplacesALinkItselfAndLeavesItsTarget) {
    TemporaryHome home;
    home.writeFile(QStringLiteral("target.json"), document);
    home.makeDirectory(QStringLiteral("Library/Store"));
    link(home.filePath(QStringLiteral("target.json")), home.filePath(filePath));

    EXPECT_EQ(nameOf(writeOutcome(home.path(), R"({"new":1})")), nameOf(Outcome::content));
    EXPECT_FALSE(QFileInfo(home.filePath(filePath)).isSymLink());
    EXPECT_EQ(stateFile(home.path()).read(), R"({"new":1})");
    EXPECT_EQ(home.readFile(QStringLiteral("target.json")), document);
}

TEST(StateFile, AFailingStepOfAWriteLeavesTheOldFileAndNoTemporaryFile) {
    // Each fault fails one call of the replace: creating the temporary file, writing it, setting
    // its mode, syncing it or renaming it over the old file.
    const Fault faults[] = {
        {.call = "openat", .nth = 4, .error = EDQUOT}, // the temporary file, after home and chain
        {.call = "write", .error = ENOSPC},
        {.call = "fchmod", .error = EPERM},
        {.call = "fsync", .error = EIO},
        {.call = "renameat", .error = EXDEV},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.call);
        TemporaryHome home;
        home.writeFile(filePath, document);
        {
            // armed's scope ends before the checks below, so the verifying read runs without the
            // fault.
            const InjectedFault armed(fault);
            EXPECT_EQ(nameOf(writeOutcome(home.path(), R"({"new":1})")), nameOf(Outcome::io));
            // Confirms the io outcome came from the injected call and not from something else.
            EXPECT_TRUE(armed.fired());
        }
        EXPECT_EQ(stateFile(home.path()).read(), document);
        EXPECT_EQ(entriesOf(home.filePath(QStringLiteral("Library/Store"))),
                  QStringList{QStringLiteral("state.json")});
    }
}

TEST(StateFile, AFolderThatCannotBeMadeIsAFailedWrite) {
    TemporaryHome home;
    // nth 2: the first mkdirat makes Library and the second, for Store, fails with EACCES, so
    // Library is the only entry left in home.
    const InjectedFault armed({.call = "mkdirat", .nth = 2, .error = EACCES});
    EXPECT_EQ(nameOf(writeOutcome(home.path(), document)), nameOf(Outcome::io));
    EXPECT_EQ(entriesOf(home.path()), QStringList{QStringLiteral("Library")});
}

TEST(StateFile, AFailedReadIsAContentError) {
    TemporaryHome home;
    home.writeFile(filePath, document);
    const InjectedFault armed({.call = "read", .error = EIO});
    // A failed read() is reported as invalidContent, unlike a failed write step, which is io.
    EXPECT_EQ(nameOf(readOutcome(home.path())), nameOf(Outcome::invalidContent));
    EXPECT_TRUE(armed.fired());
}

// A writer may replace or remove the file between the reader's open and its checks: the reader
// then reads the file it opened, which has no name left. A second name is still refused.
TEST(StateFile, AFileChangedRightAfterTheOpenIsReadAsItWasOpened) {
    // Second name in the same folder, used as the rename source in one row and as the hard link in
    // another.
    const QString other = QStringLiteral("Library/Store/other.json");
    const struct {
        const char* name;
        std::function<void(const TemporaryHome&)> change;
        Outcome read;
    } changes[] = {
        {"replaced by a rename",
         [&](const TemporaryHome& home) {
             home.writeFile(other, R"({"new":1})");
             ASSERT_EQ(::rename(QFile::encodeName(home.filePath(other)).constData(),
                                QFile::encodeName(home.filePath(filePath)).constData()),
                       0);
         },
         Outcome::content},
        {"removed",
         [&](const TemporaryHome& home) {
             ASSERT_EQ(::unlink(QFile::encodeName(home.filePath(filePath)).constData()), 0);
         },
         Outcome::content},
        {"given a second name",
         [&](const TemporaryHome& home) {
             ASSERT_EQ(::link(QFile::encodeName(home.filePath(filePath)).constData(),
                              QFile::encodeName(home.filePath(other)).constData()),
                       0);
         },
         Outcome::unsafePath},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE(row.name);
        TemporaryHome home;
        home.writeFile(filePath, document);
        std::optional<QByteArray> read;
        // The home, the two folders, then the file.
        const InjectedFault armed(
            {.call = "openat", .nth = 4, .action = varnel::test::FaultAction::runAfter, .run = [&] {
                 row.change(home);
             }});
        EXPECT_EQ(nameOf(outcomeOf([&] {
                      read = stateFile(home.path()).read();
                      return read.has_value();
                  })),
                  nameOf(row.read));
        EXPECT_TRUE(armed.fired());
        // read stays empty when the call throws, as the second-name row is expected to.
        if (read) {
            // Even after the rename, the bytes are those of the file that was opened, not
            // {"new":1}.
            EXPECT_EQ(*read, document);
        }
    }
}
