/*
 * Tests removal of the product's managed paths. A removal moves each path into a numbered slot of
 * a session folder under a quarantine root, guarded by a journal that is later marked committed,
 * and then deletes the session. Recovery puts back or purges sessions a run left behind. Tree
 * snapshots, which map relative paths to contents, let each test compare the home before and after
 * with the quarantine left out. Injected faults fail chosen system calls by count, a plan source
 * changes the tree between plans and moves, and a helper process covers other users, open-file
 * limits, mounts and kills.
 */
#include "product/ProductUninstaller.h"

#include "EventLoopWait.h"
#include "FaultInjection.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

// The process's environment as POSIX defines it; runRemovalHelper copies it for the helper and
// appends extra variables.
extern char** environ;

using namespace varnel;
using varnel::test::Fault;
using varnel::test::FaultAction;
using varnel::test::InjectedFault;
using varnel::test::permissionsOf;
using varnel::test::TemporaryHome;

namespace {

using Code = ProductUninstallExecutionErrorCode;
using PlanCode = ProductUninstallPlanErrorCode;

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// The folder, relative to the home, that holds one session folder per removal; its parents are
// made by the first removal that moves anything.
const QString quarantineRoot = QStringLiteral("Library/Caches/Varnel Software Manager/Removal");

// Taken from the planner's manifest, so the tests follow its order. The list is built once, on the
// first call, and only indices 0 to 3 are used.
const QString& managedPath(int index) {
    static const QStringList paths = [] {
        QStringList list;
        for (const auto& row : ProductUninstallPlanner::manifest) {
            list.append(row.relativePath.toString());
        }
        return list;
    }();
    return paths[index];
}

// Named copies of manifest rows 0 to 3. allManagedPaths keeps them in the same order, which the
// expected results and the journal slots rely on.
const QString vst3 = managedPath(0);
const QString audioUnit = managedPath(1);
const QString standalone = managedPath(2);
const QString notices = managedPath(3);
const QStringList allManagedPaths = {vst3, audioUnit, standalone, notices};

ProductUninstallExecutionError executionError(Code code) {
    return ProductUninstallExecutionError(code);
}

ProductUninstallExecutionError executionError(Code code, const QString& path) {
    return ProductUninstallExecutionError(code, path);
}

// File-system errors carry the errno as a 32-bit integer together with the fileSystem code.
ProductUninstallExecutionError fileSystemError(int errorNumber) {
    return ProductUninstallExecutionError(Code::fileSystem, std::int32_t(errorNumber));
}

ProductUninstallPlanError planError(PlanCode code, const QString& path) {
    return ProductUninstallPlanError(code, path);
}

// The two error types a removal or recovery reports.
using Failure = std::variant<ProductUninstallExecutionError, ProductUninstallPlanError>;

// Runs the call and returns whichever of the two error types it threw. Any other exception passes
// through, and a normal return gives an empty optional.
template <typename Call> std::optional<Failure> failureOf(Call&& call) {
    try {
        call();
    } catch (const ProductUninstallExecutionError& error) {
        return error;
    } catch (const ProductUninstallPlanError& error) {
        return error;
    }
    return std::nullopt;
}

// Everything below a folder: each file with its contents, each folder with a trailing "/", each
// link with "->" and its target; keys relative to the folder.
using Tree = std::map<QString, QByteArray>;

// Plain system calls rather than Qt's file classes: the kill sweep reads and writes hundreds
// of trees at once.
void addTree(Tree& tree, const std::string& folder, const std::string& prefix) {
    // A folder that cannot be opened contributes nothing, so a missing folder and an unreadable
    // one both look empty.
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + '/' + name;
        const QString key = QFile::decodeName(QByteArray::fromStdString(prefix + name));
        // Uses lstat, so a link is recorded as a link and never followed into its target.
        struct stat status {};
        ::lstat(path.c_str(), &status);
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX] = {};
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
            // A failed readlink leaves a bare "->", so such a link still appears in the tree.
            tree[key] = "->" + QByteArray(target, length < 0 ? 0 : length);
        } else if (S_ISDIR(status.st_mode)) {
            // The trailing slash keeps an empty folder in the tree, and it keeps a folder from
            // comparing equal to a file of the same name.
            tree[key + u'/'] = {};
            addTree(tree, path, prefix + name + '/');
        } else {
            QByteArray contents;
            // O_NONBLOCK keeps an open of a pipe or similar special file from waiting for a
            // writer.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            char buffer[4096];
            for (ssize_t count = 0; fd >= 0 && (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
                contents.append(buffer, count);
            }
            ::close(fd);
            // A file that cannot be opened is recorded as "unreadable" rather than left out, so it
            // still takes part in every comparison.
            tree[key] = fd < 0 ? QByteArray("unreadable") : contents;
        }
    }
    ::closedir(directory);
}

// Keys are relative to the folder; a folder that does not exist gives an empty tree.
Tree treeOf(const QString& folder) {
    Tree tree;
    addTree(tree, QFile::encodeName(folder).toStdString(), "");
    return tree;
}

// The keys in which two trees differ, for readable failures; empty when they are equal.
std::string differenceOf(const Tree& actual, const Tree& expected) {
    // For example, actual {"a": "1", "b/": ""} against expected {"a": "2"} gives "changed
    // a\nunexpected b/\n". Keys come in map order: actual's entries first, then the missing ones.
    std::string difference;
    for (const auto& [key, contents] : actual) {
        const auto other = expected.find(key);
        if (other == expected.end()) {
            difference += "unexpected " + key.toStdString() + "\n";
        } else if (other->second != contents) {
            difference += "changed " + key.toStdString() + "\n";
        }
    }
    for (const auto& [key, contents] : expected) {
        if (!actual.contains(key)) {
            difference += "missing " + key.toStdString() + "\n";
        }
    }
    return difference;
}

// The tree without the parts below `relativePath` (the path itself included).
Tree without(Tree tree, const QString& relativePath) {
    // The slash keeps siblings whose names merely begin with the same text. Removing "X.vst3"
    // drops "X.vst3" and everything below "X.vst3/", but keeps "X.vst3 Legacy".
    std::erase_if(tree, [&](const auto& entry) {
        return entry.first == relativePath || entry.first.startsWith(relativePath + u'/');
    });
    return tree;
}

// The home's tree apart from the quarantine (the folders of its chain that a removal makes, and
// everything in the Removal folder).
Tree homeTree(const TemporaryHome& home) {
    // Only the folder keys of the two cache levels are erased, not what lies below them, so a
    // download beside the quarantine is still compared.
    Tree tree = without(treeOf(home.path()), quarantineRoot);
    tree.erase(QStringLiteral("Library/Caches/Varnel Software Manager/"));
    tree.erase(QStringLiteral("Library/Caches/"));
    return tree;
}

// Drops moved-out paths from a tree so it can be compared with the home after a removal; by
// default all four managed paths.
Tree withoutManagedPaths(Tree tree, const QStringList& paths = allManagedPaths) {
    for (const QString& path : paths) {
        tree = without(std::move(tree), path);
    }
    return tree;
}

// Hidden and system entries count too, so a leftover temporary journal whose name starts with a
// dot shows up.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The session folders in the quarantine root.
QStringList sessionsOf(const TemporaryHome& home) {
    // Lists session folders by name; with no quarantine root the list is empty.
    return entriesOf(home.filePath(quarantineRoot));
}

