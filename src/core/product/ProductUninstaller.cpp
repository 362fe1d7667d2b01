#include "product/ProductUninstaller.h"

#include "common/FileOperations.h"
#include "common/JSONDocument.h"
#include "common/JSONForm.h"
#include "common/JSONInteger.h"
#include "common/StrictJSON.h"
#include "common/UUIDText.h"

#include <QDir>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <set>

namespace varnel {

namespace {

using Code = ProductUninstallExecutionErrorCode;
using ExecutionError = ProductUninstallExecutionError;

constexpr std::int64_t journalLimit = 65536;
const QByteArray journalName = QByteArrayLiteral("journal.json");
const QByteArray temporaryJournalPrefix = QByteArrayLiteral(".journal-");
const QByteArray sessionPrefix = QByteArrayLiteral("removal-");
// The quarantine root's chain below the home directory.
const QStringList quarantineFolders = {
    QStringLiteral("Library"),
    QStringLiteral("Caches"),
    QStringLiteral("Varnel Software Manager"),
    QStringLiteral("Removal"),
};

[[noreturn]] void fail(Code code) {
    throw ExecutionError(code);
}

[[noreturn]] void fail(Code code, const QString& relativePath) {
    throw ExecutionError(code, relativePath);
}

[[noreturn]] void failFileSystem(int errorNumber) {
    throw ExecutionError(Code::fileSystem, std::int32_t(errorNumber));
}

// Runs one step of the uninstaller's own file work; a failed call becomes fileSystem.
template <typename Step> auto fileSystemStep(Step step) {
    try {
        return step();
    } catch (const std::system_error& error) {
        failFileSystem(error.code().value());
    }
}

QByteArray freshUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

QByteArray slotName(std::int64_t slot) {
    return QByteArray::number(slot);
}

std::optional<struct stat> statusOf(int folder, const QByteArray& name) {
    return fileSystemStep([&] { return files::entryStatus(folder, name); });
}

// The temporary file of a journal write that a process ended before its rename.
bool isLeftoverJournal(int session, const QByteArray& name) {
    if (!name.startsWith(temporaryJournalPrefix) ||
        !UUIDText::isValid(QString::fromLatin1(name.mid(temporaryJournalPrefix.size())))) {
        return false;
    }
    const std::optional<struct stat> status = statusOf(session, name);
    return status && S_ISREG(status->st_mode);
}

// A move that never replaces what stands at the target; 0 or the errno.
int moveEntry(int fromFolder, const QByteArray& from, int toFolder, const QByteArray& to) {
    try {
        files::moveWithoutReplacing(fromFolder, from, toFolder, to);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

void lockExclusively(int folder) {
    while (::flock(folder, LOCK_EX) != 0) {
        if (errno != EINTR) {
            failFileSystem(errno);
        }
    }
}

bool sameFile(int a, int b) {
    const struct stat first = fileSystemStep([&] { return files::fileStatus(a); });
    const struct stat second = fileSystemStep([&] { return files::fileStatus(b); });
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

ManagedProductPathState stateIn(const ProductUninstallPlan& plan, const QString& relativePath) {
    for (const ManagedProductPath& path : plan.managedPaths) {
        if (path.relativePath == relativePath) {
            return path.state;
        }
    }
    return ManagedProductPathState::absent;
}

// The folder that holds a managed path, opened from the home folder one level at a time
// without following a link, and the path's last name in it.
struct ManagedLocation {
    UniqueFd parent;
    QByteArray name;
};

// Nothing when a folder on the way is missing; a link or a non-folder on the way is refused as
// the planner refuses it.
std::optional<ManagedLocation> locate(int home, const QString& relativePath) {
    const QStringList pieces = relativePath.split(u'/', Qt::SkipEmptyParts);
    UniqueFd current = fileSystemStep(
        [&] { return files::openAt(home, QByteArrayLiteral("."), O_RDONLY | O_DIRECTORY); });
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        try {
            current =
                files::openAt(current.get(), files::encodedName(pieces[i]), O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            if (error.code().value() == ENOENT) {
                return std::nullopt;
            }
            if (files::isLinkOrNonFolder(error)) {
                throw ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeAncestor,
                                                pieces.first(i + 1).join(u'/'));
            }
            failFileSystem(error.code().value());
        }
    }
    return ManagedLocation{std::move(current), files::encodedName(pieces.last())};
}

// Deletes a session folder: everything but the journal first, then the journal, then the folder,
// so that a clean-up cut short leaves the journal for as long as anything of the product is in
// the session. The session is the quarantine's own: a folder in it whose owner may not change it
// gets that right back before it is emptied. Nothing beyond a mount is deleted. An entry that
// cannot be deleted does not stop the others; its error is thrown at the end, the journal kept.
void deleteSession(int root, const QByteArray& name, int session) {
    files::prepareToEmpty(root, session, files::FolderRights::grantOwner);
    std::optional<std::system_error> firstError;
    for (const QByteArray& entry : files::entryNames(session)) {
        if (entry == journalName) {
            continue;
        }
        try {
            files::removeEntry(session, entry, files::FolderRights::grantOwner);
        } catch (const std::system_error& error) {
            if (!firstError) {
                firstError.emplace(error);
            }
        }
    }
    if (firstError) {
        throw *firstError;
    }
    files::removeEntry(session, journalName);
    if (::unlinkat(root, name.constData(), AT_REMOVEDIR) != 0) {
        throwErrno("rmdir", errno);
    }
}

// Deletes a session that holds nothing the user still wants: a committed one, one that ended
// before its first journal, or one whose moves were all put back by the removal. Whether it is
// gone; one that cannot be deleted now (another file system mounted in it, a failing disk) is
// left for a later recovery to try again, which no removal waits for.
bool clearSession(int root, const QByteArray& name, int session) {
    try {
        deleteSession(root, name, session);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Every level is a real folder; the last two belong to this program and are made owner-only.
// A missing level is made and flushed in its parent.
UniqueFd prepareQuarantineRoot(int home) {
    const QStringList& levels = quarantineFolders;
    int parent = home;
    UniqueFd current;
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QByteArray name = files::encodedName(levels[i]);
        std::optional<struct stat> status = statusOf(parent, name);
        if (!status) {
            if (::mkdirat(parent, name.constData(), 0700) != 0) {
                failFileSystem(errno);
            }
            files::syncFolder(parent);
            status = statusOf(parent, name);
            if (!status) {
                failFileSystem(ENOENT);
            }
        }
        if (!S_ISDIR(status->st_mode)) {
            fail(Code::unsafeQuarantine);
        }
        try {
            current = files::openAt(parent, name, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            if (files::isLinkOrNonFolder(error)) {
                fail(Code::unsafeQuarantine);
            }
            failFileSystem(error.code().value());
        }
        if (i >= levels.size() - 2) {
            fileSystemStep([&] { files::changeMode(current.get(), 0700); });
        }
        parent = current.get();
    }
    return current;
}

// The quarantine root when its whole chain exists, each level a real folder.
std::optional<UniqueFd> openExistingQuarantineRoot(int home) {
    int parent = home;
    UniqueFd current;
    for (const QString& level : quarantineFolders) {
        try {
            current = files::openAt(parent, files::encodedName(level), O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            if (error.code().value() == ENOENT) {
                return std::nullopt;
            }
            if (files::isLinkOrNonFolder(error)) {
                fail(Code::unsafeQuarantine);
            }
            failFileSystem(error.code().value());
        }
        parent = current.get();
    }
    return current;
}

// Written in a temporary file that gets its mode and is flushed before it replaces the journal;
// the session folder is flushed after it, as far as the file system can.
void writeJournal(const ProductUninstallJournal& journal, int session) {
    fileSystemStep([&] {
        files::replaceFile(session, journalName, journal.encoded(), temporaryJournalPrefix);
    });
}

// The journal of a session, read through a descriptor that refuses a link, with its type, mode
// and size checked on that descriptor.
ProductUninstallJournal readJournal(int session, const std::set<QString>& allowedPaths) {
    UniqueFd file;
    try {
        file = files::openAt(session, journalName, O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error&) {
        fail(Code::invalidJournal);
    }
    const struct stat status = files::fileStatus(file.get());
    if (!S_ISREG(status.st_mode) || (status.st_mode & 0777) != 0600 || status.st_size < 1 ||
        status.st_size > journalLimit) {
        fail(Code::invalidJournal);
    }
    QByteArray document(journalLimit + 1, Qt::Uninitialized);
    qsizetype length = 0;
    while (length < document.size()) {
        const std::size_t count = files::readSome(file.get(), document.data() + length,
                                                  std::size_t(document.size() - length));
        if (count == 0) {
            break;
        }
        length += qsizetype(count);
    }
    if (length < 1 || length > journalLimit) {
        fail(Code::invalidJournal);
    }
    document.truncate(length);

    ProductUninstallJournal journal = ProductUninstallJournal::decoded(document);
    if (journal.schema != QLatin1String(ProductUninstallJournal::schemaTag) ||
        journal.entries.empty() || journal.entries.size() > allowedPaths.size()) {
        fail(Code::invalidJournal);
    }
    std::set<QString> paths;
    std::set<std::int64_t> slots;
    const auto count = std::int64_t(journal.entries.size());
    for (const ProductUninstallJournalEntry& entry : journal.entries) {
        if (!allowedPaths.contains(entry.relativePath) || entry.slot < 0 || entry.slot >= count ||
            !paths.insert(entry.relativePath).second || !slots.insert(entry.slot).second) {
            fail(Code::invalidJournal);
        }
    }
    return journal;
}

// Every name is the journal, one of its slots, or a temporary journal file that a write cut
// short left behind.
void validateSessionContents(int session, const std::vector<QByteArray>& names,
                             const ProductUninstallJournal& journal) {
    std::set<QByteArray> slots;
    for (const ProductUninstallJournalEntry& entry : journal.entries) {
        slots.insert(slotName(entry.slot));
    }
    for (const QByteArray& name : names) {
        if (name != journalName && !slots.contains(name) && !isLeftoverJournal(session, name)) {
            fail(Code::invalidJournal);
        }
    }
}

// One removal or recovery: the home folder and the quarantine root, held from the first plan
// to the end, the root locked.
struct Run {
    const QString& homeDirectory;
    const ProductUninstaller::PlanSource& makePlan;
    const QString& productId;
    UniqueFd home;
    UniqueFd root;
};

UniqueFd openHome(const QString& path) {
    try {
        return files::openDirectory(path);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT || files::isLinkOrNonFolder(error)) {
            throw ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeHome);
        }
        failFileSystem(error.code().value());
    }
}

// Whether the slot folder is there; anything but a real folder in a slot's place is refused.
bool slotExists(int session, std::int64_t slot) {
    const std::optional<struct stat> status = statusOf(session, slotName(slot));
    if (status && !S_ISDIR(status->st_mode)) {
        fail(Code::invalidJournal);
    }
    return status.has_value();
}

// Puts back a "moving" session: first every entry is checked, so that a conflict leaves the
// session as it is, then the slots are moved back in reverse order.
void restoreSession(Run& run, int session, const ProductUninstallJournal& journal,
                    QStringList& restored) {
    const ProductUninstallPlan plan = run.makePlan(run.productId);
    for (const ProductUninstallJournalEntry& entry : journal.entries) {
        const bool present = stateIn(plan, entry.relativePath) == ManagedProductPathState::present;
        if (slotExists(session, entry.slot) == present) {
            fail(Code::recoveryConflict, entry.relativePath);
        }
    }
    for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
        if (!slotExists(session, entry->slot)) {
            continue;
        }
        const std::optional<ManagedLocation> target = locate(run.home.get(), entry->relativePath);
        if (!target) {
            fail(Code::rollbackFailed, entry->relativePath);
        }
        if (const int error =
                moveEntry(session, slotName(entry->slot), target->parent.get(), target->name)) {
            // Something appeared at the target after the check: it is never replaced.
            fail(error == EEXIST || error == ENOTEMPTY ? Code::recoveryConflict
                                                       : Code::rollbackFailed,
                 entry->relativePath);
        }
        restored.append(entry->relativePath);
    }
}

ProductUninstallRecoveryResult recoverSessions(Run& run) {
    std::set<QString> allowedPaths;
    for (const ManagedProductPath& path : run.makePlan(run.productId).managedPaths) {
        allowedPaths.insert(path.relativePath);
    }
    run.home = openHome(run.homeDirectory);
    std::optional<UniqueFd> root = openExistingQuarantineRoot(run.home.get());
    if (!root) {
        return ProductUninstallRecoveryResult(run.productId, {}, 0);
    }
    lockExclusively(root->get());
    run.root = std::move(*root);

    std::vector<QByteArray> names = files::entryNames(run.root.get());
    std::sort(names.begin(), names.end());
    QStringList restored;
    std::int64_t purged = 0;
    for (const QByteArray& name : names) {
        if (!name.startsWith(sessionPrefix)) {
            fail(Code::unsafeQuarantine);
        }
        std::optional<struct stat> status;
        try {
            status = files::entryStatus(run.root.get(), name);
        } catch (const std::system_error&) {
        }
        if (!status || !S_ISDIR(status->st_mode)) {
            // A link, a file, or an entry that cannot be looked at: nothing this program made.
            fail(Code::unsafeQuarantine);
        }
        UniqueFd session;
        try {
            session = files::openAt(run.root.get(), name, O_RDONLY | O_DIRECTORY);
        } catch (const std::system_error& error) {
            // A real folder whose journal cannot be examined, unless it was swapped or taken
            // away since.
            fail(files::isLinkOrNonFolder(error) || error.code().value() == ENOENT
                     ? Code::unsafeQuarantine
                     : Code::invalidJournal);
        }
        const std::vector<QByteArray> contents = files::entryNames(session.get());
        if (std::find(contents.begin(), contents.end(), journalName) == contents.end()) {
            // Ended before its first journal was in place, or after its clean-up deleted the
            // journal: nothing of the product is in it, and it must not block every later
            // removal.
            for (const QByteArray& entry : contents) {
                if (!isLeftoverJournal(session.get(), entry)) {
                    fail(Code::invalidJournal);
                }
            }
            clearSession(run.root.get(), name, session.get());
            continue;
        }
        const ProductUninstallJournal journal = readJournal(session.get(), allowedPaths);
        if (journal.productId != run.productId) {
            fail(Code::invalidJournal);
        }
        validateSessionContents(session.get(), contents, journal);
        if (journal.phase == ProductUninstallJournalPhase::committed) {
            if (clearSession(run.root.get(), name, session.get())) {
                ++purged;
            }
            continue;
        }
        restoreSession(run, session.get(), journal, restored);
        deleteSession(run.root.get(), name, session.get());
    }
    return ProductUninstallRecoveryResult(run.productId, restored, purged);
}

// The quarantine root, made where missing and locked; a root that the recovery locked already is
// kept (a second lock through another descriptor would wait for the first).
void holdQuarantineRoot(Run& run) {
    UniqueFd root = prepareQuarantineRoot(run.home.get());
    if (run.root && sameFile(run.root.get(), root.get())) {
        return;
    }
    lockExclusively(root.get());
    run.root = std::move(root);
}

struct Session {
    QByteArray name;
    UniqueFd folder;
};

// A new session folder, flushed in the quarantine root before anything is written into it.
Session createSession(int root) {
    Session session{sessionPrefix + freshUUID(), {}};
    if (::mkdirat(root, session.name.constData(), 0700) != 0) {
        failFileSystem(errno);
    }
    try {
        session.folder = files::openAt(root, session.name, O_RDONLY | O_DIRECTORY);
        files::syncFolder(root);
    } catch (const std::system_error& error) {
        ::unlinkat(root, session.name.constData(), AT_REMOVEDIR);
        failFileSystem(error.code().value());
    }
    return session;
}

// A path moved into its slot, and the held folder it came from, for the way back.
struct CompletedMove {
    QString relativePath;
    UniqueFd parent;
    QByteArray name;
    QByteArray slot;
};

// Moves from the folder held by descriptor: a path that changed after its plan is not followed
// anywhere else. A folder swapped for a link or a file between the plan and the rename has been
// moved all the same; it is recorded, so that the roll-back puts it back.
void moveToSlot(int home, const QString& relativePath, int session, const QByteArray& slot,
                std::vector<CompletedMove>& moves) {
    std::optional<ManagedLocation> source = locate(home, relativePath);
    if (!source) {
        fail(Code::unsafeSource, relativePath);
    }
    if (const int error = moveEntry(source->parent.get(), source->name, session, slot)) {
        if (error == ENOENT) {
            fail(Code::unsafeSource, relativePath);
        }
        if (error == ENOTDIR) {
            // A file system without no-replace renames moves only folders.
            throw ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeTarget,
                                            relativePath);
        }
        failFileSystem(error);
    }
    moves.push_back({relativePath, std::move(source->parent), source->name, slot});
    const std::optional<struct stat> moved = statusOf(session, slot);
    if (!moved || !S_ISDIR(moved->st_mode)) {
        throw ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeTarget, relativePath);
    }
}

// Moves everything back in reverse order; the first move that cannot go back stops the
// roll-back and leaves the session with its "moving" journal for a later recovery.
void rollBack(const std::vector<CompletedMove>& moves, int root, const Session& session) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        if (moveEntry(session.folder.get(), move->slot, move->parent.get(), move->name) != 0) {
            fail(Code::rollbackFailed, move->relativePath);
        }
    }
    clearSession(root, session.name, session.folder.get());
}

} // namespace

