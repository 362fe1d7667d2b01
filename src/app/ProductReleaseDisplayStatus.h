#pragma once

#include "product/LocalProductInstallationStatus.h"

#include <optional>

namespace varnel {

// A product's release as the window shows it: verified with its assessment, or unavailable
// (not fetched, not verified, not assessed, or the product could not be inspected).
struct ProductReleaseDisplayStatus {
    std::optional<ProductReleaseAssessment> assessment; // none: unavailable

    static ProductReleaseDisplayStatus verified(ProductReleaseAssessment assessment) {
        return {std::move(assessment)};
    }
    static ProductReleaseDisplayStatus unavailable() { return {}; }
    bool isVerified() const { return assessment.has_value(); }

    friend bool operator==(const ProductReleaseDisplayStatus&,
                           const ProductReleaseDisplayStatus&) = default;
};

} // namespace varnel
