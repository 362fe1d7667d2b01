/*
 * Builds a dry-run report of which managed paths exist under the home directory, and serializes it
 * as JSON. makePlan checks the product identifier first, then the home directory, then inspects
 * each manifest row. Inspection walks each path from the top with lstat: it stops with absent at
 * the first missing level and throws when a level is not a real directory. The JSON read and write
 * spell states as "present" and "absent" in both directions.
 */
#include "product/ProductUninstallPlanner.h"

#include "common/FileOperations.h"
#include "common/JSONForm.h"

#include <QStringTokenizer>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace varnel {

namespace {

using Code = ProductUninstallPlanErrorCode;

// The entry's file type without following a link; nothing when it does not exist.
std::optional<mode_t> fileTypeAt(const QString& path) {
    // lstat reports a link as S_IFLNK rather than following it; any failure other than ENOENT
    // becomes fileSystem with the errno as payload.
    struct stat status {};
    if (::lstat(files::encodedName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw ProductUninstallPlanError(Code::fileSystem, std::int32_t{errno});
    }
    // Masking with S_IFMT drops the permission bits, so callers can compare the result directly
    // with S_IFDIR.
    return status.st_mode & S_IFMT;
}

} // namespace

// Every value other than present is written as "absent".
QString toString(ManagedProductPathState state) {
    return state == ManagedProductPathState::present ? QStringLiteral("present")
                                                     : QStringLiteral("absent");
}

// The match is exact and case-sensitive, so "Present" gives nothing.
std::optional<ManagedProductPathState> managedProductPathStateFromString(QStringView text) {
    if (text == u"present") {
        return ManagedProductPathState::present;
    }
    if (text == u"absent") {
        return ManagedProductPathState::absent;
    }
    return std::nullopt;
}

nlohmann::json ProductUninstallPlan::toJSON() const {
    nlohmann::json paths = nlohmann::json::array();
    for (const ManagedProductPath& path : managedPaths) {
        paths.push_back({{"kind", JSONForm::text(path.kind)},
                         {"relative_path", JSONForm::text(path.relativePath)},
                         {"state", JSONForm::text(toString(path.state))}});
    }
    // dry_run is written as a JSON boolean, not as text.
    return {{"schema", JSONForm::text(schema)},
            {"product_id", JSONForm::text(productId)},
            {"dry_run", dryRun},
            {"managed_paths", std::move(paths)}};
}

// Members are read in this order: managed_paths, then each entry, then product_id, schema and
// dry_run, so the first missing or mistyped one is the error thrown.
ProductUninstallPlan ProductUninstallPlan::fromJSON(const nlohmann::json& value) {
    const nlohmann::json& paths = JSONForm::readMember(value, "managed_paths");
    if (!paths.is_array()) {
        throw JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("managed_paths"));
    }
    std::vector<ManagedProductPath> entries;
    for (const nlohmann::json& entry : paths) {
        entries.push_back(
            {JSONForm::readText(entry, "kind"), JSONForm::readText(entry, "relative_path"),
             JSONForm::readEnumeration(entry, "state", managedProductPathStateFromString)});
    }
    ProductUninstallPlan plan(JSONForm::readText(value, "product_id"), std::move(entries));
    // The constructor's default schema and dry-run flag are overwritten here, so whatever the
    // document stored is kept.
    plan.schema = JSONForm::readText(value, "schema");
    plan.dryRun = JSONForm::readBoolean(value, "dry_run");
    return plan;
}

ProductUninstallPlan ProductUninstallPlanner::makePlan(QStringView productId) const {
    // The product is checked before any file system call, so a wrong product never touches the
    // disk.
    if (productId != supportedProductId) {
        throw ProductUninstallPlanError(Code::unsupportedProduct);
    }
    validateHome();
    std::vector<ManagedProductPath> entries;
    // There is one entry per manifest row, in table order.
    entries.reserve(manifest.size());
    for (const ManagedPathRow& row : manifest) {
        entries.push_back(
            {row.kind.toString(), row.relativePath.toString(), inspect(row.relativePath)});
    }
    return ProductUninstallPlan(productId.toString(), std::move(entries));
}

void ProductUninstallPlanner::validateHome() const {
    // A home directory that is a link is refused whatever it points to.
    const auto type = fileTypeAt(homeDirectory_);
    // A missing home directory and a link are refused alike, because S_IFLNK is not S_IFDIR.
    if (!type || *type != S_IFDIR) {
        throw ProductUninstallPlanError(Code::unsafeHome);
    }
}

ManagedProductPathState ProductUninstallPlanner::inspect(QStringView relativePath) const {
    QList<QStringView> pieces;
    // Empty pieces are skipped, so "a//b/" yields "a" and "b".
    for (QStringView piece : relativePath.tokenize(u'/', Qt::SkipEmptyParts)) {
        pieces.push_back(piece);
    }
    const auto unsafeTarget = [&] {
        return ProductUninstallPlanError(Code::unsafeTarget, relativePath.toString());
    };
    // An empty path or one made only of slashes would name the home directory itself.
    if (pieces.isEmpty()) {
        throw unsafeTarget();
    }
    for (QStringView piece : pieces) {
        // Refusing "." and ".." keeps every inspected path below the home directory.
        if (piece == u"." || piece == u"..") {
            throw unsafeTarget();
        }
    }

    // lstat follows no link, so each level is judged as it stands, from the top down.
    QString path = homeDirectory_;
    QString relative;
    // This loop covers only the ancestors, and relative collects the error payload. For example,
    // if "Library/Audio" is a file, the error carries "Library/Audio".
    for (qsizetype index = 0; index + 1 < pieces.size(); ++index) {
        path += u'/';
        path += pieces[index];
        if (index > 0) {
            relative += u'/';
        }
        relative += pieces[index];
        const auto type = fileTypeAt(path);
        // If an ancestor is missing the target cannot exist, so nothing deeper is looked at.
        if (!type) {
            return ManagedProductPathState::absent;
        }
        if (*type != S_IFDIR) {
            throw ProductUninstallPlanError(Code::unsafeAncestor, relative);
        }
    }
    path += u'/';
    path += pieces.back();
    const auto type = fileTypeAt(path);
    if (!type) {
        return ManagedProductPathState::absent;
    }
    // The target itself must be a real directory; a file or a link there throws unsafeTarget.
    if (*type != S_IFDIR) {
        throw unsafeTarget();
    }
    return ManagedProductPathState::present;
}

} // namespace varnel