// An installed product (a path ending in "/" is a folder): nested folders and `filesPerPath` files
// below each managed path, with folders that are not the product's beside them (the user's presets
// among them).
void installProduct(const TemporaryHome& home, int filesPerPath) {
    // Each file gets its parent folders first. mkdir on a folder that already exists fails and is
    // ignored, and a path ending in "/" makes folders only.
    const std::string base = QFile::encodeName(home.path()).toStdString() + '/';
    const auto write = [&](const std::string& relativePath, const std::string& contents) {
        for (std::size_t slash = relativePath.find('/'); slash != std::string::npos;
             slash = relativePath.find('/', slash + 1)) {
            ::mkdir((base + relativePath.substr(0, slash)).c_str(), 0700);
        }
        if (relativePath.ends_with('/')) {
            return;
        }
        const int fd =
            ::open((base + relativePath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << relativePath;
        ASSERT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
        ::close(fd);
    };
    for (int index = 0; index < 4; ++index) {
        const std::string root = managedPath(index).toStdString();
        // An empty nested folder in every managed path, so the removal has to carry and delete
        // empty folders too.
        write(root + "/Contents/Resources/Empty/", "");
        for (int file = 0; file < filesPerPath; ++file) {
            std::string contents;
            // File i holds its "root #i " text i % 5 + 1 times and lands in group i % 4, so files
            // differ in size and spread over four folders. File 7, for example, holds three copies
            // under "Group 3".
            for (int copy = 0; copy <= file % 5; ++copy) {
                contents += root + " #" + std::to_string(file) + ' ';
            }
            write(root + "/Contents/Resources/Group " + std::to_string(file % 4) + "/file-" +
                      std::to_string(file) + ".bin",
                  contents);
        }
    }
    // Neighbours whose names begin like managed paths, plus a user preset beside the notices
    // folder in the same parent. None of them may be touched.
    write("Library/Audio/Plug-Ins/VST3/Varnel Synthesizer Legacy.vst3/Contents/x86_64-linux/"
          "legacy.so",
          "legacy");
    write("Library/Audio/Plug-Ins/Components/Other.component/Contents/Info.plist", "other");
    write("Applications/Varnel Synthesizer Demo.app/Contents/Info.plist", "demo");
    write("Library/Application Support/Varnel Synthesizer/Presets/Warm Pad.vstpreset",
          "user preset");
}

// A plan source that makes the real plan and then changes the tree after the plan numbered
// `at` (counted from 1): the change falls between that plan and the move that follows it.
ProductUninstaller::PlanSource planThenChange(const TemporaryHome& home, int at,
                                              std::function<void()> change) {
    // Shared, so every copy of the callable counts the same plans.
    auto count = std::make_shared<int>(0);
    return [path = home.path(), at, change, count](const QString& id) {
        // The plan is made before the change, so the uninstaller goes on with a plan that no
        // longer matches the disk. With at = 3, the change runs right after the third plan.
        ProductUninstallPlan plan = ProductUninstallPlanner(path).makePlan(id);
        if (++*count == at) {
            change();
        }
        return plan;
    };
}

// A folder in memory where the system offers one. The kill sweep's homes lie there: a kill tests
// what a process leaves behind, not what a power loss leaves, and flushes there cost nothing. It
// is also a file system other than the one of the temporary folder.
QString sweepFolder() {
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    // Falls back to the system's temporary folder when no writable /dev/shm folder exists.
    return memory.isDir() && memory.isWritable() ? memory.filePath() : QDir::tempPath();
}

// The removal helper's run: its wait status and the lines it printed, one per operation.
struct HelperRun {
    // Stays -1 when the pipe or the spawn fails.
    int status = -1;
    QStringList lines;
};

// Runs tests/support/removal-helper with the arguments and extra environment variables.
HelperRun runRemovalHelper(const QStringList& arguments,
                           const std::vector<std::string>& variables = {}) {
    // The helper is found under the build folder that an environment variable names.
    const std::string program =
        QFile::encodeName(qEnvironmentVariable("VARNEL_BUILD_DIR")).toStdString() +
        "/tests/varnel-removal-helper";
    std::vector<std::string> texts = {program};
    for (const QString& argument : arguments) {
        texts.push_back(QFile::encodeName(argument).toStdString());
    }
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // The child gets this process's environment, with the extra variables appended after it.
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        envp.push_back(*variable);
    }
    for (const std::string& variable : variables) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);

    HelperRun run;
    int output[2];
    // Both ends are close-on-exec. The dup2 below gives the child a stdout copy without that flag,
    // so only stdout reaches the helper.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    QByteArray printed;
    char buffer[4096];
    // Reads until end of file, retrying after EINTR and stopping at any other error. Nothing is
    // read when the spawn failed.
    for (ssize_t count; spawned == 0 && (count = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (count > 0) {
            printed.append(buffer, count);
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(output[0]);
    // A failed spawn returns status -1 and no lines, after both pipe ends are closed.
    if (spawned != 0) {
        return run;
    }
    // Retried after EINTR so that a signal does not lose the status.
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    // Each operation prints one line; empty pieces, such as the one after the last newline, are
    // dropped.
    run.lines = QString::fromUtf8(printed).split(u'\n', Qt::SkipEmptyParts);
    return run;
}

bool exitedWith(int status, int code) {
    // True only for a normal exit with that code; a death by signal never matches.
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A link with a relative target, so that two homes compare equal.
void replaceByLink(const TemporaryHome& home, const QString& relativePath, const char* target) {
    // The folder goes first, because symlink cannot replace an existing entry.
    ASSERT_TRUE(QDir(home.filePath(relativePath)).removeRecursively());
    ASSERT_EQ(::symlink(target, QFile::encodeName(home.filePath(relativePath)).constData()), 0);
}

// ---------------------------------------------------------------------------------------------
// The journal document

TEST(ProductUninstallJournalTest, IsWrittenCompactWithSortedKeysAndEscapedSlashes) {
    // The schema is not set here; the journal supplies its default, as the expected text shows.
    ProductUninstallJournal journal;
    journal.productId = productId;
    journal.phase = ProductUninstallJournalPhase::committed;
    journal.entries = {{vst3, 0}, {notices, 1}};
    // The expected form is compact, with keys in alphabetical order at every level and every slash
    // written as "\/".
    EXPECT_EQ(journal.encoded(),
              QByteArray(R"({"entries":[{"relative_path":"Library\/Audio\/Plug-Ins\/VST3\/)"
                         R"(Varnel Synthesizer.vst3","slot":0},{"relative_path":"Library\/)"
                         R"(Application Support\/Varnel Synthesizer\/Third-Party","slot":1}],)"
                         R"("phase":"committed","product_id":"de.varnelaudio.varnelsynthesizer",)"
                         R"("schema":"varnel-product-uninstall-journal\/v1"})"));
    // Decoding reads the escaped form back into an equal journal.
    EXPECT_EQ(ProductUninstallJournal::decoded(journal.encoded()), journal);
}

TEST(ProductUninstallJournalTest, ReadsAnyJSONOfItsShapeAndRefusesEverythingElse) {
    // Spaces around every token, keys in another order, and unescaped slashes are all accepted.
    const QByteArray spaced = R"( { "schema" : "varnel-product-uninstall-journal/v1",
        "product_id": "p", "phase": "moving", "entries": [ {"slot": 0, "relative_path": "a/b"} ] } )";
    const ProductUninstallJournal read = ProductUninstallJournal::decoded(spaced);
    EXPECT_EQ(read.entries,
              (std::vector<ProductUninstallJournalEntry>{{QStringLiteral("a/b"), 0}}));
    EXPECT_EQ(read.phase, ProductUninstallJournalPhase::moving);

    // Refused in turn: entries missing, an extra top-level key, an unknown phase, a number for the
    // schema, an object for entries, an entry without a slot, a slot written as 1.0 or as "1", an
    // extra key in an entry, a repeated key, a trailing comma after the object, and an array at
    // the top.
    const char* refused[] = {
        R"({"schema":"s","product_id":"p","phase":"moving"})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[],"x":1})",
        R"({"schema":"s","product_id":"p","phase":"done","entries":[]})",
        R"({"schema":1,"product_id":"p","phase":"moving","entries":[]})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":{}})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[{"relative_path":"a"}]})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[{"relative_path":"a","slot":1.0}]})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[{"relative_path":"a","slot":"1"}]})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[{"relative_path":"a","slot":0,"x":0}]})",
        R"({"schema":"s","schema":"s","product_id":"p","phase":"moving","entries":[]})",
        R"({"schema":"s","product_id":"p","phase":"moving","entries":[]},)",
        R"([])",
    };
    for (const char* document : refused) {
        EXPECT_EQ(failureOf([&] { ProductUninstallJournal::decoded(QByteArray(document)); }),
                  Failure(executionError(Code::invalidJournal)))
            << document;
    }
}

TEST(ProductUninstallResultTest, JSONFormLeavesOutAnAbsentQuarantinePath) {
    // The first result has no quarantine path, so the key is left out; the second has one and
    // writes it.
    const ProductUninstallResult done(productId, {vst3}, {notices}, false, std::nullopt);
    EXPECT_EQ(done.toJSON(),
              nlohmann::json::parse(R"({"schema":"varnel-product-uninstall-result/v1",
        "product_id":"de.varnelaudio.varnelsynthesizer",
        "removed_paths":["Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3"],
        "absent_paths":["Library/Application Support/Varnel Synthesizer/Third-Party"],
        "cleanup_pending":false})"));
    const ProductUninstallResult pending(productId, {}, {}, true, QStringLiteral("/h/q"));
    EXPECT_EQ(pending.toJSON()["quarantine_path"], "/h/q");
    // A recovery result counts the purged committed sessions instead of naming them.
    EXPECT_EQ(ProductUninstallRecoveryResult(productId, {vst3}, 2).toJSON(),
              nlohmann::json::parse(R"({"schema":"varnel-product-uninstall-recovery/v1",
        "product_id":"de.varnelaudio.varnelsynthesizer",
        "restored_paths":["Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3"],
        "purged_committed_sessions":2})"));
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST(ProductUninstallerTest, RemovesEveryPresentPathAndLeavesNothingBehind) {
    TemporaryHome home;
    installProduct(home, 5);
    // With the standalone application gone beforehand, it is reported as absent and never moved.
    ASSERT_TRUE(QDir(home.filePath(standalone)).removeRecursively());
    const Tree before = homeTree(home);

    const ProductUninstallResult result = ProductUninstaller(home.path()).remove(productId);

    EXPECT_EQ(result, ProductUninstallResult(productId, {vst3, audioUnit, notices}, {standalone},
                                             false, std::nullopt));
    // Everything but the three removed paths is as it was, the neighbours and the user preset
    // included.
    EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(before)), "");
    EXPECT_EQ(sessionsOf(home), QStringList());
    // The quarantine root and its parent are made owner-only, with mode 0700.
    EXPECT_EQ(permissionsOf(home.filePath(quarantineRoot)), 0700u);
    EXPECT_EQ(
        permissionsOf(home.filePath(QStringLiteral("Library/Caches/Varnel Software Manager"))),
        0700u);
}

