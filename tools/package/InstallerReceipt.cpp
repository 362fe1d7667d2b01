#include "package/InstallerReceipt.h"

#include "common/FileOperations.h"
#include "common/PropertyList.h"
#include "package/PackageToolError.h"
#include "package/PropertyListWriter.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace varnel::tools {

namespace {

QByteArray fileName(const QString& identifier) {
    return files::encodedName(identifier + QStringLiteral(".plist"));
}

[[noreturn]] void damaged(const QString& identifier) {
    throw PackageToolError(QStringLiteral("The receipt for '%1' is damaged.").arg(identifier));
}

} // namespace

bool isReceiptIdentifier(const QString& identifier) {
    return !identifier.isEmpty() && identifier.size() <= 200 &&
           !identifier.startsWith(QLatin1Char('.')) &&
           std::all_of(identifier.begin(), identifier.end(), [](QChar c) {
               return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                      (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'_';
           });
}

void writeReceipt(int volume, const InstallerReceipt& receipt) {
    if (!isReceiptIdentifier(receipt.identifier)) {
        throw PackageToolError(QStringLiteral("invalid package identifier"));
    }
    const QByteArray bytes = writePropertyList(PropertyListDictionary{
        {QStringLiteral("pkgid"), receipt.identifier},
        {QStringLiteral("pkg-version"), receipt.version},
        {QStringLiteral("install-time"), receipt.installTime},
        {QStringLiteral("volume"), receipt.volume},
        {QStringLiteral("install-location"), receipt.installLocation},
    });
    const UniqueFd folder =
        *files::openDirectoryChain(volume, receiptFolder, files::MissingFolders::create);
    const QByteArray temporary = files::encodedName(
        QStringLiteral(".receipt-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const UniqueFd file = files::openAt(folder.get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    files::ScopedRemoval removal(folder.get(), temporary);
    files::writeAll(file.get(), bytes.constData(), std::size_t(bytes.size()));
    files::changeMode(file.get(), 0644);
    files::syncFile(file.get());
    files::renameAt(folder.get(), temporary, folder.get(), fileName(receipt.identifier));
    removal.release();
    files::syncFile(folder.get());
}

std::optional<QByteArray> readReceipt(const QString& volume, const QString& identifier) {
    if (!isReceiptIdentifier(identifier)) {
        return std::nullopt;
    }
    const UniqueFd root = files::openDirectory(volume);
    std::optional<UniqueFd> folder;
    try {
        folder =
            files::openDirectoryChain(root.get(), receiptFolder, files::MissingFolders::absent);
    } catch (const std::system_error&) {
        damaged(identifier);
    }
    if (!folder) {
        return std::nullopt;
    }
    const QByteArray name = fileName(identifier);
    const std::optional<struct stat> entry = files::entryStatus(folder->get(), name);
    if (!entry) {
        return std::nullopt;
    }
    if (!S_ISREG(entry->st_mode) || entry->st_size > maximumReceiptSize) {
        damaged(identifier);
    }
    const UniqueFd file = files::openAt(folder->get(), name, O_RDONLY | O_NONBLOCK);
    const std::optional<QByteArray> bytes = files::readAtMost(file.get(), maximumReceiptSize);
    if (!bytes) {
        damaged(identifier);
    }
    try {
        const PropertyListValue root = parsePropertyList(*bytes);
        const PropertyListDictionary* receipt = root.dictionary();
        const PropertyListValue* pkgid =
            receipt ? dictionaryValue(*receipt, QStringLiteral("pkgid")) : nullptr;
        if (pkgid == nullptr || pkgid->string() == nullptr || *pkgid->string() != identifier) {
            damaged(identifier);
        }
        return writePropertyList(root);
    } catch (const PropertyListError&) {
        damaged(identifier);
    }
}

} // namespace varnel::tools
