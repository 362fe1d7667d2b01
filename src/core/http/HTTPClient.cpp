/*
 * Scans the headers in order and returns the first value whose name matches without regard to
 * case.
 */
#include "http/HTTPClient.h"

namespace varnel {

QByteArray HTTPResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (name.compare(key, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

} // namespace varnel
