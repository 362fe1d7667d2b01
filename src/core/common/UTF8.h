#pragma once

#include <QByteArrayView>
#include <QString>

namespace varnel::utf8 {

// True when the bytes are well-formed UTF-8 (RFC 3629): no overlong form, no surrogate,
// nothing above U+10FFFF, no truncated sequence.
bool isValid(QByteArrayView bytes);

// Decodes UTF-8, replacing each maximal subpart of an ill-formed sequence with one U+FFFD
// (the Unicode recommendation, which QString::fromUtf8 does not follow). Well-formed text comes
// back as it stands: a leading U+FEFF stays, where QString::fromUtf8 drops it as a byte order
// mark.
QString decodeReplacingInvalid(QByteArrayView bytes);

} // namespace varnel::utf8
