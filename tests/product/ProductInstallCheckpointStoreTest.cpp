/*
 * Checks the store that keeps at most one install checkpoint per product as a JSON file, beside a
 * ".lock" file in the same folder. Writes and removes take the lock without waiting and refuse
 * with unsafePath when it is held elsewhere; reads take no lock. The tests follow a checkpoint
 * through write, read and remove. They then refuse names already taken, broken or oversized
 * checkpoints, links at any folder level, wrong lock files and foreign owners. Finally they fork
 * writers that race, get killed at each mutating call or meet injected failures, reporting through
 * exit codes and ordered with pipes.
 */
#include "product/ProductInstallCheckpointStore.h"

#include "common/JSONForm.h"
#include "common/StrictJSON.h"

#include "DatePrinting.h"
#include "ErrorOf.h"
#include "FaultInjection.h"
#include "ForkedChild.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using varnel::JSONFormError;
using varnel::LocalProductInstallationState;
using varnel::LocalProductInstallationStatus;
using varnel::ProductInstallCheckpoint;
using varnel::ProductInstallCheckpointError;
using varnel::ProductInstallCheckpointErrorCode;
using varnel::ProductInstallCheckpointStore;
using varnel::StrictJSONError;
using varnel::StrictJSONErrorCode;
using varnel::UniqueFd;
using varnel::test::ConcurrentReads;
using varnel::test::errorCodeOf;
using varnel::test::Fault;
using varnel::test::FaultAction;
using varnel::test::InjectedFault;
using varnel::test::permissionsOf;
using varnel::test::Pipe;
using varnel::test::readWhileOthersWrite;
using varnel::test::startChild;
using varnel::test::TemporaryHome;
using varnel::test::waitFor;
using namespace std::chrono;
using Code = ProductInstallCheckpointErrorCode;

namespace {

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
const QString folder =
    QStringLiteral("Library/Application Support/Varnel Audio/Manager/InstallerOperations");
const QString filePath = folder + QStringLiteral("/de.varnelaudio.varnelsynthesizer.json");
const QString lockPath = folder + QStringLiteral("/.lock");
const QByteArray lockName = ".lock";
const QByteArray fileName = "de.varnelaudio.varnelsynthesizer.json";
// Only a privileged user can chown to this uid, so rows that need it report themselves skipped
// otherwise.
constexpr uid_t foreignUid = 54321;

// An installed status at 1.2.0 with one vst3 receipt, for release 1.3.0, opened at a fixed time
// plus half a second. The concurrent tests tell checkpoints apart by equality, so they rely on
// each call giving one unequal to the others.
ProductInstallCheckpoint makeCheckpoint(QStringList expectedFormats = {QStringLiteral("vst3")}) {
    LocalProductInstallationStatus status(
        productId, LocalProductInstallationState::installed,
        {QStringLiteral("vst3"), QStringLiteral("third-party-notices")},
        {QStringLiteral("audio-unit"), QStringLiteral("standalone")},
        {{QStringLiteral("vst3"), QStringLiteral("1.2.0")}}, {}, QStringLiteral("1.2.0"), true,
        std::move(expectedFormats));
    return ProductInstallCheckpoint(
        QStringLiteral("1.3.0"), std::move(status),
        ProductInstallCheckpoint::Receipts{
            {QStringLiteral("vst3"), {QStringLiteral("1.2.0"), sys_days(2024y / 2 / 1)}}},
        sys_days(2024y / 3 / 1) + 12h + 500ms);
}

// Converts a Qt path to the file system's byte encoding for the POSIX calls below.
QByteArray encodedName(const QString& path) {
    return QFile::encodeName(path);
}

// What the store's folder holds, sorted, hidden entries included.
QStringList entriesOf(const TemporaryHome& home) {
    // System also lists FIFOs and other special files, so nothing left in the folder escapes the
    // comparison.
    return QDir(home.filePath(folder))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                   QDir::Name);
}

// A checkpoint file as this store writes it.
void placeCheckpoint(const TemporaryHome& home, const ProductInstallCheckpoint& checkpoint) {
    // Written directly, without the store's lock or temporary file, so a checkpoint already stands
    // under the name before the store runs.
    home.makeDirectory(folder);
    home.writeFile(filePath, QByteArray::fromStdString(checkpoint.toJSON().dump()));
}

