/*
 * Splits a URL or relative reference into scheme, user info, host, port, path, query and fragment,
 * checking each part's characters against the generic URI grammar without decoding escapes or
 * changing any text. parse walks the text from left to right and cuts off each part at its
 * delimiter, handing the authority to splitAuthority, which fills user info, host and port.
 * toString joins the stored parts back together with their delimiters. portNumber turns the kept
 * port text into a number only when it is asked for.
 */
#include "common/RawURL.h"

#include "common/ASCII.h"

#include <QHostAddress>

namespace varnel {

namespace {

bool isUnreserved(QChar c) {
    return ascii::isLetterOrDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~';
}
bool isSubDelimiter(QChar c) {
    return QStringView(u"!$&'()*+,;=").contains(c);
}

// True when every character is unreserved, a sub-delimiter, one of `extra`, or part of a
// complete percent escape.
bool isComponent(QStringView part, QStringView extra) {
    for (qsizetype i = 0; i < part.size(); ++i) {
        const QChar c = part[i];
        if (c == u'%') {
            // An escape needs two hex digits inside the view, so a "%4" at the end of the text
            // fails.
            if (i + 2 >= part.size() || !ascii::isHexDigit(part[i + 1]) ||
                !ascii::isHexDigit(part[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && !extra.contains(c)) {
            return false;
        }
    }
    return true;
}

bool isIPv6Literal(QStringView address) {
    if (address.isEmpty()) {
        return false;
    }
    // QHostAddress also takes zone identifiers and other spellings; the grammar allows only these.
    for (QChar c : address) {
        if (!ascii::isHexDigit(c) && c != u':' && c != u'.') {
            return false;
        }
    }
    return QHostAddress(address.toString()).protocol() == QAbstractSocket::IPv6Protocol;
}

qsizetype indexOfAny(QStringView text, QStringView characters) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (characters.contains(text[i])) {
            return i;
        }
    }
    // Returning the size instead of -1 lets callers pass the result straight to first() or
    // sliced(): the part then runs to the end.
    return text.size();
}

bool splitAuthority(QStringView authority, RawURL& url) {
    // "@" is allowed in neither the user part nor the host, so a second one fails the host.
    if (const qsizetype at = authority.indexOf(u'@'); at >= 0) {
        const QStringView userInfo = authority.first(at);
        if (!isComponent(userInfo, u":")) {
            return false;
        }
        url.userInfo = userInfo.toString();
        authority = authority.sliced(at + 1);
    }
    QStringView host;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        // The text between the brackets is checked, for example "::1" from "[::1]:80" with close
        // at 4, while the host keeps its brackets.
        if (close < 0 || !isIPv6Literal(authority.sliced(1, close - 1))) {
            return false;
        }
        host = authority.first(close + 1);
    } else {
        host = authority.first(indexOfAny(authority, u":"));
        if (!isComponent(host, {})) {
            return false;
        }
    }
    url.host = host.toString();
    // After the host only ":" and digits may follow, so "[::1]x" fails. "host:" stores an empty
    // port, which portNumber rejects.
    const QStringView afterHost = authority.sliced(host.size());
    if (!afterHost.isEmpty()) {
        if (afterHost.front() != u':') {
            return false;
        }
        const QStringView port = afterHost.sliced(1);
        for (QChar c : port) {
            if (!ascii::isDigit(c)) {
                return false;
            }
        }
        url.port = port.toString();
    }
    return true;
}

} // namespace

bool RawURL::isScheme(QStringView scheme) {
    if (scheme.isEmpty() || !ascii::isLetter(scheme.front())) {
        return false;
    }
    for (QChar c : scheme) {
        if (!ascii::isLetterOrDigit(c) && c != u'+' && c != u'-' && c != u'.') {
            return false;
        }
    }
    return true;
}

std::optional<RawURL> RawURL::parse(QStringView text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    RawURL url;
    QStringView rest = text;

    // A ":" before the first "/", "?" or "#" ends the scheme; a reference without scheme may
    // not hold one there.
    if (const qsizetype colon = rest.indexOf(u':');
        colon >= 0 && colon < indexOfAny(rest, u"/?#")) {
        // In "ab:c" the scheme is "ab". In "a/b:c" the colon comes after "/", so the whole text is
        // a path.
        const QStringView scheme = rest.first(colon);
        if (!isScheme(scheme)) {
            return std::nullopt;
        }
        url.scheme = scheme.toString();
        rest = rest.sliced(colon + 1);
    }

    if (rest.startsWith(u"//")) {
        rest = rest.sliced(2);
        // The authority ends at the first "/", "?" or "#", so "//h?x" gives host "h" and query
        // "x".
        const qsizetype end = indexOfAny(rest, u"/?#");
        if (!splitAuthority(rest.first(end), url)) {
            return std::nullopt;
        }
        rest = rest.sliced(end);
    }

    const qsizetype pathEnd = indexOfAny(rest, u"?#");
    const QStringView path = rest.first(pathEnd);
    if (!isComponent(path, u":@/")) {
        return std::nullopt;
    }
    url.path = path.toString();
    rest = rest.sliced(pathEnd);

    if (rest.startsWith(u'?')) {
        const qsizetype queryEnd = indexOfAny(rest, u"#");
        // queryEnd is the index of "#" or the size, and starting at 1 drops the "?".
        const QStringView query = rest.sliced(1, queryEnd - 1);
        if (!isComponent(query, u":@/?")) {
            return std::nullopt;
        }
        url.query = query.toString();
        rest = rest.sliced(queryEnd);
    }
    if (rest.startsWith(u'#')) {
        const QStringView fragment = rest.sliced(1);
        if (!isComponent(fragment, u":@/?")) {
            return std::nullopt;
        }
        url.fragment = fragment.toString();
    }
    return url;
}

std::optional<int> RawURL::portNumber() const {
    // Rejecting more than five digits before toInt keeps a long digit run from overflowing.
    // "00080" still passes and gives 80, and 0 fails the range check.
    if (!port || port->isEmpty() || port->size() > 5) {
        return std::nullopt;
    }
    const int number = port->toInt();
    if (number < 1 || number > 65535) {
        return std::nullopt;
    }
    return number;
}

QString RawURL::toString() const {
    // Each optional part is set by parse only when its delimiter was present. A parsed value
    // therefore joins back to its input text, including an empty query written as "?".
    QString text;
    if (scheme) {
        text += *scheme + u':';
    }
    if (host) {
        text += u"//";
        if (userInfo) {
            text += *userInfo + u'@';
        }
        text += *host;
        if (port) {
            text += u':' + *port;
        }
    }
    text += path;
    if (query) {
        text += u'?' + *query;
    }
    if (fragment) {
        text += u'#' + *fragment;
    }
    return text;
}

} // namespace varnel
