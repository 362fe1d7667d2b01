/*
 * Validates JSON in two passes: a UTF-8 check of the whole buffer, then a recursive descent that
 * advances index_ and throws StrictJSONError at the first fault without building any value.
 * parseValue picks a reader by the first byte; objects and arrays raise the depth and share
 * endsContainer for commas and closing brackets. Only member names are decoded, through
 * decodeLiteral and canonicalName, and one MemberNames per object catches repeated names.
 */
#include "common/StrictJSON.h"

#include "common/UTF8.h"

#include <QSet>

#include <vector>

namespace varnel {

namespace {

[[noreturn]] void fail(StrictJSONErrorCode code) {
    throw StrictJSONError(code);
}

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// -1 marks a byte that is not a hexadecimal digit, and readHexUnit turns that into malformed.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the four hexadecimal digits of a \u escape starting at body[at].
char16_t readHexUnit(QByteArrayView body, qsizetype at) {
    if (at + 4 > body.size()) {
        fail(StrictJSONErrorCode::malformed);
    }
    char16_t unit = 0;
    for (qsizetype k = at; k < at + 4; ++k) {
        const int digit = hexValue(body[k]);
        if (digit < 0) {
            fail(StrictJSONErrorCode::malformed);
        }
        // Each digit shifts the value by four bits: "D83D" gives 0xD83D.
        unit = static_cast<char16_t>(unit * 16 + digit);
    }
    return unit;
}

// Decodes the text between the quotes of a literal with the escapes of RFC 8259, appending to
// `out` when given. A lone surrogate escape is refused, as the document decoder refuses it.
void decodeLiteral(QByteArrayView body, QString* out) {
    // plainStart marks where the current run of unescaped bytes began; each run is decoded in one
    // piece when an escape or the end of the body is reached.
    qsizetype plainStart = 0;
    qsizetype i = 0;
    auto flushPlain = [&](qsizetype end) {
        if (out && end > plainStart) {
            out->append(utf8::decodeReplacingInvalid(body.sliced(plainStart, end - plainStart)));
        }
    };
    while (i < body.size()) {
        if (body[i] != '\\') {
            ++i;
            continue;
        }
        flushPlain(i);
        if (i + 1 >= body.size()) {
            fail(StrictJSONErrorCode::malformed);
        }
        char16_t unit = 0;
        qsizetype next = i + 2;
        switch (body[i + 1]) {
        case '"':
            unit = u'"';
            break;
        case '\\':
            unit = u'\\';
            break;
        case '/':
            unit = u'/';
            break;
        case 'b':
            unit = u'\b';
            break;
        case 'f':
            unit = u'\f';
            break;
        case 'n':
            unit = u'\n';
            break;
        case 'r':
            unit = u'\r';
            break;
        case 't':
            unit = u'\t';
            break;
        case 'u': {
            unit = readHexUnit(body, i + 2);
            next = i + 6;
            // A low surrogate on its own, or a high surrogate without a low one right after it,
            // stands for no Unicode scalar and is refused.
            if (QChar::isLowSurrogate(unit)) {
                fail(StrictJSONErrorCode::malformed);
            }
            if (QChar::isHighSurrogate(unit)) {
                // The backslash and the u must both be present before readHexUnit checks the four
                // digits that follow them.
                if (next + 1 >= body.size() || body[next] != '\\' || body[next + 1] != 'u') {
                    fail(StrictJSONErrorCode::malformed);
                }
                const char16_t low = readHexUnit(body, next + 2);
                if (!QChar::isLowSurrogate(low)) {
                    fail(StrictJSONErrorCode::malformed);
                }
                if (out) {
                    out->append(QChar(unit));
                }
                unit = low;
                next += 6;
            }
            break;
        }
        default:
            fail(StrictJSONErrorCode::malformed);
        }
        if (out) {
            out->append(QChar(unit));
        }
        i = next;
        plainStart = i;
    }
    flushPlain(body.size());
}

// The member names of one object. Objects are usually small: a short list is searched in
// place, and only a large object pays for a hash set.
class MemberNames {
public:
    // False when an equal name is already there.
    bool insert(QString name) {
        // Once the set exists it holds every name so far, and the list is no longer consulted.
        if (!set_.isEmpty()) {
            return insertIntoSet(std::move(name));
        }
        for (const QString& known : list_) {
            if (known == name) {
                return false;
            }
        }
        list_.push_back(std::move(name));
        // With smallObject at 16, the seventeenth distinct name moves all seventeen names into the
        // set and empties the list.
        if (list_.size() > smallObject) {
            set_ = QSet<QString>(list_.begin(), list_.end());
            list_.clear();
        }
        return true;
    }

private:
    static constexpr std::size_t smallObject = 16;

    bool insertIntoSet(QString name) {
        const qsizetype before = set_.size();
        set_.insert(std::move(name));
        // QSet::insert leaves the set unchanged for an equal name, so an unchanged size reports a
        // duplicate.
        return set_.size() != before;
    }