// The exit status a child reports for an operation: 0 done, 10 + the store's code, 99 other.
template <typename Call> int exitStatusOf(Call&& call) {
    // Any exception other than the store's gives 99, so it never looks like success or a store
    // refusal.
    try {
        call();
        return 0;
    } catch (const ProductInstallCheckpointError& error) {
        return 10 + int(error.code());
    } catch (...) {
        return 99;
    }
}

// Holds the exclusive lock on ".lock" in another process until the holder is let go.
class OtherLockHolder {
public:
    // Two pipes order the processes: the child writes one byte on ready_ once flock succeeds, and
    // the constructor blocks reading it. The constructor therefore returns only while the other
    // process holds the lock.
    explicit OtherLockHolder(const TemporaryHome& home) {
        const QByteArray path = encodedName(home.filePath(lockPath));
        child_ = startChild([&] {
            // The child closes the ends it does not use. Keeping its own write end of release_
            // open would stop its read from ever seeing end of file.
            ready_.read.reset();
            release_.write.reset();
            // The lock file is created with mode 0600 if absent. Any failure exits 1, which the
            // destructor reports.
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready_.write.get(), "x", 1) != 1) {
                return 1;
            }
            char byte = 0;
            return int(::read(release_.read.get(), &byte, 1)); // 0 once the parent lets go
        });
        // The parent closes its unused ends too, so if the child dies before writing, the read
        // below returns 0 at once instead of hanging.
        ready_.write.reset();
        release_.read.reset();
        char byte = 0;
        EXPECT_EQ(::read(ready_.read.get(), &byte, 1), 1) << "the other process holds no lock";
    }
    ~OtherLockHolder() {
        // Closing the last write end of release_ gives the child end of file, so it exits 0 and
        // its descriptor, and with it the lock, goes away.
        release_.write.reset();
        // Waiting for the child means the lock is released before the test goes on.
        const int status = waitFor(child_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

private:
    Pipe ready_;
    Pipe release_;
    pid_t child_ = -1;
};

} // namespace

TEST(ProductInstallCheckpointStore, WritesReadsAndRemovesOneCheckpoint) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    // With no folder yet, read gives nullopt.
    EXPECT_EQ(store.read(productId), std::nullopt);

    store.write(checkpoint);
    EXPECT_EQ(store.read(productId), checkpoint);
    // The write leaves the lock file beside the checkpoint.
    EXPECT_EQ(entriesOf(home),
              (QStringList{QStringLiteral(".lock"), QString::fromLatin1(fileName)}));
    // The folder, the checkpoint and the lock file all have owner-only modes.
    EXPECT_EQ(permissionsOf(home.filePath(folder)), 0700u);
    EXPECT_EQ(permissionsOf(home.filePath(filePath)), 0600u);
    EXPECT_EQ(permissionsOf(home.filePath(lockPath)), 0600u);

    store.remove(productId, checkpoint.id);
    EXPECT_EQ(store.read(productId), std::nullopt);
    // Removing the checkpoint keeps the lock file.
    EXPECT_EQ(entriesOf(home), QStringList{QStringLiteral(".lock")});
}

