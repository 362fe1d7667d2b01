#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <chrono>

namespace varnel {

// One component package's installer receipt: evidence that the Installer really installed it.
struct ProductInstallerReceipt {
    QString version; // a valid version when it comes from the receipt reader
    std::chrono::system_clock::time_point installedAt;

    // {"version": text, "installedAt": seconds since 2001-01-01 00:00 UTC}; both required when
    // read (JSONFormError).
    nlohmann::json toJSON() const;
    static ProductInstallerReceipt fromJSON(const nlohmann::json& value);

    // Both members, the install time as the stored form keeps it (to the microsecond).
    friend bool operator==(const ProductInstallerReceipt& a, const ProductInstallerReceipt& b);
};

} // namespace varnel