TEST(ProductUninstallerTest, WithNothingInstalledCreatesNothing) {
    TemporaryHome home;
    // Library exists but holds none of the managed paths.
    home.makeDirectory(QStringLiteral("Library"));
    const ProductUninstallResult result = ProductUninstaller(home.path()).remove(productId);
    EXPECT_EQ(result, ProductUninstallResult(productId, {}, allManagedPaths, false, std::nullopt));
    // Nothing to move, so not even the cache folder of the quarantine chain is made.
    EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("Library/Caches"))));
}

TEST(ProductUninstallerTest, OtherProductsAreRefusedBeforeAnythingIsTouched) {
    TemporaryHome home;
    installProduct(home, 1);
    const Tree before = homeTree(home);
    EXPECT_EQ(failureOf([&] {
                  ProductUninstaller(home.path()).remove(QStringLiteral("de.varnelaudio.other"));
              }),
              Failure(ProductUninstallPlanError(PlanCode::unsupportedProduct)));
    // The refused call changes nothing, the quarantine chain included.
    EXPECT_EQ(differenceOf(homeTree(home), before), "");
}

TEST(ProductUninstallerTest, RemovesAllFourInPlanOrderUnderAJournalWrittenBeforeTheFirstMove) {
    TemporaryHome home;
    installProduct(home, 1);
    QByteArray journal;
    mode_t mode = 0;
    // Plan 3 is the fresh plan before the first move.
    const ProductUninstaller uninstaller(
        home.path(), planThenChange(home, 3, [&] {
            // This runs after plan 3, when the session folder exists. At that point it must hold
            // only the journal, have mode 0700, and be named "removal-" followed by upper-case
            // hexadecimal groups of 8-4-4-4-12.
            const QString session = quarantineRoot + u'/' + sessionsOf(home).value(0);
            journal = home.readFile(session + QStringLiteral("/journal.json"));
            mode = permissionsOf(home.filePath(session + QStringLiteral("/journal.json")));
            EXPECT_EQ(entriesOf(home.filePath(session)),
                      QStringList{QStringLiteral("journal.json")});
            EXPECT_EQ(permissionsOf(home.filePath(session)), 0700u);
            EXPECT_TRUE(sessionsOf(home).value(0).contains(QRegularExpression(
                QStringLiteral("^removal-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))));
        }));
    EXPECT_EQ(uninstaller.remove(productId),
              ProductUninstallResult(productId, allManagedPaths, {}, false, std::nullopt));
    // After a clean removal, the session is gone and only the empty quarantine root remains.
    EXPECT_EQ(sessionsOf(home), QStringList());

    // The phase is left at its default, so this passes only if the journal written before the
    // first move carries the default phase. The slots follow plan order, 0 to 3.
    ProductUninstallJournal expected;
    expected.productId = productId;
    expected.entries = {{vst3, 0}, {audioUnit, 1}, {standalone, 2}, {notices, 3}};
    EXPECT_EQ(journal, expected.encoded());
    // The journal file is readable and writable by its owner only.
    EXPECT_EQ(mode, 0600u);
}

// A removal of a fully installed product that meets a fault or a change to the tree: the error,
// the tree afterwards, and what a later recovery makes of it.
struct RemovalScenario {
    const char* name;
    std::vector<Fault> faults; // armed while the removal runs
    int changeAfterPlan = 0;   // 1: recovery's plan, 2: the first plan, 2 + i: before move i
    // Runs on the home when the plan numbered changeAfterPlan is made, and on the reference tree
    // before anything starts.
    void (*change)(const TemporaryHome&) = nullptr;
    // The exception the removal is expected to throw.
    Failure error;
    // Managed paths that the roll-back could not put back: they stay in their slots.
    QStringList leftInSession = {};
    // What the recovery that follows reports: the paths it put back, or its error.
    std::variant<QStringList, Failure> recovery = QStringList();
};

// Every renameat2 refused as a file system that does not offer RENAME_NOREPLACE refuses it.
const Fault noReplaceRefused = {
    .call = "renameat2", .nth = 1, .action = FaultAction::fail, .error = EINVAL, .repeats = true};

// The quarantine root exists already, so the counts of the calls below start at the session.
// Mutating calls of a removal of four paths: mkdirat (session), fsync 1 (quarantine root); first
// journal: openat, write 1, fchmod, fsync 2, renameat 1, fsync 3 (session); renameat2 1 to 4;
// commit: openat, write 2, fchmod, fsync 4, renameat 2, fsync 5; then the clean-up's unlinkat.
const RemovalScenario removalScenarios[] = {
    {"DiskFullOnTheSecondMove",
     {{"renameat2", 2, FaultAction::fail, ENOSPC}},
     0,
     nullptr,
     fileSystemError(ENOSPC)},
    {"IOErrorOnTheFirstMove",
     {{"renameat2", 1, FaultAction::fail, EIO}},
     0,
     nullptr,
     fileSystemError(EIO)},
    {"OtherVolumeOnTheLastMove",
     {{"renameat2", 4, FaultAction::fail, EXDEV}},
     0,
     nullptr,
     fileSystemError(EXDEV)},
    {"SessionFolderCannotBeMade",
     {{"mkdirat", 1, FaultAction::fail, EACCES}},
     0,
     nullptr,
     fileSystemError(EACCES)},
    {"FirstJournalWriteFindsTheDiskFull",
     {{"write", 1, FaultAction::fail, ENOSPC}},
     0,
     nullptr,
     fileSystemError(ENOSPC)},
    {"FirstJournalFlushFails",
     {{"fsync", 2, FaultAction::fail, EIO}},
     0,
     nullptr,
     fileSystemError(EIO)},
    {"FirstJournalRenameFails",
     {{"renameat", 1, FaultAction::fail, EIO}},
     0,
     nullptr,
     fileSystemError(EIO)},
    {"CommitWriteFindsTheDiskFull",
     {{"write", 2, FaultAction::fail, ENOSPC}},
     0,
     nullptr,
     fileSystemError(ENOSPC)},
    {"CommitFlushFails", {{"fsync", 4, FaultAction::fail, EIO}}, 0, nullptr, fileSystemError(EIO)},
    {"CommitRenameFails",
     {{"renameat", 2, FaultAction::fail, EIO}},
     0,
     nullptr,
     fileSystemError(EIO)},
    {"RollBackFailsAtItsFirstMove",
     {{"renameat2", 3, FaultAction::fail, EIO}, {"renameat2", 4, FaultAction::fail, EIO}},
     0,
     nullptr,
     executionError(Code::rollbackFailed, audioUnit),
     {vst3, audioUnit},
     QStringList{audioUnit, vst3}},
    {"RollBackFailsAtItsLastMove",
     {{"renameat2", 3, FaultAction::fail, EIO}, {"renameat2", 5, FaultAction::fail, EIO}},
     0,
     nullptr,
     executionError(Code::rollbackFailed, vst3),
     {vst3},
     QStringList{vst3}},
    {"PathDeletedAfterTheFirstPlan",
     {},
     2,
     [](const TemporaryHome& home) { QDir(home.filePath(audioUnit)).removeRecursively(); },
     executionError(Code::unsafeSource, audioUnit)},
    {"PathDeletedBetweenItsPlanAndItsMove",
     {},
     4,
     [](const TemporaryHome& home) { QDir(home.filePath(audioUnit)).removeRecursively(); },
     executionError(Code::unsafeSource, audioUnit)},
    {"PathReplacedByALinkAfterTheFirstPlan",
     {},
     2,
     [](const TemporaryHome& home) { replaceByLink(home, audioUnit, "Other.component"); },
     planError(PlanCode::unsafeTarget, audioUnit),
     {},
     Failure(planError(PlanCode::unsafeTarget, audioUnit))},
    {"PathReplacedByALinkBetweenItsPlanAndItsMove",
     {},
     4,
     [](const TemporaryHome& home) { replaceByLink(home, audioUnit, "Other.component"); },
     planError(PlanCode::unsafeTarget, audioUnit),
     {},
     Failure(planError(PlanCode::unsafeTarget, audioUnit))},
    {"AncestorSwappedForALinkBetweenThePlanAndTheMove",
     {},
     5,
     [](const TemporaryHome& home) {
         // Applications becomes a link to its renamed self. The standalone application is still
         // reachable through the link, yet the fresh plan made before its move (plan 5, before
         // move 3) refuses the linked ancestor.
         QDir(home.path()).rename(QStringLiteral("Applications"), QStringLiteral("Programs"));
         ::symlink("Programs", QFile::encodeName(home.filePath(QStringLiteral("Applications"))));
     },
     planError(PlanCode::unsafeAncestor, QStringLiteral("Applications")),
     {},
     Failure(planError(PlanCode::unsafeAncestor, QStringLiteral("Applications")))},
    {"FolderCreatedAtARestoreTarget",
     {},
     4,
     [](const TemporaryHome& home) {
         // This runs after plan 4, before move 2. The audioUnit path vanishes, so its move fails
         // while vst3 already sits in slot 0.
         QDir(home.filePath(audioUnit)).removeRecursively();
         // An empty folder now sits where vst3 must go back. The roll-back leaves the folder alone
         // and keeps vst3 in its slot, and the later recovery refuses with a conflict rather than
         // replace the folder.
         QDir().mkdir(home.filePath(vst3));
     },
     executionError(Code::rollbackFailed, vst3),
     {vst3},
     Failure(executionError(Code::recoveryConflict, vst3))},
    // A file system that refuses no-replace renames: the moves are plain renames, the first a
    // renameat after the journal's, and the fourth one fails.
    {"RollBackWithoutNoReplaceRenames",
     {noReplaceRefused, {"renameat", 4, FaultAction::fail, EIO}},
     0,
     nullptr,
     fileSystemError(EIO)},
    {"PathReplacedByALinkBeforeItsMoveWithoutNoReplaceRenames",
     {noReplaceRefused},
     4,
     [](const TemporaryHome& home) { replaceByLink(home, audioUnit, "Other.component"); },
     planError(PlanCode::unsafeTarget, audioUnit),
     {},
     Failure(planError(PlanCode::unsafeTarget, audioUnit))},
    {"FolderCreatedAtARestoreTargetWithoutNoReplaceRenames",
     {noReplaceRefused},
     4,
     [](const TemporaryHome& home) {
         // The same change on a file system whose renames cannot refuse to replace. The roll-back
         // still leaves the new folder alone and reports the same errors.
         QDir(home.filePath(audioUnit)).removeRecursively();
         QDir().mkdir(home.filePath(vst3));
     },
     executionError(Code::rollbackFailed, vst3),
     {vst3},
     Failure(executionError(Code::recoveryConflict, vst3))},
};

class ProductUninstallerRemovalTest : public testing::TestWithParam<RemovalScenario> {};

// The product, an empty quarantine root from an earlier removal, and a download beside it.
void prepareHome(const TemporaryHome& home) {
    // The download shares the cache folder with the quarantine, and every row must leave it
    // untouched.
    installProduct(home, 3);
    home.makeDirectory(quarantineRoot);
    home.writeFile(QStringLiteral("Library/Caches/Varnel Software Manager/Downloads/v.pkg"), "pkg");
}

TEST_P(ProductUninstallerRemovalTest, ReportsTheErrorAndLeavesNothingLost) {
    const RemovalScenario& scenario = GetParam();
    // A row's counted faults start at the session, because prepareHome leaves the quarantine root
    // already made.
    TemporaryHome home;
    prepareHome(home);
    // The tree as the change leaves it, where nothing of the product has moved.
    TemporaryHome reference;
    prepareHome(reference);
    if (scenario.change != nullptr) {
        scenario.change(reference);
    }
    // Paths the roll-back left in the session are missing from the home, so they are dropped here
    // and from the home's tree below.
    const Tree expected = withoutManagedPaths(homeTree(reference), scenario.leftInSession);

    const ProductUninstaller uninstaller =
        scenario.change == nullptr
            ? ProductUninstaller(home.path())
            : ProductUninstaller(home.path(), planThenChange(home, scenario.changeAfterPlan,
                                                             [&] { scenario.change(home); }));
    std::optional<Failure> failure;
    {
        // The faults live only inside this block, so the checks and the recovery after it run
        // undisturbed.
        std::vector<std::unique_ptr<InjectedFault>> faults;
        for (const Fault& fault : scenario.faults) {
            faults.push_back(std::make_unique<InjectedFault>(fault));
        }
        failure = failureOf([&] { uninstaller.remove(productId); });
        for (const auto& fault : faults) {
            // A row whose fault no longer fires no longer tests its failure, so it fails here.
            EXPECT_TRUE(fault->fired());
        }
    }
    // A removal that completes gives an empty optional and fails against the expected error.
    EXPECT_EQ(failure, scenario.error);
    EXPECT_EQ(differenceOf(withoutManagedPaths(homeTree(home), scenario.leftInSession), expected),
              "");

    if (scenario.leftInSession.isEmpty()) {
        EXPECT_EQ(sessionsOf(home), QStringList());
    } else {
        // Each path left behind is whole in its slot, under the "moving" journal.
        ASSERT_EQ(sessionsOf(home).size(), 1);
        const QString session = quarantineRoot + u'/' + sessionsOf(home).value(0);
        // The journal never reached "committed", so a recovery will put the slots back rather than
        // purge them.
        EXPECT_EQ(
            nlohmann::json::parse(
                home.readFile(session + QStringLiteral("/journal.json")).toStdString())["phase"],
            "moving");
        // For "RollBackFailsAtItsFirstMove": renameat2 calls 1 and 2 move vst3 and audioUnit, and
        // call 3 fails on the standalone application. The roll-back's first move back, renameat2 4
        // for audioUnit, fails too, so both stay in slots 1 and 0. Recovery then puts back
        // audioUnit, then vst3.
        for (const QString& path : scenario.leftInSession) {
            // The slot is the path's index in plan order, since every path is installed here and
            // moved in that order.
            const QString slot = QString::number(allManagedPaths.indexOf(path));
            // Compared with the reference path, so the slot must hold the whole tree that left the
            // home.
            EXPECT_EQ(differenceOf(treeOf(home.filePath(session + u'/' + slot)),
                                   treeOf(reference.filePath(path))),
                      "")
                << path.toStdString();
        }
    }

    // A fresh uninstaller, without the changing plan source and without any fault.
    const ProductUninstaller plain(home.path());
    if (const auto* restored = std::get_if<QStringList>(&scenario.recovery)) {
        // Recovery must end with the reference tree and no session left, having purged nothing.
        EXPECT_EQ(plain.recoverInterruptedSessions(productId),
                  ProductUninstallRecoveryResult(productId, *restored, 0));
        EXPECT_EQ(differenceOf(homeTree(home), homeTree(reference)), "");
        EXPECT_EQ(sessionsOf(home), QStringList());
    } else {
        // A refused recovery must leave the home exactly as it found it, quarantine included.
        const Tree left = treeOf(home.path());
        EXPECT_EQ(failureOf([&] { plain.recoverInterruptedSessions(productId); }),
                  std::get<Failure>(scenario.recovery));
        EXPECT_EQ(differenceOf(treeOf(home.path()), left), "");
    }
}

// Row names become test names, so each must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Rows, ProductUninstallerRemovalTest, testing::ValuesIn(removalScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Faults that a removal goes past: a folder flush only makes a change durable sooner, and a file
// system without no-replace renames still gets moves that replace nothing.
struct CompletedRemoval {
    const char* name;
    std::vector<Fault> faults;
};

// The folder flushes 1, 3 and 5 are passed over here, while the file flushes 2 and 4 fail the
// removal in the table above. A refused no-replace rename is done as a plain rename.
const CompletedRemoval completedRemovals[] = {
    {"QuarantineRootFlushAfterTheSessionFolderFails", {{"fsync", 1, FaultAction::fail, EIO}}},
    {"SessionFolderFlushAfterTheFirstJournalFails", {{"fsync", 3, FaultAction::fail, EIO}}},
    {"SessionFolderFlushAfterTheCommitFails", {{"fsync", 5, FaultAction::fail, EIO}}},
    {"FileSystemWithoutNoReplaceRenames", {noReplaceRefused}},
};

class ProductUninstallerCompletedTest : public testing::TestWithParam<CompletedRemoval> {};

TEST_P(ProductUninstallerCompletedTest, RemovesEverythingDespiteTheFault) {
    TemporaryHome home;
    prepareHome(home);
    // Taken before the faults are armed, from the home with its download and empty quarantine
    // root.
    const Tree before = homeTree(home);
    std::optional<ProductUninstallResult> result;
    {
        std::vector<std::unique_ptr<InjectedFault>> faults;
        for (const Fault& fault : GetParam().faults) {
            faults.push_back(std::make_unique<InjectedFault>(fault));
        }
        result = ProductUninstaller(home.path()).remove(productId);
        for (const auto& fault : faults) {
            EXPECT_TRUE(fault->fired());
        }
    }
    // Every path removed and nothing pending, as though no fault had fired.
    EXPECT_EQ(*result, ProductUninstallResult(productId, allManagedPaths, {}, false, std::nullopt));
    EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(before)), "");
    // The session made under the fault was still deleted.
    EXPECT_EQ(sessionsOf(home), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductUninstallerCompletedTest,
                         testing::ValuesIn(completedRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProductUninstallerTest, FailedCleanUpIsReportedAndFinishedByTheNextRecovery) {
    TemporaryHome home;
    installProduct(home, 3);
    const Tree before = homeTree(home);
    std::optional<ProductUninstallResult> result;
    {
        // Fails the first deletion of the clean-up, which comes after the commit.
        const InjectedFault fault({"unlinkat", 1, FaultAction::fail, EIO});
        result = ProductUninstaller(home.path()).remove(productId);
    }
    ASSERT_EQ(sessionsOf(home).size(), 1);
    const QString session = home.filePath(quarantineRoot + u'/' + sessionsOf(home).value(0));
    // The removal still succeeds, with cleanup_pending set and the absolute path of the session
    // left behind.
    EXPECT_EQ(*result, ProductUninstallResult(productId, allManagedPaths, {}, true, session));
    EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(before)), "");

    // The next recovery purges that committed session and counts it.
    EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
              ProductUninstallRecoveryResult(productId, {}, 1));
    EXPECT_EQ(sessionsOf(home), QStringList());
}

TEST(ProductUninstallerTest, WaitsForTheLockOfAnotherRemoval) {
    TemporaryHome home;
    installProduct(home, 1);
    // The test holds an exclusive flock on the quarantine root, as another removal would.
    const QString root = home.makeDirectory(quarantineRoot);
    const int lock =
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Set by the removal thread and read on this one, so it is atomic.
    std::atomic<bool> finished = false;
    // Counts the removal's lock requests; never fires.
    const InjectedFault lockRequests({"flock", INT_MAX, FaultAction::fail, EIO});
    std::thread removal([&] {
        ProductUninstaller(home.path()).remove(productId);
        finished = true;
    });
    // Once the removal asks for the lock, it waits there, and nothing has moved.
    test::runEventsUntil([&] { return lockRequests.seen() != 0 || finished; });
    // If it had finished, the removal would have gone ahead without the lock.
    EXPECT_FALSE(finished);
    // Nothing has moved while the removal waits for the lock.
    EXPECT_TRUE(QFileInfo(home.filePath(vst3)).isDir());
    ::close(lock);
    // Closing the descriptor above released the lock, so the removal can go on and this join
    // returns.
    removal.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(QFileInfo::exists(home.filePath(vst3)));
}

// ---------------------------------------------------------------------------------------------
// Recovery of sessions found on disk

QByteArray journalText(const char* phase, const std::vector<std::pair<int, int>>& slots) {
    // Each pair is a manifest index and a slot. nlohmann's objects sort their keys and its dump
    // leaves slashes unescaped, so these journals differ in text from encoded() while holding the
    // same content.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [path, slot] : slots) {
        entries.push_back({{"relative_path", managedPath(path).toStdString()}, {"slot", slot}});
    }
    return QByteArray::fromStdString(nlohmann::json{
        {"schema", "varnel-product-uninstall-journal/v1"},
        {"product_id", productId.toStdString()},
        {"phase", phase},
        {"entries", entries}}.dump());
}