// The opening time comes from the clock, to the nanosecond; what is read back must equal what
// was written, whatever the clock gave.
TEST(ProductInstallCheckpointStore, ACheckpointReadsBackEqualWhateverItsOpeningTime) {
    const struct {
        const char* story;
        system_clock::time_point openedAt;
    } rows[] = {
        {"a whole second", sys_days(2024y / 3 / 1) + 12h},
        {"half a second", sys_days(2024y / 3 / 1) + 12h + 500ms},
        {"microseconds", sys_days(2024y / 3 / 1) + 12h + 123'456us},
        {"nanoseconds", sys_days(2026y / 12 / 16) + 17h + 987'654'321ns},
        {"the clock now", system_clock::now()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        TemporaryHome home;
        const ProductInstallCheckpointStore store(home.path());
        const ProductInstallCheckpoint made = makeCheckpoint();
        // The receipt time moves with each row, one hour before the opening time, so receipts meet
        // the same precisions.
        const ProductInstallCheckpoint checkpoint(
            made.version, made.beforeInstallation,
            ProductInstallCheckpoint::Receipts{
                {QStringLiteral("vst3"), {QStringLiteral("1.2.0"), row.openedAt - 1h}}},
            row.openedAt);
        store.write(checkpoint);
        const std::optional<ProductInstallCheckpoint> read = store.read(productId);
        EXPECT_EQ(read, checkpoint);
        ASSERT_TRUE(read);
        // Read back, the opening time is cut down to whole microseconds: 12h + 987'654'321ns comes
        // back as 12h + 987'654us. The read still compared equal to the checkpoint that carried
        // nanoseconds.
        EXPECT_EQ(read->openedAt, floor<microseconds>(row.openedAt));

        // Equal only to the microsecond: a checkpoint opened a microsecond later is another.
        ProductInstallCheckpoint later = checkpoint;
        later.openedAt = floor<microseconds>(row.openedAt) + 1us;
        EXPECT_NE(later, checkpoint);
    }
}

TEST(ProductInstallCheckpointStore, NeverOverwritesWhatStandsUnderTheName) {
    // An earlier checkpoint, a file that is not JSON, a dangling link and a folder each stand
    // under the checkpoint's name.
    const std::function<void(const TemporaryHome&)> shapes[] = {
        [](const TemporaryHome& home) { placeCheckpoint(home, makeCheckpoint()); },
        [](const TemporaryHome& home) { home.writeFile(filePath, "not even JSON"); },
        [](const TemporaryHome& home) {
            home.makeDirectory(folder);
            QFile::link(QStringLiteral("nowhere"), home.filePath(filePath));
        },
        [](const TemporaryHome& home) { home.makeDirectory(filePath); },
    };
    for (const auto& shape : shapes) {
        TemporaryHome home;
        shape(home);
        const QFileInfo before(home.filePath(filePath));
        // Only a plain file has contents to compare; the other shapes compare as empty.
        const QByteArray contents = before.isFile() ? home.readFile(filePath) : QByteArray();
        // In each shape the store refuses with io instead of replacing what is there.
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { ProductInstallCheckpointStore(home.path()).write(makeCheckpoint()); }),
                  Code::io);
        EXPECT_EQ(QFileInfo(home.filePath(filePath)).isFile() ? home.readFile(filePath)
                                                              : QByteArray(),
                  contents);
        // The link's target was not created, so the write did not go through the link.
        EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral("nowhere"))));
        // The folder holds just the lock and the thing placed there, so no temporary file is left.
        EXPECT_EQ(entriesOf(home).size(), 2);
    }
}

TEST(ProductInstallCheckpointStore, RefusesBeforeTouchingTheDisk) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    ProductInstallCheckpoint bothPresentAndMissing = makeCheckpoint();
    // A component both present and missing breaks a rule of the status.
    bothPresentAndMissing.beforeInstallation.missingComponents.append(QStringLiteral("vst3"));
    ProductInstallCheckpoint otherProduct = makeCheckpoint();
    otherProduct.beforeInstallation.productId = QStringLiteral("de.varnelaudio.other");
    // Repeated expected formats pass the rules, so only the size stops this one.
    const ProductInstallCheckpoint oversized =
        makeCheckpoint(QStringList(2000, QStringLiteral("standalone")));
    // 2000 copies of one format still pass validate, so only the encoded size can stop this
    // checkpoint.
    ASSERT_NO_THROW(oversized.validate(productId));

    EXPECT_EQ(
        errorCodeOf<ProductInstallCheckpointError>([&] { store.write(bothPresentAndMissing); }),
        Code::invalidCheckpoint);
    EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] { store.write(otherProduct); }),
              Code::invalidCheckpoint);
    // The size is refused as io, yet the home stays empty below, so the size is checked before any
    // folder is made.
    EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] { store.write(oversized); }),
              Code::io);
    // Reading or removing another product's id is refused as invalidCheckpoint.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { store.read(QStringLiteral("de.varnelaudio.other")); },
             [&] { store.remove(QStringLiteral("de.varnelaudio.other"), std::nullopt); }}) {
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(call), Code::invalidCheckpoint);
    }
    // Nothing at all was made in the home by any of the refusals.
    EXPECT_TRUE(QDir(home.path()).isEmpty());
}

