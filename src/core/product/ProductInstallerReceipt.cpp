#include "product/ProductInstallerReceipt.h"

#include "common/JSONForm.h"

#include <nlohmann/json.hpp>

namespace varnel {

nlohmann::json ProductInstallerReceipt::toJSON() const {
    return {{"version", JSONForm::text(version)}, {"installedAt", JSONForm::date(installedAt)}};
}

bool operator==(const ProductInstallerReceipt& a, const ProductInstallerReceipt& b) {
    return a.version == b.version &&
           JSONForm::representableDate(a.installedAt) == JSONForm::representableDate(b.installedAt);
}

ProductInstallerReceipt ProductInstallerReceipt::fromJSON(const nlohmann::json& value) {
    return {JSONForm::readText(value, "version"), JSONForm::readDate(value, "installedAt")};
}

} // namespace varnel