// Fixed names, so every scenario finds its session and its temporary journal at known paths.
const QString sessionName = QStringLiteral("removal-6F9619FF-8B86-D011-B42D-00C04FC964FF");
const QString session = quarantineRoot + u'/' + sessionName;
const QString temporaryJournal =
    session + QStringLiteral("/.journal-0F8FAD5B-D9CB-469F-A165-70867728950E");

// A session as a removal leaves it: its journal (mode 0600) and managed paths moved into slots.
void writeSession(const TemporaryHome& home, const QByteArray& journal,
                  const std::vector<std::pair<int, int>>& moved) {
    // A null journal writes no journal file, while an empty one writes an empty file.
    home.makeDirectory(session);
    if (!journal.isNull()) {
        home.writeFile(session + QStringLiteral("/journal.json"), journal);
    }
    for (const auto& [path, slot] : moved) {
        // Each listed path is moved whole into its slot, as a removal would move it.
        ASSERT_TRUE(
            QDir(home.path()).rename(managedPath(path), session + u'/' + QString::number(slot)));
    }
}

const std::vector<std::pair<int, int>> allFour = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};

struct RecoveryScenario {
    const char* name;
    void (*setUp)(const TemporaryHome&);
    // The paths put back and the sessions purged, or the error that leaves the tree as it was.
    std::variant<std::pair<QStringList, int>, Failure> outcome;
    // Managed paths that are gone afterwards (purged); the others are back where they were.
    QStringList gone = {};
};