    std::vector<QString> list_;
    QSet<QString> set_;
};

// Names are equal when they are canonically equivalent; ASCII text is already in NFC.
QString canonicalName(QString name) {
    for (QChar c : name) {
        if (c.unicode() >= 0x80) {
            return name.normalized(QString::NormalizationForm_C);
        }
    }
    return name;
}

} // namespace

void StrictJSONValidator::validate(QByteArrayView document) {
    // The text stage runs first, so the syntax stage and its decoding of plain runs only ever see
    // well-formed UTF-8 here.
    validateText(document);
    validateSyntax(document);
}

void StrictJSONValidator::validateText(QByteArrayView document) {
    if (!utf8::isValid(document)) {
        fail(StrictJSONErrorCode::malformed);
    }
}

void StrictJSONValidator::validateSyntax(QByteArrayView document) {
    StrictJSONValidator validator(document);
    validator.skipWhitespace();
    // The top-level value is at depth 0 and each bracket adds one, so a scalar nested in 33 arrays
    // reaches parseValue(33) and fails as tooDeep.
    validator.parseValue(0);
    validator.skipWhitespace();
    // Anything after the first value other than whitespace, such as a second value, is refused.
    if (!validator.atEnd()) {
        fail(StrictJSONErrorCode::malformed);
    }
}

void StrictJSONValidator::skipWhitespace() {
    while (!atEnd() && isWhitespace(bytes_[index_])) {
        ++index_;
    }
}

void StrictJSONValidator::parseValue(std::int64_t depth) {
    // The depth test comes before the position is looked at.
    if (depth > maxDepth_) {
        fail(StrictJSONErrorCode::tooDeep);
    }
    if (atEnd()) {
        fail(StrictJSONErrorCode::malformed);
    }
    const char c = bytes_[index_];
    if (c == '"') {
        // A string used as a value is only scanned and checked, not decoded.
        parseString(false);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        parseNumber();
    } else if (c == '[') {
        // The depth passed on is the depth of the container's members.
        parseArray(depth + 1);
    } else if (c == '{') {
        parseObject(depth + 1);
    } else if (c == 't') {
        consume("true");
    } else if (c == 'f') {
        consume("false");
    } else if (c == 'n') {
        consume("null");
    } else {
        fail(StrictJSONErrorCode::malformed);
    }
}

void StrictJSONValidator::parseObject(std::int64_t depth) {
    ++index_;
    skipWhitespace();
    if (atEnd()) {
        fail(StrictJSONErrorCode::malformed);
    }
    // The empty object is handled before the loop, because the loop demands a member name on every
    // pass.
    if (bytes_[index_] == '}') {
        ++index_;
        return;
    }
    MemberNames names;
    while (true) {
        if (atEnd() || bytes_[index_] != '"') {
            fail(StrictJSONErrorCode::malformed);
        }
        if (!names.insert(canonicalName(parseString(true)))) {
            fail(StrictJSONErrorCode::duplicateKey);
        }
        skipWhitespace();
        if (atEnd() || bytes_[index_] != ':') {
            fail(StrictJSONErrorCode::malformed);
        }
        ++index_;
        skipWhitespace();
        parseValue(depth);
        if (endsContainer('}')) {
            return;
        }
    }
}

void StrictJSONValidator::parseArray(std::int64_t depth) {
    ++index_;
    skipWhitespace();
    // If the input ends here, parseValue below reports it as malformed.
    if (!atEnd() && bytes_[index_] == ']') {
        ++index_;
        return;
    }
    while (true) {
        parseValue(depth);
        if (endsContainer(']')) {
            return;
        }
    }
}

bool StrictJSONValidator::endsContainer(char closing) {
    skipWhitespace();
    if (atEnd()) {
        fail(StrictJSONErrorCode::malformed);
    }
    if (bytes_[index_] == closing) {
        ++index_;
        return true;
    }
    // After a comma the caller's loop demands another member or element, so a trailing comma as in
    // [1,] fails on the "]".
    if (bytes_[index_] != ',') {
        fail(StrictJSONErrorCode::malformed);
    }
    ++index_;
    skipWhitespace();
    return false;
}

QString StrictJSONValidator::parseString(bool decode) {
    const std::int64_t start = ++index_;
    bool escaped = false;
    bool hasEscape = false;
    while (true) {
        if (atEnd()) {
            fail(StrictJSONErrorCode::malformed);
        }
        const auto c = static_cast<unsigned char>(bytes_[index_]);
        // The byte after a backslash is skipped here and checked later by decodeLiteral, so \"
        // does not end the string.
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
            hasEscape = true;
        } else if (c == '"') {
            break;
        } else if (c < 0x20) {
            fail(StrictJSONErrorCode::malformed);
        }
        ++index_;
    }
    const QByteArrayView body = bytes_.sliced(start, index_ - start);
    ++index_;
    QString text;
    // A body with escapes goes through decodeLiteral even when no text is wanted, so a bad escape
    // fails in every string.
    if (hasEscape) {
        decodeLiteral(body, decode ? &text : nullptr);
    } else if (decode) {
        text = utf8::decodeReplacingInvalid(body);
    }
    return text;
}

void StrictJSONValidator::consume(QByteArrayView literal) {
    // The length test comes first, so sliced never reaches past the end of the buffer.
    if (bytes_.size() - index_ < literal.size() ||
        bytes_.sliced(index_, literal.size()) != literal) {
        fail(StrictJSONErrorCode::malformed);
    }
    index_ += literal.size();
}

void StrictJSONValidator::parseNumber() {
    // This consumes the run of bytes that can occur in a number and leaves whatever follows to the
    // caller.
    while (!atEnd() && isNumberByte(bytes_[index_])) {
        ++index_;
    }
}

} // namespace varnel
