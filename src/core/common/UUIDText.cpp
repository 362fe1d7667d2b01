/*
 * Checks the fixed layout of a UUID string one character at a time: hyphens at offsets 8, 13, 18
 * and 23 and ASCII hexadecimal digits everywhere else.
 */
#include "common/UUIDText.h"

#include "common/ASCII.h"

namespace varnel::UUIDText {

bool isValid(QStringView text) {
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') {
                return false;
            }
        } else if (!ascii::isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

} // namespace varnel::UUIDText
