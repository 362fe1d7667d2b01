#include "signin/FormURLEncoder.h"

namespace varnel::FormURLEncoder {

QByteArray encode(const std::map<QString, QString>& form) {
    QByteArray body;
    for (const auto& [key, value] : form) {
        if (!body.isEmpty()) {
            body += '&';
        }
        // Qt leaves exactly the unreserved characters of RFC 3986 as they are and writes
        // uppercase hexadecimal digits.
        body += key.toUtf8().toPercentEncoding();
        body += '=';
        body += value.toUtf8().toPercentEncoding();
    }
    return body;
}

} // namespace varnel::FormURLEncoder
