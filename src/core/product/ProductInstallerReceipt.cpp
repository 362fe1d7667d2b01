/*
 * Converts a receipt to and from a JSON object with the keys "version" and "installedAt", leaving
 * formatting and the checks for missing keys to JSONForm.
 */
#include "product/ProductInstallerReceipt.h"

#include "common/JSONForm.h"

#include <nlohmann/json.hpp>

namespace varnel {

nlohmann::json ProductInstallerReceipt::toJSON() const {
    return {{"version", JSONForm::text(version)}, {"installedAt", JSONForm::date(installedAt)}};
}

ProductInstallerReceipt ProductInstallerReceipt::fromJSON(const nlohmann::json& value) {
    return {JSONForm::readText(value, "version"), JSONForm::readDate(value, "installedAt")};
}

} // namespace varnel
