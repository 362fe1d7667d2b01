#pragma once

#include <QByteArrayView>
#include <QString>

namespace varnel::base64url {

// Unpadded base64url (RFC 4648, section 5): the URL-safe alphabet with "-" and "_", no "=".
// 32 bytes give 43 characters.
QString encode(QByteArrayView bytes);

} // namespace varnel::base64url
