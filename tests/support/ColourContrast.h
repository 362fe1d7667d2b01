#pragma once

#include <QColor>

#include <algorithm>
#include <cmath>

namespace varnel::test {

// The relative luminance of an opaque sRGB colour, as WCAG 2 defines it: 0 for black, 1 for white.
inline double relativeLuminance(const QColor& colour) {
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

// WCAG 2's contrast ratio of two opaque colours, from 1 (the same) to 21 (black and white), in
// either order.
inline double contrastRatio(const QColor& one, const QColor& other) {
    const double a = relativeLuminance(one);
    const double b = relativeLuminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace varnel::test
