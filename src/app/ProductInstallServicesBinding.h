#pragma once

#include "ManagerEnvironment.h"
#include "product/ProductInstallController.h"

#include <QString>

namespace varnel {

// The services of one product's install controller, bound to a copy of the environment and to
// the product: the release fetched and verified for this manager, the Installer opened only while
// no audio host of the product runs (and never for a product the host check does not know), and
// checkpoints only for the product this build manages. `statusChanged` gets every fresh
// inspection.
ProductInstallServices
bindProductInstallServices(const ManagerEnvironment& environment, const QString& productId,
                           decltype(ProductInstallServices::statusChanged) statusChanged);

} // namespace varnel
