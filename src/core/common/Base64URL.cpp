#include "common/Base64URL.h"

#include "common/ASCII.h"

#include <QByteArray>

namespace varnel::Base64URL {

QString encode(QByteArrayView bytes) {
    // Qt's encoder is exact; only its decoder is too lenient for outside input.
    return QString::fromLatin1(bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> decode(QStringView text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    QByteArray standard;
    standard.reserve(text.size() + 3);
    for (QChar c : text) {
        if (ascii::isLetterOrDigit(c)) {
            standard.append(static_cast<char>(c.unicode()));
        } else if (c == u'-') {
            standard.append('+');
        } else if (c == u'_') {
            standard.append('/');
        } else {
            return std::nullopt;
        }
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto decoded = QByteArray::fromBase64Encoding(
        standard, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || encode(*decoded) != text) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

} // namespace varnel::Base64URL
