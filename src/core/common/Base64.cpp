#include "common/Base64.h"

#include "common/ASCII.h"

namespace varnel::Base64 {

std::optional<QByteArray> decode(QStringView text) {
    if (text.isEmpty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    QByteArray latin1;
    latin1.reserve(text.size());
    for (QChar c : text) {
        if (!ascii::isLetterOrDigit(c) && c != u'+' && c != u'/' && c != u'=') {
            return std::nullopt;
        }
        latin1.append(static_cast<char>(c.unicode()));
    }
    auto decoded = QByteArray::fromBase64Encoding(
        latin1, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding gives the one canonical text: padding misplaced or missing, or stray bits,
    // make it differ.
    if (!decoded || decoded.decoded.toBase64() != latin1) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

} // namespace varnel::Base64
