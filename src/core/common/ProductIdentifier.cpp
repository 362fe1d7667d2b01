#include "common/ProductIdentifier.h"

#include <QList>

namespace varnel::ProductIdentifier {

namespace {

bool isLowercaseLetter(QChar c) {
    return c >= u'a' && c <= u'z';
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

bool isValid(QStringView identifier) {
    // Every accepted character is ASCII, so a valid identifier has as many UTF-8 bytes as
    // UTF-16 units; anything longer than 255 units is too long either way, and a shorter
    // text with a non-ASCII character fails the part rule below.
    if (identifier.size() >= 256) {
        return false;
    }
    int parts = 0;
    for (QStringView part : identifier.split(u'.')) {
        ++parts;
        if (part.isEmpty() || !isLowercaseLetter(part.front())) {
            return false;
        }
        for (QChar c : part) {
            if (!isLowercaseLetter(c) && !isDigit(c)) {
                return false;
            }
        }
    }
    return parts >= 2;
}

} // namespace varnel::ProductIdentifier
