#pragma once

#include <QStringView>

namespace varnel::UUIDText {

// The text form of a UUID: 36 characters, five groups of 8, 4, 4, 4 and 12 hexadecimal digits
// (either letter case) joined by "-". No braces, no "urn:uuid:" prefix, no version check.
bool isValid(QStringView text);

} // namespace varnel::UUIDText
