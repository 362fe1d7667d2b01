#pragma once

#include "product/LocalProductInstallationStatus.h"

#include <QString>
#include <QStringView>

#include <functional>
#include <optional>
#include <set>

namespace varnel {

// What of the product is installed right now: the removal plan's present and missing
// components, the version in each present bundle's property list, and the remembered format
// selection. A value made per call; blocking, so callers run it off the main thread.
class ProductInstallationInspector {
public:
    // The remembered formats for a product, or nothing when none are remembered; throws when
    // the selection cannot be read safely.
    using FormatSelectionReader =
        std::function<std::optional<std::set<QString>>(const QString& productId)>;

    ProductInstallationInspector(QString homeDirectory, FormatSelectionReader readFormats)
        : homeDirectory_(std::move(homeDirectory)), readFormats_(std::move(readFormats)) {}

    // Throws the planner's ProductUninstallPlanError and the format reader's errors unchanged;
    // a bundle whose version cannot be read is no error but an invalid component.
    LocalProductInstallationStatus inspect(const QString& productId) const;

private:
    std::optional<QString> readVersion(QStringView relativeBundlePath,
                                       const QString& productId) const;

    QString homeDirectory_;
    FormatSelectionReader readFormats_;
};

} // namespace varnel
