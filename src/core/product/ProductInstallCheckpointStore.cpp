#include "product/ProductInstallCheckpointStore.h"

#include "common/JSONForm.h"
#include "product/ProductUninstallPlanner.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace varnel {

namespace {

using Code = ProductInstallCheckpointErrorCode;

[[noreturn]] void fail(Code code) {
    throw ProductInstallCheckpointError(code);
}

// A state-file error is a content fault of this store's file, or its unsafePath or io.
constexpr StateFileStep<ProductInstallCheckpointError> stateFileStep{Code::invalidCheckpoint};

void requireManagedProduct(QStringView productId) {
    if (productId != ProductUninstallPlanner::supportedProductId) {
        fail(Code::invalidCheckpoint);
    }
}

// The entry under the name, not following a link; any failure but "no such entry" is io.
std::optional<struct stat> entryAt(int folder, const QByteArray& name) {
    try {
        return files::entryStatus(folder, name);
    } catch (const std::system_error&) {
        fail(Code::io);
    }
}

} // namespace

QStringList ProductInstallCheckpointStore::folders() {
    return {QStringLiteral("Library"), QStringLiteral("Application Support"),
            QStringLiteral("Varnel Audio"), QStringLiteral("Manager"),
            QStringLiteral("InstallerOperations")};
}

StateFile ProductInstallCheckpointStore::stateFile(const QString& productId) const {
    return StateFile(homeDirectory_, folders(), productId + QStringLiteral(".json"), fileCap);
}

files::FlockGuard ProductInstallCheckpointStore::lockDirectory(int folder) {
    try {
        UniqueFd file = files::openAt(folder, lockFileName, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
        // Exactly one link: a lock on a file without its name would exclude nobody.
        const struct stat status = files::fileStatus(file.get());
        if (!StateFile::isOwnFile(status) || status.st_nlink != 1) {
            fail(Code::unsafePath);
        }
        return files::FlockGuard(std::move(file));
    } catch (const std::system_error&) {
        fail(Code::unsafePath);
    }
}

std::optional<ProductInstallCheckpoint>
ProductInstallCheckpointStore::read(const QString& productId) const {
    requireManagedProduct(productId);
    const std::optional<QByteArray> bytes =
        stateFileStep([&] { return stateFile(productId).read(); });
    if (!bytes) {
        return std::nullopt;
    }
    ProductInstallCheckpoint checkpoint =
        ProductInstallCheckpoint::fromJSON(JSONForm::parse(*bytes));
    checkpoint.validate(productId);
    return checkpoint;
}

void ProductInstallCheckpointStore::write(const ProductInstallCheckpoint& checkpoint) const {
    const QString& productId = checkpoint.beforeInstallation.productId;
    requireManagedProduct(productId);
    checkpoint.validate(productId);
    const std::string bytes = checkpoint.toJSON().dump();
    if (qsizetype(bytes.size()) > fileCap) {
        fail(Code::io);
    }
    const StateFile file = stateFile(productId);
    const UniqueFd folder =
        *stateFileStep([&] { return file.openDirectory(files::MissingFolders::create); });
    const files::FlockGuard lock = lockDirectory(folder.get());
    if (entryAt(folder.get(), file.fileName())) {
        fail(Code::io);
    }
    // A writer killed between creating its temporary file and renaming it left the file behind;
    // the lock is held, so no other writer's is among them.
    files::removeLeftoverTemporaries(folder.get(), QByteArrayView(temporaryPrefix));
    stateFileStep([&] { file.replace(folder.get(), bytes, QByteArrayView(temporaryPrefix)); });
}

void ProductInstallCheckpointStore::remove(const QString& productId,
                                           const std::optional<QUuid>& matching) const {
    requireManagedProduct(productId);
    const StateFile file = stateFile(productId);
    const std::optional<UniqueFd> folder =
        stateFileStep([&] { return file.openDirectory(files::MissingFolders::absent); });
    if (!folder) {
        return;
    }
    const files::FlockGuard lock = lockDirectory(folder->get());
    const std::optional<struct stat> entry = entryAt(folder->get(), file.fileName());
    if (!entry) {
        return;
    }
    // A link of the user passes: without an id it is removed itself, never its target.
    if (entry->st_uid != ::getuid() || S_ISDIR(entry->st_mode)) {
        fail(Code::unsafePath);
    }
    if (matching) {
        const std::optional<ProductInstallCheckpoint> current = read(productId);
        if (!current || current->id != *matching) {
            fail(Code::invalidCheckpoint);
        }
    }
    if (::unlinkat(folder->get(), file.fileName().constData(), 0) != 0) {
        fail(Code::io);
    }
    ::fsync(folder->get());
}

} // namespace varnel
