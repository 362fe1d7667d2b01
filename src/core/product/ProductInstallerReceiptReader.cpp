/*
 * Reads a product's installer receipts by querying pkgutil once per component package, in the
 * fixed order of the package table, with the home directory as the volume. An exit status of 1
 * means the package has no receipt and is skipped, while any other non-zero status fails the whole
 * read. Each output is parsed as a property list and checked field by field before it enters the
 * map. The public read only hands copies of the home directory and the shared runner to a free
 * coroutine that does the work.
 */
#include "product/ProductInstallerReceiptReader.h"

#include "common/PropertyList.h"
#include "product/LocalProductInstallationStatus.h"
#include "product/ProductUninstallPlanner.h"

#include <QDir>

#include <array>
#include <chrono>
#include <optional>

namespace varnel {

namespace {

using Code = ProductInstallerReceiptErrorCode;
using Receipts = std::map<QString, ProductInstallerReceipt>;

// Pairs a component kind with the suffix of its package identifier.
struct PackageRow {
    QStringView kind;
    QStringView suffix;
};

// Walked in component order.
constexpr std::array<PackageRow, 4> packages{{
    {ProductComponentKind::vst3, u"vst3"},
    {ProductComponentKind::audioUnit, u"au"},
    {ProductComponentKind::standalone, u"standalone"},
    {ProductComponentKind::thirdPartyNotices, u"notices"},
}};

// pkgutil's exit status for a package without a receipt on the volume.
constexpr std::int32_t noReceipt = 1;

// Every validation failure throws the same code, without naming the field that failed.
[[noreturn]] void invalidReceipt() {
    throw ProductInstallerReceiptError(Code::invalidReceipt);
}

const QString& requireText(const PropertyListDictionary& receipt, const char* key) {
    const PropertyListValue* value = dictionaryValue(receipt, QString::fromLatin1(key));
    if (!value || !value->string()) {
        invalidReceipt();
    }
    return *value->string();
}

// The same folder once "." and ".." are resolved, repeated and trailing "/" dropped. Only an
// absolute path can name the home directory: a relative one would depend on the working folder.
std::optional<QString> standardVolume(const QString& path) {
    // For example, "relative/home" is rejected, and "/Users/a/./" becomes "/Users/a".
    if (!path.startsWith(u'/')) {
        return std::nullopt;
    }
    return QDir::cleanPath(path);
}

ProductInstallerReceipt validate(const QString& output, const QString& packageId,
                                 const QString& homeDirectory) {
    // The size is checked in UTF-8 bytes before parsing, so oversized output never reaches the
    // parser.
    const QByteArray bytes = output.toUtf8();
    if (bytes.size() > ProductInstallerReceiptReader::maximumReceiptSize) {
        invalidReceipt();
    }
    PropertyListValue document;
    try {
        document = parsePropertyList(bytes);
    } catch (const PropertyListError&) {
        invalidReceipt();
    }
    const PropertyListDictionary* receipt = document.dictionary();
    if (!receipt) {
        invalidReceipt();
    }
    // All five fields must be present with the right type before any of them is compared.
    const QString& identifier = requireText(*receipt, "pkgid");
    const QString& version = requireText(*receipt, "pkg-version");
    const PropertyListValue* time = dictionaryValue(*receipt, QStringLiteral("install-time"));
    if (!time || !time->integer()) {
        invalidReceipt();
    }
    const QString& volume = requireText(*receipt, "volume");
    const QString& location = requireText(*receipt, "install-location");

    if (identifier != packageId) {
        invalidReceipt();
    }
    const auto standardised = standardVolume(volume);
    // Both sides are cleaned, so a volume of "/Users/a/" matches a home directory of "/Users/a".
    if (!standardised || *standardised != QDir::cleanPath(homeDirectory)) {
        invalidReceipt();
    }
    // Only an empty location or "/" is accepted.
    if (!location.isEmpty() && location != u"/") {
        invalidReceipt();
    }
    if (!LocalProductInstallationStatus::isValidVersion(version)) {
        invalidReceipt();
    }
    using namespace std::chrono;
    // The install time is taken as whole seconds on the system clock; zero, negative and future
    // times fail.
    const std::int64_t installTime = *time->integer();
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    if (installTime <= 0 || installTime > now) {
        invalidReceipt();
    }
    return {version, sys_seconds(seconds(installTime))};
}

QString packageIdOf(const QString& productId, const PackageRow& row) {
    // For a product identifier P and the au row this gives "P.installer.au".
    return productId + QStringLiteral(".installer.") + row.suffix.toString();
}

QStringList queryArguments(const QString& homeDirectory, const QString& packageId) {
    return {QStringLiteral("--volume"), homeDirectory, QStringLiteral("--pkg-info-plist"),
            packageId};
}

// A named coroutine taking copies, so that the reader may go away while the read runs. Texts
// are built outside it: g++ 12 cannot compile QStringLiteral inside a coroutine.
QCoro::Task<Receipts> readReceipts(QString homeDirectory,
                                   std::shared_ptr<const CommandRunning> runner, QString productId,
                                   std::stop_token stopToken) {
    // Checked before any query, so an unsupported product runs no command.
    if (productId != ProductUninstallPlanner::supportedProductId) {
        throw ProductInstallerReceiptError(Code::unsupportedProduct);
    }
    Receipts receipts;
    for (const PackageRow& row : packages) {
        // A stop is checked only between queries; a request that arrives after the last query
        // still returns the receipts.
        if (stopToken.stop_requested()) {
            throw OperationCancelled();
        }
        const QString packageId = packageIdOf(productId, row);
        const CommandResult result =
            co_await runner->run(ProductInstallerReceiptReader::pkgutilPath.toString(),
                                 queryArguments(homeDirectory, packageId));
        // A kind without a receipt is simply left out of the map.
        if (result.status == noReceipt) {
            continue;
        }
        if (result.status != 0) {
            throw ProductInstallerReceiptError(Code::queryFailed);
        }
        // If validate throws, the receipts gathered so far are dropped with the failed read.
        receipts.emplace(row.kind.toString(),
                         validate(result.standardOutput, packageId, homeDirectory));
    }
    co_return receipts;
}

} // namespace

QCoro::Task<Receipts> ProductInstallerReceiptReader::read(QString productId,
                                                          std::stop_token stopToken) const {
    // The shared runner is copied into the coroutine, which keeps it alive until the read ends.
    return readReceipts(homeDirectory_, runner_, std::move(productId), std::move(stopToken));
}

} // namespace varnel