// Most refusals below expect this one error.
const Failure invalidJournal = executionError(Code::invalidJournal);

const RecoveryScenario recoveryScenarios[] = {
    {"MovingSessionIsPutBackInReverseOrder",
     [](const TemporaryHome& home) {
         // Slots 0 and 1 are filled and the other two paths were never moved. Recovery puts back
         // slot 1 before slot 0.
         writeSession(home, journalText("moving", allFour), {{0, 0}, {1, 1}});
     },
     std::pair(QStringList{audioUnit, vst3}, 0)},
    {"CommittedSessionIsPurged",
     [](const TemporaryHome& home) {
         // A committed session is deleted, not put back. All four paths stay gone, and one session
         // is counted.
         writeSession(home, journalText("committed", allFour), allFour);
     },
     std::pair(QStringList{}, 1), allManagedPaths},
    {"CommittedSessionWithSomeSlotsAlreadyDeletedIsPurged",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("committed", allFour), {{0, 0}, {1, 1}, {2, 2}});
         // The fourth path is neither in the home nor in its slot, as if its slot had already been
         // deleted; the purge goes on regardless.
         QDir(home.filePath(notices)).removeRecursively();
     },
     std::pair(QStringList{}, 1), allManagedPaths},
    {"UnescapedSlashesAndAnyKeyOrderAreRead",
     [](const TemporaryHome& home) {
         // Slot 0 holds the standalone application here, so a slot need not match the path's place
         // in the manifest.
         writeSession(home,
                      "{\"product_id\":\"de.varnelaudio.varnelsynthesizer\",\"phase\":\"moving\","
                      "\"schema\":\"varnel-product-uninstall-journal/v1\",\"entries\":[{\"slot\":0,"
                      "\"relative_path\":\"Applications/Varnel Synthesizer.app\"}]}",
                      {{2, 0}});
     },
     std::pair(QStringList{standalone}, 0)},
    {"JournalOfTheLargestSizeIsRead",
     [](const TemporaryHome& home) {
         QByteArray journal = journalText("moving", {{1, 0}});
         // Padded with spaces to exactly 65536 bytes, which is still read; the same padding to
         // 65537 further down is refused.
         journal.append(QByteArray(65536 - journal.size(), ' '));
         writeSession(home, journal, {{1, 0}});
     },
     std::pair(QStringList{audioUnit}, 0)},
    {"EmptySessionFolderIsRemoved", [](const TemporaryHome& home) { home.makeDirectory(session); },
     std::pair(QStringList{}, 0)},
    {"SessionWithOnlyATemporaryJournalIsRemoved",
     [](const TemporaryHome& home) { home.writeFile(temporaryJournal, "{\"entr"); },
     std::pair(QStringList{}, 0)},
    {"TemporaryJournalBesideAMovingJournalIsRemoved",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", allFour), allFour);
         // The temporary file claims "committed", but the journal in place says "moving", so all
         // four paths are put back, last slot first.
         home.writeFile(temporaryJournal, journalText("committed", allFour));
     },
     std::pair(QStringList{notices, standalone, audioUnit, vst3}, 0)},
    {"SlotAndPathBothPresentConflict",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", allFour), {{0, 0}});
         // Going from the last slot down, slots 3 and 2 are empty and their paths are at home,
         // which is fine. Slot 1 now exists while audioUnit is still in the home, so the conflict
         // names audioUnit before vst3 is reached.
         home.makeDirectory(session + QStringLiteral("/1"));
     },
     Failure(executionError(Code::recoveryConflict, audioUnit))},
    {"NeitherSlotNorPathConflict",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", allFour), {{0, 0}});
         // Now slot 1 is missing and audioUnit is gone from the home too, so nothing says where it
         // is.
         QDir(home.filePath(audioUnit)).removeRecursively();
     },
     Failure(executionError(Code::recoveryConflict, audioUnit))},
    {"JournalWithMode0644",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", allFour), {});
         // A journal readable by group and others is refused.
         QFile::setPermissions(home.filePath(session + QStringLiteral("/journal.json")),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                   QFile::ReadOther);
     },
     invalidJournal},
    {"EmptyJournal", [](const TemporaryHome& home) { writeSession(home, "", {}); }, invalidJournal},
    {"JournalOverTheLimit",
     [](const TemporaryHome& home) {
         QByteArray journal = journalText("moving", {{1, 0}});
         // One byte over, at 65537, the journal is refused.
         journal.append(QByteArray(65537 - journal.size(), ' '));
         writeSession(home, journal, {{1, 0}});
     },
     invalidJournal},
    {"JournalWithAnExtraKey",
     [](const TemporaryHome& home) {
         QByteArray journal = journalText("moving", {{0, 0}});
         // The extra key goes right after the opening brace.
         journal.insert(1, "\"note\":1,");
         writeSession(home, journal, {});
     },
     invalidJournal},
    {"JournalWithAnotherSchema",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", {{0, 0}}).replace("/v1", "/v2"), {});
     },
     invalidJournal},
    {"JournalOfAnotherProduct",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", {{0, 0}}).replace("varnelsynthesizer", "other"),
                      {});
     },
     invalidJournal},
    {"JournalWithRepeatedSlots",
     [](const TemporaryHome& home) {
         // Two entries share slot 0.
         writeSession(home, journalText("moving", {{0, 0}, {1, 0}}), {});
     },
     invalidJournal},
    {"JournalWithRepeatedPaths",
     [](const TemporaryHome& home) {
         // The same path appears twice.
         writeSession(home, journalText("moving", {{0, 0}, {0, 1}}), {});
     },
     invalidJournal},
    {"JournalWithASlotOutOfRange",
     [](const TemporaryHome& home) {
         // One entry in slot 1: slots are expected to stay below the number of entries.
         writeSession(home, journalText("moving", {{0, 1}}), {});
     },
     invalidJournal},
    {"JournalWithoutEntries",
     [](const TemporaryHome& home) { writeSession(home, journalText("moving", {}), {}); },
     invalidJournal},
    {"JournalNamingAnUnmanagedPath",
     [](const TemporaryHome& home) {
         // "VST2" makes a path that the manifest does not hold.
         writeSession(home, journalText("moving", {{0, 0}}).replace("VST3", "VST2"), {});
     },
     invalidJournal},
    {"JournalThatIsALink",
     [](const TemporaryHome& home) {
         home.writeFile(QStringLiteral("elsewhere.json"), journalText("committed", allFour));
         home.makeDirectory(session);
         // journal.json is a link to a committed journal outside the session; it is refused, not
         // followed.
         QFile::link(home.filePath(QStringLiteral("elsewhere.json")),
                     home.filePath(session + QStringLiteral("/journal.json")));
     },
     invalidJournal},
    {"StrayFileInTheSession",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("committed", allFour), {});
         // An unknown file lies beside the journal.
         home.writeFile(session + QStringLiteral("/notes.txt"), "x");
     },
     invalidJournal},
    {"SlotThatIsAFile",
     [](const TemporaryHome& home) {
         writeSession(home, journalText("moving", allFour), {});
         // Slot 0 is a file instead of a folder.
         home.writeFile(session + QStringLiteral("/0"), "x");
     },
     invalidJournal},
    {"SessionWithASlotButNoJournal",
     [](const TemporaryHome& home) {
         // A filled slot without any journal.
         writeSession(home, QByteArray(), {{0, 0}});
     },
     invalidJournal},
    {"ForeignEntryInTheQuarantineRoot",
     [](const TemporaryHome& home) {
         // Any foreign entry in the root, even a hidden file, refuses the whole quarantine.
         home.writeFile(quarantineRoot + QStringLiteral("/.DS_Store"), "x");
     },
     Failure(executionError(Code::unsafeQuarantine))},
    {"LinkAsASessionFolder",
     [](const TemporaryHome& home) {
         home.makeDirectory(QStringLiteral("elsewhere"));
         home.makeDirectory(quarantineRoot);
         // The session name is a link to a folder elsewhere.
         QFile::link(home.filePath(QStringLiteral("elsewhere")), home.filePath(session));
     },
     Failure(executionError(Code::unsafeQuarantine))},
    {"LinkInTheQuarantineChain",
     [](const TemporaryHome& home) {
         home.makeDirectory(QStringLiteral("elsewhere/Varnel Software Manager/Removal"));
         // Library/Caches is a link, so the chain to the root leads outside the home's own
         // folders.
         QFile::link(home.filePath(QStringLiteral("elsewhere")),
                     home.filePath(QStringLiteral("Library/Caches")));
     },
     Failure(executionError(Code::unsafeQuarantine))},
};

