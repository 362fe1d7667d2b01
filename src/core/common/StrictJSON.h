#pragma once

#include "common/Errors.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace varnel {

enum class StrictJSONErrorCode { malformed, duplicateKey, tooDeep };
using StrictJSONError = ComponentError<StrictJSONErrorCode>;

// The one grammar every guarded JSON document must meet before a decoder reads it: valid UTF-8,
// exactly one value with only space, tab, line feed or carriage return around it, no repeated
// member name in one object (compared as decoded, NFC-normalised text) and at most 32 levels
// below the top-level value.
class StrictJSONValidator {
public:
    static constexpr std::int64_t defaultMaxDepth = 32;

    // Both stages in order; throws StrictJSONError.
    static void validate(QByteArrayView document);

    // The text stage alone: the bytes must be UTF-8 (RFC 3629); throws StrictJSONError::malformed.
    static void validateText(QByteArrayView document);

    // The syntax stage alone, on bytes that passed the text stage; throws StrictJSONError.
    static void validateSyntax(QByteArrayView document);

private:
    explicit StrictJSONValidator(QByteArrayView bytes) : bytes_(bytes) {}

    void skipWhitespace();
    void parseValue(std::int64_t depth);
    void parseObject(std::int64_t depth);
    void parseArray(std::int64_t depth);
    // After a member or element: consumes the closing bracket (true) or a comma (false).
    bool endsContainer(char closing);
    // Scans a string literal; returns its decoded text only when asked, since only member
    // names are compared.
    QString parseString(bool decode);
    void consume(QByteArrayView literal);
    void parseNumber();
    bool atEnd() const { return index_ >= bytes_.size(); }

    QByteArrayView bytes_;
    std::int64_t index_ = 0;
    std::int64_t maxDepth_ = defaultMaxDepth;
};

} // namespace varnel