TEST(ProductInstallCheckpointStore, ReadsOnlyAWholeValidCheckpoint) {
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    const QByteArray valid = QByteArray::fromStdString(checkpoint.toJSON().dump());
    ProductInstallCheckpoint broken = checkpoint;
    // "1.3" is not a three-part version, so the checkpoint decodes but fails validation.
    broken.version = QStringLiteral("1.3");
    // The cap is 16384 bytes: padding with spaces to exactly that size still reads, while one byte
    // more or an empty file gives unsafePath. A duplicate key and a cut-off document fail in the
    // strict parse. An object holding only an id fails in the decoder with a JSONFormError.
    const struct {
        const char* name;
        QByteArray bytes;
        std::optional<Code> error;
        std::optional<StrictJSONErrorCode> strictError;
        bool decoderError;
    } cases[] = {
        {"as written", valid, {}, {}, false},
        {"padded to the cap", valid + QByteArray(16384 - valid.size(), ' '), {}, {}, false},
        {"one byte above the cap",
         valid + QByteArray(16385 - valid.size(), ' '),
         Code::unsafePath,
         {},
         false},
        {"empty", {}, Code::unsafePath, {}, false},
        {"a rule broken",
         QByteArray::fromStdString(broken.toJSON().dump()),
         Code::invalidCheckpoint,
         {},
         false},
        {"a repeated member",
         valid.chopped(1) + R"(,"version":"1.3.0"})",
         {},
         StrictJSONErrorCode::duplicateKey,
         false},
        {"cut short", valid.chopped(1), {}, StrictJSONErrorCode::malformed, false},
        {"a member missing", R"({"id":"00000000-0000-0000-0000-000000000000"})", {}, {}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryHome home;
        home.writeFile(filePath, row.bytes);
        std::optional<ProductInstallCheckpoint> read;
        bool decoderError = false;
        // Three layers catch errors. The innermost try notes a JSONFormError from decoding, the
        // middle errorCodeOf takes a StrictJSONError, and the outer one the store's error. Each
        // row thus pins which layer refused.
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] {
                      EXPECT_EQ(
                          errorCodeOf<StrictJSONError>([&] {
                              try {
                                  read = ProductInstallCheckpointStore(home.path()).read(productId);
                              } catch (const JSONFormError&) {
                                  decoderError = true;
                              }
                          }),
                          row.strictError);
                  }),
                  row.error);
        EXPECT_EQ(decoderError, row.decoderError);
        // A checkpoint comes back only when no layer threw, and then it equals the one written.
        EXPECT_EQ(read.has_value(), !row.error && !row.strictError && !row.decoderError);
        if (read) {
            EXPECT_EQ(*read, checkpoint);
        }
    }
}

TEST(ProductInstallCheckpointStore, ALinkAsTheCheckpointIsNeverReadAndRemovedItself) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    // The real checkpoint lies outside the folder, and the checkpoint's name becomes a symbolic
    // link to it.
    home.writeFile(QStringLiteral("elsewhere.json"),
                   QByteArray::fromStdString(checkpoint.toJSON().dump()));
    home.makeDirectory(folder);
    ASSERT_TRUE(
        QFile::link(home.filePath(QStringLiteral("elsewhere.json")), home.filePath(filePath)));

    // read refuses the link even though its target is a valid checkpoint.
    EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] { store.read(productId); }),
              Code::unsafePath);
    // With an id the checkpoint must be read first, which the link fails.
    EXPECT_EQ(
        errorCodeOf<ProductInstallCheckpointError>([&] { store.remove(productId, checkpoint.id); }),
        Code::unsafePath);
    // Without an id nothing needs reading, so the link itself is removed and its target stays in
    // place.
    store.remove(productId, std::nullopt);
    EXPECT_FALSE(QFileInfo(home.filePath(filePath)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(home.filePath(QStringLiteral("elsewhere.json"))));
}