class ProductUninstallerRecoveryTest : public testing::TestWithParam<RecoveryScenario> {};

TEST_P(ProductUninstallerRecoveryTest, ResolvesOrRefusesTheSession) {
    const RecoveryScenario& scenario = GetParam();
    TemporaryHome home;
    installProduct(home, 2);
    // Taken before setUp, so moved or deleted paths can be compared with the install.
    const Tree installed = homeTree(home);
    scenario.setUp(home);
    // The full tree, quarantine included, for the refusals, which must change nothing at all.
    const Tree found = treeOf(home.path());

    const ProductUninstaller uninstaller(home.path());
    if (const auto* resolved = std::get_if<std::pair<QStringList, int>>(&scenario.outcome)) {
        EXPECT_EQ(uninstaller.recoverInterruptedSessions(productId),
                  ProductUninstallRecoveryResult(productId, resolved->first, resolved->second));
        // Paths in gone were purged; the rest must be back exactly as installed.
        EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(installed, scenario.gone)), "");
        EXPECT_EQ(sessionsOf(home), QStringList());
    } else {
        EXPECT_EQ(failureOf([&] { uninstaller.recoverInterruptedSessions(productId); }),
                  std::get<Failure>(scenario.outcome));
        EXPECT_EQ(differenceOf(treeOf(home.path()), found), "");
        // A refused session blocks the removal too, before anything moves.
        EXPECT_EQ(failureOf([&] { uninstaller.remove(productId); }),
                  std::get<Failure>(scenario.outcome));
        EXPECT_EQ(differenceOf(treeOf(home.path()), found), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductUninstallerRecoveryTest, testing::ValuesIn(recoveryScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProductUninstallerTest, RecoveryWithoutAQuarantineCreatesNothing) {
    TemporaryHome home;
    installProduct(home, 1);
    const Tree before = treeOf(home.path());
    // Without a quarantine root there is nothing to recover, and nothing is created.
    EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
              ProductUninstallRecoveryResult(productId, {}, 0));
    EXPECT_EQ(differenceOf(treeOf(home.path()), before), "");
}

// With and without no-replace renames from the file system: a moving session is put back, and a
// folder that appears at a restore target is never replaced.
TEST(ProductUninstallerTest, RecoveryPutsBackAndNeverReplacesWithOrWithoutNoReplaceRenames) {
    // When armed, the fault outlives both homes of a round, so renameat2 is refused throughout
    // that round.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no-replace renames refused" : "no-replace renames");
        std::optional<InjectedFault> fault;
        if (refused) {
            fault.emplace(noReplaceRefused);
        }
        {
            TemporaryHome home;
            installProduct(home, 2);
            const Tree installed = homeTree(home);
            // Slots 0 and 1 are filled, so recovery puts back audioUnit, then vst3.
            writeSession(home, journalText("moving", allFour), {{0, 0}, {1, 1}});
            EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
                      ProductUninstallRecoveryResult(productId, {audioUnit, vst3}, 0));
            EXPECT_EQ(differenceOf(homeTree(home), installed), "");
            EXPECT_EQ(sessionsOf(home), QStringList());
        }
        {
            TemporaryHome home;
            installProduct(home, 2);
            writeSession(home, journalText("moving", allFour), {{0, 0}, {1, 1}});
            // Plan 2 is the recovery's fresh plan; the folder appears after it was checked.
            const ProductUninstaller uninstaller(
                home.path(), planThenChange(home, 2, [&] { home.makeDirectory(vst3); }));
            // The folder made after the recovery's plan still stops the restore of vst3.
            EXPECT_EQ(failureOf([&] { uninstaller.recoverInterruptedSessions(productId); }),
                      Failure(executionError(Code::recoveryConflict, vst3)));
            // Slot 1 went back first; slot 0 stays whole in the session.
            EXPECT_TRUE(QFileInfo(home.filePath(audioUnit + QStringLiteral("/Contents"))).isDir());
            // vst3 is now the empty folder the change made, not the product's own.
            EXPECT_EQ(entriesOf(home.filePath(vst3)), QStringList());
            EXPECT_TRUE(QFileInfo(home.filePath(session + QStringLiteral("/0/Contents"))).isDir());
        }
        if (fault) {
            EXPECT_TRUE(fault->fired());
        }
    }
}

