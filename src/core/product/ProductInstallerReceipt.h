#pragma once

#include "common/Date.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace varnel {

// One component package's installer receipt: evidence that the Installer really installed it.
struct ProductInstallerReceipt {
    QString version; // a valid version when it comes from the receipt reader
    Date installedAt;

    // {"version": text, "installedAt": seconds since 2001-01-01 00:00 UTC}; both required when
    // read (JSONFormError).
    nlohmann::json toJSON() const;
    static ProductInstallerReceipt fromJSON(const nlohmann::json& value);

    friend bool operator==(const ProductInstallerReceipt&,
                           const ProductInstallerReceipt&) = default;
};

} // namespace varnel