TEST(ProductInstallCheckpointStore, RemoveDeletesOnlyTheCheckpointAskedFor) {
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    // Removing by the stored id, or with no id, deletes the file; another id gives
    // invalidCheckpoint and keeps it; an id with no file present succeeds. A folder or a file of
    // another user under the name gives unsafePath. Every row that has a folder gains the lock
    // file, even when refused, while with no folder at all nothing is made.
    const struct {
        const char* name;
        std::function<bool(const TemporaryHome&)> prepare; // false: cannot be made here
        std::optional<QUuid> matching;
        std::optional<Code> error;
        QStringList entriesAfter; // nothing at all when the folder must not exist
    } cases[] = {
        {"its id",
         [&](auto& home) {
             placeCheckpoint(home, checkpoint);
             return true;
         },
         checkpoint.id,
         {},
         {QStringLiteral(".lock")}},
        {"another id",
         [&](auto& home) {
             placeCheckpoint(home, checkpoint);
             return true;
         },
         QUuid::createUuid(),
         Code::invalidCheckpoint,
         {QStringLiteral(".lock"), QString::fromLatin1(fileName)}},
        {"any id",
         [&](auto& home) {
             placeCheckpoint(home, checkpoint);
             return true;
         },
         std::nullopt,
         {},
         {QStringLiteral(".lock")}},
        {"an id of a checkpoint that is gone",
         [](auto& home) { return !home.makeDirectory(folder).isEmpty(); },
         checkpoint.id,
         {},
         {QStringLiteral(".lock")}},
        {"no folder: nothing is made", [](auto&) { return true; }, std::nullopt, {}, {}},
        {"a folder in the checkpoint's place",
         [](auto& home) { return !home.makeDirectory(filePath).isEmpty(); },
         std::nullopt,
         Code::unsafePath,
         {QStringLiteral(".lock"), QString::fromLatin1(fileName)}},
        {"a checkpoint of another user",
         [&](auto& home) {
             placeCheckpoint(home, checkpoint);
             return ::chown(encodedName(home.filePath(filePath)).constData(), foreignUid,
                            foreignUid) == 0;
         },
         std::nullopt,
         Code::unsafePath,
         {QStringLiteral(".lock"), QString::fromLatin1(fileName)}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TemporaryHome home;
        // Rows that need chown are skipped when this user may not give files away.
        if (!row.prepare(home)) {
            std::cout << "[ SKIPPED  ] " << row.name << ": cannot be made by this user\n";
            continue;
        }
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] {
                      ProductInstallCheckpointStore(home.path()).remove(productId, row.matching);
                  }),
                  row.error);
        // A folder that does not exist lists as empty, which is what the no-folder row expects.
        EXPECT_EQ(entriesOf(home), row.entriesAfter);
    }
}

TEST(ProductInstallCheckpointStore, TheLockFileMustBeAPlainFileOfTheUser) {
    // Only a plain file of this user with a single name is usable. A link is refused whether
    // dangling or pointing at a plain file, and so are a second hard link, a folder, a FIFO and a
    // file owned by another user.
    const struct {
        const char* name;
        std::function<bool(const TemporaryHome&)> prepare;
        bool usable;
    } shapes[] = {
        {"a plain file",
         [](auto& home) {
             home.writeFile(lockPath, {});
             return true;
         },
         true},
        {"a dangling link, which is not followed",
         [](auto& home) {
             home.makeDirectory(folder);
             return QFile::link(home.filePath(QStringLiteral("target")), home.filePath(lockPath));
         },
         false},
        {"a link to a plain file",
         [](auto& home) {
             home.writeFile(QStringLiteral("target"), {});
             home.makeDirectory(folder);
             return QFile::link(home.filePath(QStringLiteral("target")), home.filePath(lockPath));
         },
         false},
        {"a hard link",
         [](auto& home) {
             home.writeFile(lockPath, {});
             return ::link(encodedName(home.filePath(lockPath)).constData(),
                           encodedName(home.filePath(QStringLiteral("second"))).constData()) == 0;
         },
         false},
        {"a folder", [](auto& home) { return !home.makeDirectory(lockPath).isEmpty(); }, false},
        {"a FIFO",
         [](auto& home) {
             home.makeDirectory(folder);
             return ::mkfifo(encodedName(home.filePath(lockPath)).constData(), 0600) == 0;
         },
         false},
        {"a file of another user",
         [](auto& home) {
             home.writeFile(lockPath, {});
             return ::chown(encodedName(home.filePath(lockPath)).constData(), foreignUid,
                            foreignUid) == 0;
         },
         false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TemporaryHome home;
        if (!shape.prepare(home)) {
            std::cout << "[ SKIPPED  ] " << shape.name << ": cannot be made by this user\n";
            continue;
        }
        const ProductInstallCheckpointStore store(home.path());
        const ProductInstallCheckpoint checkpoint = makeCheckpoint();
        // A usable shape lets both write and remove succeed; every other shape makes both refuse
        // with unsafePath.
        const std::optional<Code> expected =
            shape.usable ? std::nullopt : std::optional(Code::unsafePath);
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] { store.write(checkpoint); }),
                  expected);
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { store.remove(productId, checkpoint.id); }),
                  expected);
        EXPECT_FALSE(
            QFileInfo::exists(home.filePath(QStringLiteral("target")) + QStringLiteral("x")));
        if (!shape.usable) {
            // A refused lock stops the write before any checkpoint exists.
            EXPECT_FALSE(QFileInfo::exists(home.filePath(filePath)));
            // The target exists only in the row that made it, so the dangling link was not
            // followed to create a file.
            EXPECT_EQ(QFileInfo(home.filePath(QStringLiteral("target"))).exists(),
                      QByteArray(shape.name).contains("to a plain file"));
        }
    }
}