ProductUninstaller::ProductUninstaller(QString homeDirectory)
    : homeDirectory_(std::move(homeDirectory)),
      planSource_([home = homeDirectory_](const QString& productId) {
          return ProductUninstallPlanner(home).makePlan(productId);
      }) {}

ProductUninstaller::ProductUninstaller(QString homeDirectory, PlanSource planSource)
    : homeDirectory_(std::move(homeDirectory)), planSource_(std::move(planSource)) {}

ProductUninstallRecoveryResult
ProductUninstaller::recoverInterruptedSessions(const QString& productId) const {
    Run run{homeDirectory_, planSource_, productId, {}, {}};
    return recoverSessions(run);
}

ProductUninstallResult ProductUninstaller::remove(const QString& productId) const {
    Run run{homeDirectory_, planSource_, productId, {}, {}};
    recoverSessions(run);

    QStringList present;
    QStringList absent;
    for (const ManagedProductPath& path : run.makePlan(productId).managedPaths) {
        (path.state == ManagedProductPathState::present ? present : absent)
            .append(path.relativePath);
    }
    if (present.isEmpty()) {
        return ProductUninstallResult(productId, {}, absent, false, std::nullopt);
    }

    holdQuarantineRoot(run);
    const int root = run.root.get();
    const Session session = createSession(root);
    ProductUninstallJournal journal;
    journal.productId = productId;
    for (qsizetype i = 0; i < present.size(); ++i) {
        journal.entries.push_back({present[i], std::int64_t(i)});
    }
    try {
        writeJournal(journal, session.folder.get());
    } catch (...) {
        clearSession(root, session.name, session.folder.get());
        throw;
    }

    std::vector<CompletedMove> moves;
    try {
        for (qsizetype i = 0; i < present.size(); ++i) {
            // A fresh plan right before each move: a change since the first plan stops here.
            if (stateIn(run.makePlan(productId), present[i]) != ManagedProductPathState::present) {
                fail(Code::unsafeSource, present[i]);
            }
            moveToSlot(run.home.get(), present[i], session.folder.get(), slotName(i), moves);
        }
        journal.phase = ProductUninstallJournalPhase::committed;
        writeJournal(journal, session.folder.get());
    } catch (...) {
        rollBack(moves, root, session);
        throw;
    }

    if (!clearSession(root, session.name, session.folder.get())) {
        const QString sessionPath =
            QDir(homeDirectory_)
                .filePath(quarantineFolders.join(u'/') + u'/' + QString::fromLatin1(session.name));
        return ProductUninstallResult(productId, present, absent, true, sessionPath);
    }
    return ProductUninstallResult(productId, present, absent, false, std::nullopt);
}

