/*
 * Checks, writes and reads the record of a pending install. The constructor gives each new
 * checkpoint a random id and the current schema tag. validate tests its rules in turn and throws
 * the same invalidCheckpoint code for whichever fails first, so the error never says which rule
 * broke. toJSON and fromJSON form a round trip. fromJSON checks only the id's form and the member
 * types and never calls validate, so ProductInstallCheckpointStore::read validates every
 * checkpoint right after parsing it.
 */
#include "product/ProductInstallCheckpoint.h"

#include "common/JSONForm.h"
#include "common/UUIDText.h"
#include "product/ProductFormatSelectionStore.h"
#include "product/ProductUninstallPlanner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace varnel {

namespace {

// Component lists may name the formats and the third-party notices, and no other kind.
bool isAllowedKind(QStringView kind) {
    return ProductFormatSelectionStore::isFormat(kind) ||
           kind == ProductComponentKind::thirdPartyNotices;
}

// After 1970-01-01 00:00 UTC, the date's default.
bool isPositive(const Date& date) {
    // A time equal to the default Date is not positive, so an unset opening time fails.
    return date > Date();
}

bool hasDuplicates(const QStringList& kinds) {
    // The set drops repeats: a list of the same kind twice gives a set of one entry, and 1 differs
    // from 2.
    return qsizetype(std::set<QString>(kinds.begin(), kinds.end()).size()) != kinds.size();
}

// Every rule maps to the one code, so a caller can only tell that the checkpoint is invalid.
void require(bool rule) {
    if (!rule) {
        throw ProductInstallCheckpointError(ProductInstallCheckpointErrorCode::invalidCheckpoint);
    }
}

} // namespace

ProductInstallCheckpoint::ProductInstallCheckpoint(
    QString version, LocalProductInstallationStatus beforeInstallation,
    std::optional<Receipts> beforeReceipts, Date openedAt)
    : id(QUuid::createUuid()), version(std::move(version)),
      beforeInstallation(std::move(beforeInstallation)), beforeReceipts(std::move(beforeReceipts)),
      openedAt(openedAt) {}

// The rules run in the order written and the first one broken throws; all of them read only the
// checkpoint and the shown stores' static tests.
void ProductInstallCheckpoint::validate(QStringView productId) const {
    const LocalProductInstallationStatus& status = beforeInstallation;
    const QStringList& present = status.presentComponents;
    const QStringList& missing = status.missingComponents;
    const auto isPresentFormat = [&](const QString& kind) {
        return ProductFormatSelectionStore::isFormat(kind) && present.contains(kind);
    };
    // An alias of the static version test, so the rules below read as short calls.
    const auto isValidVersion = LocalProductInstallationStatus::isValidVersion;

    require(productId == ProductUninstallPlanner::supportedProductId);
    require(schema == QLatin1String(schemaTag));
    require(status.schema == QLatin1String(LocalProductInstallationStatus::schemaTag));
    require(status.productId == productId);
    require(isValidVersion(version));
    require(isPositive(openedAt));
    require(std::all_of(present.begin(), present.end(), isAllowedKind) &&
            std::all_of(missing.begin(), missing.end(), isAllowedKind));
    require(!hasDuplicates(present) && !hasDuplicates(missing));
    // An invalid component must be a format that is also listed as present; the notices can never
    // be invalid.
    require(std::all_of(status.invalidComponents.begin(), status.invalidComponents.end(),
                        isPresentFormat));
    // No kind may be listed as both present and missing.
    require(std::none_of(present.begin(), present.end(),
                         [&](const QString& kind) { return missing.contains(kind); }));
    // A version is kept only for a present format, and it must itself be valid.
    for (const auto& [kind, componentVersion] : status.componentVersions) {
        require(isPresentFormat(kind) && isValidVersion(componentVersion));
    }
    require(!status.installedVersion || isValidVersion(*status.installedVersion));
    // Repeated expected formats pass; only an empty list or a kind that is no format fails.
    require(!status.expectedFormats ||
            (!status.expectedFormats->isEmpty() &&
             std::all_of(status.expectedFormats->begin(), status.expectedFormats->end(),
                         ProductFormatSelectionStore::isFormat)));
    // Absent receipts become an empty map, so a checkpoint without receipts passes this loop.
    for (const auto& [kind, receipt] : beforeReceipts.value_or(Receipts())) {
        require(isAllowedKind(kind) && isValidVersion(receipt.version) &&
                isPositive(receipt.installedAt));
    }
}

std::chrono::microseconds ProductInstallCheckpoint::ageAt(Date now) const {
    return now.since(openedAt);
}

nlohmann::json ProductInstallCheckpoint::toJSON() const {
    nlohmann::json result = {
        {"id", JSONForm::text(id.toString(QUuid::WithoutBraces).toUpper())},
        {"schema", JSONForm::text(schema)},
        {"version", JSONForm::text(version)},
        {"beforeInstallation", beforeInstallation.toJSON()},
        {"openedAt", JSONForm::date(openedAt)},
    };
    // Absent receipts leave the key out rather than writing null, so absent and empty stay
    // distinct.
    if (beforeReceipts) {
        nlohmann::json receipts = nlohmann::json::object();
        for (const auto& [kind, receipt] : *beforeReceipts) {
            // Each key is the kind's text in UTF-8.
            receipts[kind.toStdString()] = receipt.toJSON();
        }
        result["beforeReceipts"] = std::move(receipts);
    }
    return result;
}

// The id is checked first, so a bad id throws before any other member is read.
ProductInstallCheckpoint ProductInstallCheckpoint::fromJSON(const nlohmann::json& value) {
    const QString id = JSONForm::readText(value, "id");
    if (!UUIDText::isValid(id)) {
        throw JSONFormError(JSONFormErrorCode::dataCorrupted, QStringLiteral("id"));
    }
    std::optional<Receipts> receipts;
    if (const nlohmann::json* member = JSONForm::readOptionalMember(value, "beforeReceipts")) {
        if (!member->is_object()) {
            throw JSONFormError(JSONFormErrorCode::typeMismatch, QStringLiteral("beforeReceipts"));
        }
        // An empty object still makes the receipts present, just empty; only a missing key gives
        // none.
        receipts.emplace();
        for (const auto& [kind, receipt] : member->items()) {
            receipts->emplace(QString::fromStdString(kind),
                              ProductInstallerReceipt::fromJSON(receipt));
        }
    }
    // The constructor makes a fresh random id, which the stored one replaces right after.
    ProductInstallCheckpoint checkpoint(
        JSONForm::readText(value, "version"),
        LocalProductInstallationStatus::fromJSON(JSONForm::readMember(value, "beforeInstallation")),
        std::move(receipts), JSONForm::readDate(value, "openedAt"));
    checkpoint.id = QUuid::fromString(id);
    // The schema is taken as written; a foreign tag passes here and fails only in validate.
    checkpoint.schema = JSONForm::readText(value, "schema");
    return checkpoint;
}

} // namespace varnel