TEST(ProductInstallCheckpointStore, AHolderInAnotherProcessStopsWritersAtOnceButNotReaders) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    placeCheckpoint(home, checkpoint);
    {
        // The holder lives in another process and keeps the lock until the end of this block.
        const OtherLockHolder holder(home);
        // Write and both kinds of remove refuse at once with unsafePath. A store that waited for
        // the lock would hang here, since the holder lets go only after these calls.
        EXPECT_EQ(
            errorCodeOf<ProductInstallCheckpointError>([&] { store.write(makeCheckpoint()); }),
            Code::unsafePath);
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { store.remove(productId, checkpoint.id); }),
                  Code::unsafePath);
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { store.remove(productId, std::nullopt); }),
                  Code::unsafePath);
        // Reads take no lock, so the checkpoint is still read while the lock is held.
        EXPECT_EQ(store.read(productId), checkpoint);
    }
    // Once the holder is gone, the remove by id succeeds.
    store.remove(productId, checkpoint.id);
    EXPECT_EQ(store.read(productId), std::nullopt);
}

TEST(ProductInstallCheckpointStore, AnotherOpenInThisProcessDoesNotShareTheLock) {
    TemporaryHome home;
    home.writeFile(lockPath, {});
    // A flock lock belongs to the open file, so this second open in the same process conflicts
    // with the store's own open just as one in another process would. LOCK_NB keeps the test from
    // blocking.
    const UniqueFd held(
        ::open(encodedName(home.filePath(lockPath)).constData(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // The store must refuse with unsafePath even though this process holds the lock.
    EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                  [&] { ProductInstallCheckpointStore(home.path()).write(makeCheckpoint()); }),
              Code::unsafePath);
}

TEST(ProductInstallCheckpointStore, OfEightConcurrentWritersExactlyOneWins) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    std::vector<ProductInstallCheckpoint> checkpoints;
    for (int i = 0; i < 8; ++i) {
        checkpoints.push_back(makeCheckpoint());
    }
    // All children share one pipe. Each child closes its copy of the write end, and the parent
    // closes its own after forking all eight, so every child's read returns end of file at once
    // and the writes race.
    Pipe start;
    std::vector<pid_t> writers;
    for (const ProductInstallCheckpoint& checkpoint : checkpoints) {
        writers.push_back(startChild([&] {
            start.write.reset();
            char byte = 0;
            (void)!::read(start.read.get(), &byte, 1); // returns once the parent lets all go
            return exitStatusOf([&] { store.write(checkpoint); });
        }));
    }
    start.write.reset();

    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const int status = waitFor(writers[i]);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int code = WEXITSTATUS(status);
        // Exactly one child may exit 0.
        if (code == 0) {
            EXPECT_FALSE(winner.has_value()) << "two writers won";
            winner = i;
        } else {
            // The lock held by another writer, or the winner's checkpoint already there.
            EXPECT_TRUE(code == 10 + int(Code::unsafePath) || code == 10 + int(Code::io)) << code;
        }
    }
    ASSERT_TRUE(winner.has_value());
    // The stored checkpoint is the winner's, and no loser left a file behind.
    EXPECT_EQ(store.read(productId), checkpoints[*winner]);
    EXPECT_EQ(entriesOf(home),
              (QStringList{QStringLiteral(".lock"), QString::fromLatin1(fileName)}));
}