QByteArray ProductUninstallJournal::encoded() const {
    nlohmann::json list = nlohmann::json::array();
    for (const ProductUninstallJournalEntry& entry : entries) {
        list.push_back({{"relative_path", entry.relativePath.toStdString()}, {"slot", entry.slot}});
    }
    const nlohmann::json document = {
        {"entries", list},
        {"phase", phase == ProductUninstallJournalPhase::moving ? "moving" : "committed"},
        {"product_id", productId.toStdString()},
        {"schema", schema.toStdString()},
    };
    // The writer sorts the keys and writes no whitespace, but leaves "/" unescaped. A "/" of a
    // JSON text can only stand inside a string, so each one becomes the escape.
    return QByteArray::fromStdString(document.dump()).replace("/", "\\/");
}

ProductUninstallJournal ProductUninstallJournal::decoded(QByteArrayView document) {
    nlohmann::json value;
    try {
        value = JSONDocument::readStrict(document);
    } catch (const StrictJSONError&) {
        fail(Code::invalidJournal);
    }
    const auto hasExactly = [](const nlohmann::json& object,
                               std::initializer_list<const char*> keys) {
        return object.is_object() && object.size() == keys.size() &&
               std::all_of(keys.begin(), keys.end(),
                           [&](const char* key) { return object.contains(key); });
    };
    if (!hasExactly(value, {"schema", "product_id", "phase", "entries"}) ||
        !value["schema"].is_string() || !value["product_id"].is_string() ||
        !value["phase"].is_string() || !value["entries"].is_array()) {
        fail(Code::invalidJournal);
    }
    ProductUninstallJournal journal;
    journal.schema = QString::fromStdString(value["schema"].get<std::string>());
    journal.productId = QString::fromStdString(value["product_id"].get<std::string>());
    const std::string& phase = value["phase"].get_ref<const std::string&>();
    if (phase == "moving") {
        journal.phase = ProductUninstallJournalPhase::moving;
    } else if (phase == "committed") {
        journal.phase = ProductUninstallJournalPhase::committed;
    } else {
        fail(Code::invalidJournal);
    }
    for (const nlohmann::json& entry : value["entries"]) {
        const std::optional<std::int64_t> slot = hasExactly(entry, {"relative_path", "slot"})
                                                     ? JSONInteger::signed64(entry["slot"])
                                                     : std::nullopt;
        if (!slot || !entry["relative_path"].is_string()) {
            fail(Code::invalidJournal);
        }
        journal.entries.push_back(
            {QString::fromStdString(entry["relative_path"].get<std::string>()), *slot});
    }
    return journal;
}

nlohmann::json ProductUninstallResult::toJSON() const {
    nlohmann::json value = {
        {"schema", JSONForm::text(schema)},
        {"product_id", JSONForm::text(productId)},
        {"removed_paths", JSONForm::textList(removedPaths)},
        {"absent_paths", JSONForm::textList(absentPaths)},
        {"cleanup_pending", cleanupPending},
    };
    if (quarantinePath) {
        value["quarantine_path"] = JSONForm::text(*quarantinePath);
    }
    return value;
}

nlohmann::json ProductUninstallRecoveryResult::toJSON() const {
    return {
        {"schema", JSONForm::text(schema)},
        {"product_id", JSONForm::text(productId)},
        {"restored_paths", JSONForm::textList(restoredPaths)},
        {"purged_committed_sessions", purgedCommittedSessions},
    };
}

} // namespace varnel
