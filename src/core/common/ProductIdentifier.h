#pragma once

#include <QStringView>

namespace varnel::ProductIdentifier {

// The one rule for product identifiers from outside: under 256 UTF-8 bytes, at least two
// dot-separated parts, each a lowercase ASCII letter followed by lowercase letters and digits.
bool isValid(QStringView identifier);

} // namespace varnel::ProductIdentifier
