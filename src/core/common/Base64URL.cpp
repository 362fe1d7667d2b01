#include "common/Base64URL.h"

#include <QByteArray>

namespace varnel::base64url {

QString encode(QByteArrayView bytes) {
    // Qt's encoder is exact; only its decoder is too lenient for outside input.
    return QString::fromLatin1(bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals));
}

} // namespace varnel::base64url
