#pragma once

#include "common/FileOperations.h"
#include "common/StateFile.h"
#include "product/ProductInstallCheckpoint.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace varnel {

// Keeps at most one pending-install checkpoint per product, in
// "Library/Application Support/Varnel Audio/Manager/InstallerOperations/<product>.json", beside
// the lock file ".lock" that serialises writing and removing across threads and processes. A
// checkpoint is never overwritten: a write fails while one exists. Whoever does not get the lock
// at once fails rather than wait. Reads take no lock: the rename puts a whole file in place. A
// value made per call; every operation is synchronous and blocking.
class ProductInstallCheckpointStore {
public:
    static constexpr qsizetype fileCap = 16384;
    static constexpr char temporaryPrefix[] = ".operation-";
    static constexpr char lockFileName[] = ".lock";

    explicit ProductInstallCheckpointStore(QString homeDirectory)
        : homeDirectory_(std::move(homeDirectory)) {}

    static QStringList folders();

    // The validated checkpoint, or nothing when there is none. Throws
    // ProductInstallCheckpointError, StrictJSONError or JSONFormError.
    std::optional<ProductInstallCheckpoint> read(const QString& productId) const;

    // Creates the checkpoint file of the checkpoint's product; io when one exists. Throws
    // ProductInstallCheckpointError.
    void write(const ProductInstallCheckpoint& checkpoint) const;

    // Deletes the product's checkpoint; with `matching`, only the checkpoint of that id (another
    // id, or none, is invalidCheckpoint and deletes nothing). No checkpoint, or no folder, counts
    // as done. Throws ProductInstallCheckpointError, and with `matching` whatever read throws.
    void remove(const QString& productId, const std::optional<QUuid>& matching) const;

private:
    StateFile stateFile(const QString& productId) const;
    // The exclusive lock on the folder's ".lock", taken without waiting; unsafePath when the lock
    // file is not a plain file of the user or the lock is held elsewhere.
    static files::FlockGuard lockDirectory(int folder);

    QString homeDirectory_;
};

} // namespace varnel
