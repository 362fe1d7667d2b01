#pragma once

#include "common/Errors.h"
#include "product/ProductUninstallPlanner.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace varnel {

enum class ProductUninstallJournalPhase { moving, committed };

// One moved path: the managed path and the number of the slot folder it went to.
struct ProductUninstallJournalEntry {
    QString relativePath;
    std::int64_t slot = 0;

    friend bool operator==(const ProductUninstallJournalEntry&,
                           const ProductUninstallJournalEntry&) = default;
};

// The record of one removal session, stored as "journal.json" in its session folder.
struct ProductUninstallJournal {
    static constexpr char schemaTag[] = "varnel-product-uninstall-journal/v1";

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    ProductUninstallJournalPhase phase = ProductUninstallJournalPhase::moving;
    std::vector<ProductUninstallJournalEntry> entries;

    // Compact UTF-8 JSON with the keys of every object sorted and every "/" written as "\/".
    QByteArray encoded() const;
    // Any strict JSON of the journal's shape: exactly its keys, of their types, a known phase and
    // integer slots. Throws ProductUninstallExecutionError::invalidJournal otherwise; the schema,
    // the paths and the slots are judged by the reader.
    static ProductUninstallJournal decoded(QByteArrayView document);

    friend bool operator==(const ProductUninstallJournal&,
                           const ProductUninstallJournal&) = default;
};

// The outcome of a removal.
struct ProductUninstallResult {
    static constexpr char schemaTag[] = "varnel-product-uninstall-result/v1";

    ProductUninstallResult(QString productId, QStringList removedPaths, QStringList absentPaths,
                           bool cleanupPending, std::optional<QString> quarantinePath)
        : productId(std::move(productId)), removedPaths(std::move(removedPaths)),
          absentPaths(std::move(absentPaths)), cleanupPending(cleanupPending),
          quarantinePath(std::move(quarantinePath)) {}

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    QStringList removedPaths; // in move order
    QStringList absentPaths;  // absent in the first plan, in plan order
    bool cleanupPending = false;
    // The committed session folder that could not be deleted; only with cleanupPending.
    std::optional<QString> quarantinePath;

    // Keys "schema", "product_id", "removed_paths", "absent_paths", "cleanup_pending" and, when
    // set, "quarantine_path".
    nlohmann::json toJSON() const;

    friend bool operator==(const ProductUninstallResult&, const ProductUninstallResult&) = default;
};

// The outcome of a recovery.
struct ProductUninstallRecoveryResult {
    static constexpr char schemaTag[] = "varnel-product-uninstall-recovery/v1";

    ProductUninstallRecoveryResult(QString productId, QStringList restoredPaths,
                                   std::int64_t purgedCommittedSessions)
        : productId(std::move(productId)), restoredPaths(std::move(restoredPaths)),
          purgedCommittedSessions(purgedCommittedSessions) {}

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    QStringList restoredPaths; // in the order they were put back
    std::int64_t purgedCommittedSessions = 0;

    // Keys "schema", "product_id", "restored_paths", "purged_committed_sessions".
    nlohmann::json toJSON() const;

    friend bool operator==(const ProductUninstallRecoveryResult&,
                           const ProductUninstallRecoveryResult&) = default;
};

enum class ProductUninstallExecutionErrorCode {
    unsafeSource,     // payload: the relative path that was about to be moved
    fileSystem,       // payload: the errno
    rollbackFailed,   // payload: the relative path that could not be moved back
    recoveryConflict, // payload: the relative path whose state contradicts the journal
    unsafeQuarantine, // no payload
    invalidJournal,   // no payload
};
using ProductUninstallExecutionError =
    ComponentError<ProductUninstallExecutionErrorCode,
                   std::variant<std::monostate, QString, std::int32_t>>;

// Removes what is installed of the product without deleting anything in place: each present
// managed folder is moved by one rename into a numbered slot of a fresh session folder under
// "Library/Caches/Varnel Software Manager/Removal", under a journal that says whether the
// session is still moving or committed; only a committed session is deleted. A failed step
// moves everything back; a session that a dead process left behind is resolved by the next
// recovery from its journal.
//
// Every move and every restore goes from a held folder descriptor and never replaces anything at
// its target (files::moveWithoutReplacing), so no symbolic link is followed. A removal or a
// recovery holds an exclusive lock on the Removal folder from start to end, so two processes
// never work on one session. A committed session that cannot be deleted yet stays for a later
// recovery to delete; no removal waits for it. Both operations block and run to their end;
// besides ProductUninstallExecutionError they pass on the planner's ProductUninstallPlanError
// and, unchanged, std::system_error from listing a folder, reading the journal and deleting a
// session that recovery put back.
class ProductUninstaller {
public:
    // Makes a plan of the product's managed paths. Tests put their changes to the tree here,
    // between a plan and the moves that follow it.
    using PlanSource = std::function<ProductUninstallPlan(const QString& productId)>;

    explicit ProductUninstaller(QString homeDirectory);
    ProductUninstaller(QString homeDirectory, PlanSource planSource);

    ProductUninstallResult remove(const QString& productId) const;
    ProductUninstallRecoveryResult recoverInterruptedSessions(const QString& productId) const;

private:
    QString homeDirectory_;
    PlanSource planSource_;
};

} // namespace varnel
