#include "common/ProductIdentifier.h"

#include "common/ASCII.h"

#include <QList>

namespace varnel::ProductIdentifier {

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
        if (part.isEmpty() || !ascii::isLowercaseLetter(part.front())) {
            return false;
        }
        for (QChar c : part) {
            if (!ascii::isLowercaseLetter(c) && !ascii::isDigit(c)) {
                return false;
            }
        }
    }
    return parts >= 2;
}

} // namespace varnel::ProductIdentifier