// A committed session whose clean-up cannot finish holds only what the user removed: it stays for
// a later recovery to finish, and no later removal waits for it.
TEST(ProductUninstallerTest, CommittedSessionThatCannotBeDeletedBlocksNoLaterRemoval) {
    TemporaryHome home;
    installProduct(home, 2);
    const Tree installed = homeTree(home);
    // A committed session holding all four paths, followed by a new install over the same paths.
    writeSession(home, journalText("committed", allFour), allFour);
    installProduct(home, 2); // installed again since

    {
        // The first deletion in the old session fails; its journal stays with what is left.
        const InjectedFault fault({"unlinkat", 1, FaultAction::fail, EIO});
        // The failed deletion leaves the session in place, so nothing is counted as purged.
        EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
                  ProductUninstallRecoveryResult(productId, {}, 0));
        EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(sessionsOf(home), QStringList{sessionName});
    EXPECT_TRUE(QFileInfo::exists(home.filePath(session + QStringLiteral("/journal.json"))));
    // The new install is untouched by the failed purge.
    EXPECT_EQ(differenceOf(homeTree(home), installed), "");
    {
        const InjectedFault fault({"unlinkat", 1, FaultAction::fail, EIO});
        // With the old session stuck again, the removal of the new install still completes and
        // reports no pending clean-up. Afterwards only the old session is left, so the failed
        // deletion fell on it.
        EXPECT_EQ(ProductUninstaller(home.path()).remove(productId),
                  ProductUninstallResult(productId, allManagedPaths, {}, false, std::nullopt));
    }
    EXPECT_EQ(sessionsOf(home), QStringList{sessionName});
    EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(installed)), "");

    // Undisturbed, the recovery finally purges the old session.
    EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
              ProductUninstallRecoveryResult(productId, {}, 1));
    EXPECT_EQ(sessionsOf(home), QStringList());
}

// ---------------------------------------------------------------------------------------------
// What only another process can have: the rights of a user other than root, a lower limit of
// open files, a mount of its own. The removal helper runs there.

// Tests may run as root, for whom permissions do not count: the home then goes to an unprivileged
// user (TemporaryHome::handToUnprivilegedUser), and the helper, started with --as-owner, becomes
// that user.

void setMode(const TemporaryHome& home, const QString& relativePath, mode_t mode) {
    // Changes the mode of a path in the home; a failed chmod stops only this helper, not the
    // calling test.
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath(relativePath)).constData(), mode), 0);
}

// Folders inside the product that their owner may not change, read or search, one a level below
// another.
void addLockedFolders(const TemporaryHome& home) {
    const QString contents = vst3 + QStringLiteral("/Contents");
    // 0555 and 0500 forbid writing, 0000 forbids everything, 0100 allows only searching, and 0300
    // allows writing and searching but not reading. The owner's removal must get through each.
    const std::pair<const char*, mode_t> folders[] = {
        {"/Read Only", 0555},   {"/Read Only/Owner Only", 0500}, {"/No Rights", 0000},
        {"/Search Only", 0100}, {"/Write And Search", 0300},
    };
    for (const auto& [name, mode] : folders) {
        // Each folder is made through writeFile, with a file inside, before any mode is changed.
        home.writeFile(contents + QString::fromLatin1(name) + QStringLiteral("/file"), name);
    }
    // Innermost first, so that each folder is still open to the test while it is filled.
    for (auto folder = std::rbegin(folders); folder != std::rend(folders); ++folder) {
        setMode(home, contents + QString::fromLatin1(folder->first), folder->second);
    }
}

constexpr int lowOpenFileLimit = 64;

// A chain of folders inside the product far deeper than the helper's open-file limit, with a file
// at every tenth level; made one level at a time from a single held folder.
void addDeepFolders(const TemporaryHome& home) {
    // There are 3 × 64 = 192 levels, each named "d", with a file at levels 0, 10, ..., 190, which
    // makes twenty files.
    const QString top = home.makeDirectory(vst3 + QStringLiteral("/Contents/Deep"));
    int folder = ::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < 3 * lowOpenFileLimit; ++level) {
        if (level % 10 == 0) {
            const int file = ::openat(folder, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            ::close(file);
        }
        ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
        // The next level is opened before the current one is closed, so at most two descriptors
        // are held at once.
        const int inner = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = inner;
        ASSERT_GE(folder, 0);
    }
    ::close(folder);
}

struct AwkwardProduct {
    const char* name;
    void (*add)(const TemporaryHome&);
    QStringList options; // the helper's
};

// The first row runs the helper as the home's owner, the second with a limit of 64 open files.
const AwkwardProduct awkwardProducts[] = {
    {"LockedFoldersRemovedByTheirOwner", addLockedFolders, {QStringLiteral("--as-owner")}},
    {"FoldersDeeperThanTheOpenFileLimit",
     addDeepFolders,
     {QStringLiteral("--open-files"), QString::number(lowOpenFileLimit)}},
};

class ProductUninstallerCleanUpTest : public testing::TestWithParam<AwkwardProduct> {};

TEST_P(ProductUninstallerCleanUpTest, FinishesWhateverTheProductHolds) {
    TemporaryHome home;
    installProduct(home, 2);
    GetParam().add(home);
    // The user's own read-only folder beside the product keeps its mode.
    const QString userFolder = QStringLiteral("Library/Audio/Plug-Ins/VST3/Shared Presets");
    home.writeFile(userFolder + QStringLiteral("/Warm Pad.vstpreset"), "user preset");
    setMode(home, userFolder, 0555);
    const Tree before = homeTree(home);
    // Handed over after the snapshot, so the snapshot was taken with the test's own rights.
    home.handToUnprivilegedUser();

    // Options come first, then the home, the product and the operations to run in order. The
    // helper prints one result line per operation.
    const HelperRun run = runRemovalHelper(
        GetParam().options +
        QStringList{home.path(), productId, QStringLiteral("remove"), QStringLiteral("recover")});

    EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
    // Exactly two lines: a complete removal, then a recovery that finds nothing.
    EXPECT_EQ(run.lines,
              (QStringList{QString::fromStdString(ProductUninstallResult(productId, allManagedPaths,
                                                                         {}, false, std::nullopt)
                                                      .toJSON()
                                                      .dump()),
                           QString::fromStdString(
                               ProductUninstallRecoveryResult(productId, {}, 0).toJSON().dump())}));
    EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(before)), "");
    EXPECT_EQ(sessionsOf(home), QStringList());
    EXPECT_EQ(permissionsOf(home.filePath(userFolder)), 0555u);
    // Gives the folder its write access back after the mode check.
    setMode(home, userFolder, 0700);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductUninstallerCleanUpTest, testing::ValuesIn(awkwardProducts),
                         [](const auto& info) { return std::string(info.param.name); });

// A real session folder that its owner cannot open: its journal cannot be examined.
TEST(ProductUninstallerTest, SessionFolderThatCannotBeOpenedHasAnInvalidJournal) {
    TemporaryHome home;
    installProduct(home, 2);
    writeSession(home, journalText("committed", allFour), {{0, 0}});
    // With mode 0000, the owner can neither list nor enter the session.
    setMode(home, session, 0000);
    home.handToUnprivilegedUser();
    const Tree found = treeOf(home.path());

    const HelperRun run = runRemovalHelper({QStringLiteral("--as-owner"), home.path(), productId,
                                            QStringLiteral("recover"), QStringLiteral("remove")});

    // Exit status 1, with both operations printing the same invalid-journal error in gtest's
    // printed form.
    EXPECT_TRUE(exitedWith(run.status, 1)) << run.status;
    const QString refused =
        QString::fromStdString(testing::PrintToString(executionError(Code::invalidJournal)));
    EXPECT_EQ(run.lines, (QStringList{refused, refused}));
    // Neither operation changed anything.
    EXPECT_EQ(differenceOf(treeOf(home.path()), found), "");
    setMode(home, session, 0700);
}