TEST(ProductInstallCheckpointStore, AWriterKilledAtAnyStepLeavesNothingOrAValidCheckpoint) {
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    int steps = 0;
    {
        TemporaryHome home;
        // With nth far beyond any count the fault never fires, but it counts each mutating call of
        // a whole write.
        const InjectedFault counter({.call = "mutating", .nth = 1'000'000});
        ProductInstallCheckpointStore(home.path()).write(checkpoint);
        steps = counter.seen();
    }
    // Folders, lock file, temporary file, its write, mode, flush, rename, folder flush.
    ASSERT_GE(steps, 12);
    // For every counted call, one child is killed just before it and another just after it.
    for (int step = 1; step <= steps; ++step) {
        for (const FaultAction action : {FaultAction::killBefore, FaultAction::killAfter}) {
            SCOPED_TRACE(testing::Message()
                         << "step " << step
                         << (action == FaultAction::killBefore ? " before" : " after"));
            TemporaryHome home;
            const ProductInstallCheckpointStore store(home.path());
            const pid_t writer = startChild([&] {
                const InjectedFault kill({.call = "mutating", .nth = step, .action = action});
                store.write(checkpoint);
                return 0;
            });
            const int status = waitFor(writer);
            // SIGKILL shows the fault fired, so each step of the first run is reached again.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

            // A killed write leaves either no checkpoint or a whole one equal to the checkpoint
            // written.
            const std::optional<ProductInstallCheckpoint> left = store.read(productId);
            if (left) {
                EXPECT_EQ(*left, checkpoint);
                store.remove(productId, checkpoint.id);
            }
            const ProductInstallCheckpoint next = makeCheckpoint();
            // A later write must then succeed and leave only the lock and the checkpoint. The
            // killed writer's lock does not block it, and nothing else of the killed writer
            // remains.
            store.write(next);
            EXPECT_EQ(store.read(productId), next);
            EXPECT_EQ(entriesOf(home),
                      (QStringList{QStringLiteral(".lock"), QString::fromLatin1(fileName)}));
        }
    }
}

TEST(ProductInstallCheckpointStore, AFailingStepLeavesNoTemporaryFile) {
    // A failing flock is reported as unsafePath, the same code as a lock held elsewhere; failures
    // of the other calls give io.
    const struct {
        Fault fault;
        Code error;
    } cases[] = {
        {{.call = "mkdirat", .error = EACCES}, Code::io},
        {{.call = "flock", .error = ENOLCK}, Code::unsafePath},
        {{.call = "write", .error = ENOSPC}, Code::io},
        {{.call = "fchmod"}, Code::io},
        {{.call = "fsync"}, Code::io},
        {{.call = "renameat", .error = EXDEV}, Code::io},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.fault.call);
        TemporaryHome home;
        const ProductInstallCheckpointStore store(home.path());
        {
            const InjectedFault fault(row.fault);
            EXPECT_EQ(
                errorCodeOf<ProductInstallCheckpointError>([&] { store.write(makeCheckpoint()); }),
                row.error);
            // fired() shows the write reached the faulted call, so the error comes from that step.
            EXPECT_TRUE(fault.fired());
        }
        // No checkpoint exists afterwards, and the folder holds at most the lock file.
        EXPECT_EQ(store.read(productId), std::nullopt);
        for (const QString& entry : entriesOf(home)) {
            EXPECT_EQ(entry, QStringLiteral(".lock"));
        }
    }
}

TEST(ProductInstallCheckpointStore, AFailingUnlinkKeepsTheCheckpoint) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    const ProductInstallCheckpoint checkpoint = makeCheckpoint();
    store.write(checkpoint);
    {
        // unlinkat fails with EROFS, so remove reports io while the checkpoint stays readable.
        const InjectedFault fault({.call = "unlinkat", .error = EROFS});
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { store.remove(productId, checkpoint.id); }),
                  Code::io);
    }
    EXPECT_EQ(store.read(productId), checkpoint);
}

