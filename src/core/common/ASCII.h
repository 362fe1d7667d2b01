#pragma once

#include <QChar>

// ASCII character classes for text rules. QChar's own tests (isDigit, isLetter) take every
// Unicode digit and letter, which none of the rules allows.
namespace varnel::ascii {

constexpr bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
constexpr bool isLowercaseLetter(QChar c) {
    return c >= u'a' && c <= u'z';
}
constexpr bool isLetter(QChar c) {
    return isLowercaseLetter(c) || (c >= u'A' && c <= u'Z');
}
constexpr bool isLetterOrDigit(QChar c) {
    return isLetter(c) || isDigit(c);
}
constexpr bool isHexDigit(QChar c) {
    return isDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

} // namespace varnel::ascii
