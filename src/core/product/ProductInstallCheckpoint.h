#pragma once

#include "common/Date.h"
#include "common/Errors.h"
#include "product/LocalProductInstallationStatus.h"
#include "product/ProductInstallerReceipt.h"

#include <QString>
#include <QStringView>
#include <QUuid>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <optional>

namespace varnel {

enum class ProductInstallCheckpointErrorCode { invalidCheckpoint, unsafePath, io };
using ProductInstallCheckpointError = ComponentError<ProductInstallCheckpointErrorCode>;

// What confirming a pending install needs, recorded just before the Installer is opened, so that
// a run survives the manager quitting, crashing or the Mac restarting: the version the Installer
// is expected to install, the local status and the installer receipts seen before, and when the
// Installer was opened.
struct ProductInstallCheckpoint {
    static constexpr char schemaTag[] = "varnel-manager-pending-install/v1";
    // Component kind to its receipt.
    using Receipts = std::map<QString, ProductInstallerReceipt>;

    // A new random id and the schema tag.
    ProductInstallCheckpoint(QString version, LocalProductInstallationStatus beforeInstallation,
                             std::optional<Receipts> beforeReceipts, Date openedAt);

    QUuid id;
    QString schema = QString::fromLatin1(schemaTag);
    QString version;
    LocalProductInstallationStatus beforeInstallation;
    std::optional<Receipts> beforeReceipts; // absent when the receipts could not be read
    Date openedAt;

    // Throws ProductInstallCheckpointError::invalidCheckpoint unless every rule holds for
    // `productId`: the managed product, both schema tags, a valid expected version, a positive
    // opening time, a status whose lists name only known kinds consistently, and receipts of
    // known kinds with valid versions and positive times. The state and its relation to the
    // lists are not judged, nor whether a time lies in the future.
    void validate(QStringView productId) const;

    // The time since the Installer was opened, to the microsecond the checkpoint keeps (`now`
    // is floored to it like every clock time), so that the clock's nanoseconds never make a
    // stored checkpoint older than the one that was written. Clamped for an opening time far
    // off (Date::since), which then never reads as recent.
    std::chrono::microseconds ageAt(Date now) const;

    // Keys "id" (upper-case UUID text), "schema", "version", "beforeInstallation" (the status's
    // own form), "beforeReceipts" (kind to receipt; left out when absent, null reads as absent)
    // and "openedAt" (seconds since 2001-01-01 00:00 UTC). Reading requires all but
    // "beforeReceipts", ignores unknown keys and throws JSONFormError.
    nlohmann::json toJSON() const;
    static ProductInstallCheckpoint fromJSON(const nlohmann::json& value);

    // Member by member; dates are kept to the microsecond, so a checkpoint read back equals the
    // one written.
    friend bool operator==(const ProductInstallCheckpoint&,
                           const ProductInstallCheckpoint&) = default;
};

} // namespace varnel