TEST(ProductInstallCheckpointStore, ALinkAtAnyLevelOfTheFoldersIsRefused) {
    // The folder path is split at each '/', and the loop makes each level in turn a symbolic link.
    const QStringList levels = folder.split(QLatin1Char('/'));
    for (qsizetype level = 0; level < levels.size(); ++level) {
        SCOPED_TRACE(levels[level].toStdString());
        TemporaryHome home;
        const ProductInstallCheckpoint checkpoint = makeCheckpoint();
        // The real chain lies elsewhere, with a checkpoint in it, and a link leads to it.
        const QString real = QStringLiteral("real/") + levels.mid(level).join(QLatin1Char('/'));
        home.makeDirectory(real);
        home.writeFile(real + QStringLiteral("/") + QString::fromLatin1(fileName),
                       QByteArray::fromStdString(checkpoint.toJSON().dump()));
        const QString above = levels.mid(0, level).join(QLatin1Char('/'));
        if (!above.isEmpty()) {
            home.makeDirectory(above);
        }
        ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("real/") + levels[level]),
                                home.filePath(levels.mid(0, level + 1).join(QLatin1Char('/')))));
        const ProductInstallCheckpointStore store(home.path());

        // Read, write and remove all refuse with unsafePath.
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>([&] { store.read(productId); }),
                  Code::unsafePath);
        EXPECT_EQ(
            errorCodeOf<ProductInstallCheckpointError>([&] { store.write(makeCheckpoint()); }),
            Code::unsafePath);
        EXPECT_EQ(errorCodeOf<ProductInstallCheckpointError>(
                      [&] { store.remove(productId, std::nullopt); }),
                  Code::unsafePath);
        // The real folder still holds only the checkpoint, so no lock file or checkpoint was made
        // through the link and nothing was removed.
        EXPECT_EQ(QDir(home.filePath(real))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QString::fromLatin1(fileName)});
    }
}

// Reads take no lock: while writers in other processes put their checkpoints in place and remove
// them again, every read finds no checkpoint or a whole one of theirs, whichever step of theirs
// it meets.
TEST(ProductInstallCheckpointStore, AReaderSeesNoCheckpointOrAWholeOneWhileOthersWriteAndRemove) {
    TemporaryHome home;
    const ProductInstallCheckpointStore store(home.path());
    const ProductInstallCheckpoint checkpoints[] = {makeCheckpoint(), makeCheckpoint()};
    std::vector<std::function<bool()>> writers;
    for (const ProductInstallCheckpoint& checkpoint : checkpoints) {
        // Each writer puts its checkpoint in place and removes it by id. Accepted refusals for the
        // write are unsafePath while the other holds the lock, or io while the other's checkpoint
        // stands. For the remove they are unsafePath for a held lock, or invalidCheckpoint when
        // the other's checkpoint is there. Any other outcome makes the writer report failure.
        writers.push_back([&] {
            // The other writer's lock or checkpoint refuses this one at once; it tries again.
            const int written = exitStatusOf([&] { store.write(checkpoint); });
            const int removed = exitStatusOf([&] { store.remove(productId, checkpoint.id); });
            const auto refused = [](int status, Code code) { return status == 10 + int(code); };
            return (written == 0 || refused(written, Code::unsafePath) ||
                    refused(written, Code::io)) &&
                   (removed == 0 || refused(removed, Code::unsafePath) ||
                    refused(removed, Code::invalidCheckpoint));
        });
    }
    // Finding no checkpoint is a valid outcome here. A store error, or a checkpoint equal to
    // neither written one, is a failure.
    const auto read = [&]() -> std::string {
        std::optional<ProductInstallCheckpoint> found;
        try {
            found = store.read(productId);
        } catch (const ProductInstallCheckpointError& error) {
            throw std::runtime_error("the store's error " + std::to_string(int(error.code())));
        }
        for (std::size_t index = 0; found && index < std::size(checkpoints); ++index) {
            if (*found == checkpoints[index]) {
                return "checkpoint " + std::to_string(index);
            }
        }
        if (found) {
            throw std::runtime_error("a checkpoint nobody wrote");
        }
        return "none";
    };
    const ConcurrentReads result = readWhileOthersWrite(writers, read, 20'000, 200);
    // No read may fail, at least 200 label changes must be seen, and every writer must exit 0.
    EXPECT_EQ(result.failures, 0) << result.firstFailure << " (of " << result.reads << " reads)";
    EXPECT_GE(result.changes, 200);
    for (const int status : result.writerStatuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}