// A folder of another file system mounted inside the product, from the same disk (a bind mount
// keeps the device number) or from another one: the clean-up deletes nothing beyond it, says
// that it is pending, and no later removal waits for it.
TEST(ProductUninstallerTest, CleanUpNeverCrossesIntoAnotherFileSystem) {
    // Kept outside the loop and, when /dev/shm is present, on a file system other than the homes'.
    TemporaryHome outside(sweepFolder());
    for (const bool sameDisk : {true, false}) {
        SCOPED_TRACE(sameDisk ? "a folder of the same disk" : "a folder of another file system");
        TemporaryHome home;
        installProduct(home, 2);
        // On the same disk the source lies inside the home; otherwise it lies in the outside home.
        const TemporaryHome& owner = sameDisk ? home : outside;
        const QString source =
            owner.makeDirectory(sameDisk ? QStringLiteral("Elsewhere") : QStringLiteral("Mounted"));
        owner.writeFile(QFileInfo(source).fileName() + QStringLiteral("/Samples/kick.wav"), "kick");
        owner.writeFile(QFileInfo(source).fileName() + QStringLiteral("/notes.txt"), "notes");
        const Tree sourceBefore = treeOf(source);
        const QString target = home.makeDirectory(vst3 + QStringLiteral("/Contents/Mounted"));
        const Tree before = homeTree(home);

        // The helper mounts source at target in its own mount namespace before it removes and
        // recovers.
        const HelperRun run =
            runRemovalHelper({QStringLiteral("--bind"), source, target, home.path(), productId,
                              QStringLiteral("remove"), QStringLiteral("recover")});
        // 77 is the helper's status for a system that allows no mount namespace, and the test is
        // then skipped.
        if (exitedWith(run.status, 77)) {
            GTEST_SKIP() << "this system permits no mount namespace to the tests";
        }

        EXPECT_TRUE(exitedWith(run.status, 0)) << run.status;
        ASSERT_EQ(run.lines.size(), 2) << run.lines.join(u'\n').toStdString();
        const nlohmann::json removal = nlohmann::json::parse(run.lines[0].toStdString());
        // The mounted folder stops the clean-up, so the removal reports it as pending while all
        // four paths are gone from the home.
        EXPECT_EQ(removal["cleanup_pending"], true);
        EXPECT_EQ(removal["removed_paths"].size(), 4u);
        // The recovery inside the helper purges nothing while the mount stands.
        EXPECT_EQ(run.lines[1],
                  QString::fromStdString(
                      ProductUninstallRecoveryResult(productId, {}, 0).toJSON().dump()));
        // Nothing in the mounted source was deleted.
        EXPECT_EQ(differenceOf(treeOf(source), sourceBefore), "");
        EXPECT_EQ(differenceOf(homeTree(home), withoutManagedPaths(before)), "");

        // The mount ended with the helper: the next recovery finishes the clean-up.
        EXPECT_EQ(ProductUninstaller(home.path()).recoverInterruptedSessions(productId),
                  ProductUninstallRecoveryResult(productId, {}, 1));
        EXPECT_EQ(sessionsOf(home), QStringList());
        EXPECT_EQ(differenceOf(treeOf(source), sourceBefore), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Kill sweep: a child process removes a populated product and is killed just before and just
// after each of its mutating file-system calls in turn; recovery must then find every managed
// path back as it was, or gone only where the removal had committed.

// What a killed removal left, as a recovery will judge it.
enum class LeftBehind { nothing, sessionWithoutJournal, moving, committed };

// Judges the first session only. A session without journal.json is reported as such, and one whose
// phase is anything but "committed" counts as moving.
LeftBehind leftBehind(const TemporaryHome& home) {
    const QStringList sessions = sessionsOf(home);
    if (sessions.isEmpty()) {
        return LeftBehind::nothing;
    }
    const QString journal =
        quarantineRoot + u'/' + sessions.value(0) + QStringLiteral("/journal.json");
    if (!QFileInfo::exists(home.filePath(journal))) {
        return LeftBehind::sessionWithoutJournal;
    }
    return nlohmann::json::parse(home.readFile(journal).toStdString())["phase"] == "committed"
               ? LeftBehind::committed
               : LeftBehind::moving;
}

// Each point is written by exactly one worker thread and read only after every worker has joined.
struct KillPoint {
    // The mutating call, counted from 1, at which the helper is killed.
    int call = 0;
    // Killed just after that call instead of just before it.
    bool after = false;
    LeftBehind left = LeftBehind::nothing;
    // Whether the recovered tree matched the home without the product.
    bool gone = false;
    // Empty when the point passed; otherwise the reason it failed.
    std::string problem = {};
};

// 50 files in each managed path give the clean-up many deletions to be killed in.
constexpr int sweepFilesPerPath = 50;

// Kills the removal at one point, recovers, and checks the tree against the installed one.
void runKillPoint(KillPoint& point, const Tree& installed) {
    const TemporaryHome home(sweepFolder());
    installProduct(home, sweepFilesPerPath);
    // For call 12 killed after, the value ends in "mutating:12:kill-after".
    const std::string fault = std::string(test::faultVariable) +
                              "=mutating:" + std::to_string(point.call) +
                              (point.after ? ":kill-after" : ":kill-before");
    const int status = runRemovalHelper({home.path(), productId}, {fault}).status;
    // Anything but death by SIGKILL means the kill point was never reached.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        point.problem = "the helper was not killed (status " + std::to_string(status) + ")";
        return;
    }
    // Recorded before recovery, since recovery removes the session it judges.
    point.left = leftBehind(home);
    const ProductUninstaller uninstaller(home.path());
    try {
        uninstaller.recoverInterruptedSessions(productId);
    } catch (const std::exception& error) {
        point.problem = std::string("recovery failed: ") + error.what();
        return;
    }
    const Tree recovered = homeTree(home);
    // Only the two whole outcomes count: everything back, or every managed path gone with all else
    // as installed.
    if (recovered == installed) {
        point.gone = false;
    } else if (recovered == withoutManagedPaths(installed)) {
        point.gone = true;
    } else {
        point.problem = "after recovery the tree is neither the installed one nor the one without "
                        "the product";
        return;
    }
    // Even a successful tree fails the point if any session remains.
    if (!sessionsOf(home).isEmpty()) {
        point.problem = "the quarantine is not empty after recovery";
    }
}

TEST(ProductUninstallerKillSweep, EveryKillPointRecoversWithoutLoss) {
    // First the number of mutating calls of an undisturbed removal.
    int calls = 0;
    {
        const TemporaryHome home(sweepFolder());
        installProduct(home, sweepFilesPerPath);
        const QString countFile = home.filePath(QStringLiteral("count"));
        // The helper counts its mutating calls into a file, which is read once it exits.
        const int status = runRemovalHelper({home.path(), productId},
                                            {std::string(test::faultCountFileVariable) + "=" +
                                             QFile::encodeName(countFile).toStdString()})
                               .status;
        ASSERT_TRUE(exitedWith(status, 0)) << status;
        ASSERT_FALSE(QFileInfo::exists(home.filePath(vst3)));
        calls = home.readFile(QStringLiteral("count")).trimmed().toInt();
        // There must be more calls than the 4 × 50 files in the product.
        ASSERT_GT(calls, 4 * sweepFilesPerPath);
    }
    // Every kill point's home is installed the same way.
    Tree installed;
    {
        const TemporaryHome home(sweepFolder());
        installProduct(home, sweepFilesPerPath);
        // Taken once and shared, read-only, by every worker.
        installed = homeTree(home);
    }

    std::vector<KillPoint> points;
    // Two points per call, kept in call order with before ahead of after; the check below relies
    // on that order.
    for (int call = 1; call <= calls; ++call) {
        points.push_back({call, false});
        points.push_back({call, true});
    }
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    // Twice the hardware threads, kept within 1 to 8. With 4 threads that makes 8 workers, and
    // with an unknown count, reported as 0, it makes 2.
    const unsigned count = 2 * std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned worker = 0; worker < count; ++worker) {
        workers.emplace_back([&] {
            // Each worker takes the next free index from the atomic counter, so each point is run
            // exactly once.
            for (std::size_t index = next++; index < points.size(); index = next++) {
                runKillPoint(points[index], installed);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::printf("kill points: %zu (%d mutating calls, each killed before and after)\n",
                points.size(), calls);

    // The removal commits once: before that every kill is put back, from then on every kill is
    // completed, and the first completed one found a committed journal.
    std::optional<std::size_t> firstGone;
    for (std::size_t index = 0; index < points.size(); ++index) {
        const KillPoint& point = points[index];
        const std::string where = "call " + std::to_string(point.call) +
                                  (point.after ? ", killed after" : ", killed before");
        EXPECT_EQ(point.problem, "") << where;
        // The first point found gone marks the commit, and it must have left a committed journal
        // behind.
        if (point.gone && !firstGone) {
            firstGone = index;
            EXPECT_EQ(point.left, LeftBehind::committed) << where;
        }
        // Every point before that one must be back, and every point from it on must be gone.
        EXPECT_EQ(point.gone, firstGone.has_value())
            << where << ": " << (point.gone ? "gone" : "back");
    }
    ASSERT_TRUE(firstGone.has_value());
    // Index 10 is call 6 killed before, so the commit must fall after the first eleven points.
    EXPECT_GT(*firstGone, std::size_t(10));
}

} // namespace
