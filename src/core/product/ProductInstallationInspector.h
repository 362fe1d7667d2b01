#pragma once

#include "product/LocalProductInstallationStatus.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <set>

namespace varnel {

// What of the product is installed right now: the removal plan's present and missing
// components, the version in each present bundle's property list, and the remembered format
// selection. A value made per call; blocking, so callers run it off the main thread.
class ProductInstallationInspector {
public:
    explicit ProductInstallationInspector(QString homeDirectory)
        : homeDirectory_(std::move(homeDirectory)) {}

    // Throws the planner's ProductUninstallPlanError and the format-selection store's errors
    // (ProductFormatSelectionError, StrictJSONError) unchanged;
    // a bundle whose version cannot be read is no error but an invalid component.
    LocalProductInstallationStatus inspect(const QString& productId) const;

private:
    std::optional<QString> readVersion(QStringView relativeBundlePath,
                                       const QString& productId) const;

    QString homeDirectory_;
};

} // namespace varnel
