#include "common/UTF8.h"

#include <cstdint>
#include <cstring>

namespace varnel::utf8 {

namespace {

struct Decoded {
    char32_t scalar;  // valid only when ok
    qsizetype length; // bytes consumed: the sequence, or the maximal subpart of a bad one
    bool ok;
};

// One step of RFC 3629 decoding with the second-byte ranges of the Unicode well-formed table,
// which rule out overlong forms, surrogates and values above U+10FFFF.
Decoded decodeOne(const unsigned char* p, qsizetype available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    int trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t scalar = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {0, 1, false};
    }
    for (int k = 1; k <= trailing; ++k) {
        if (k >= available || p[k] < low || p[k] > high) {
            return {0, k, false};
        }
        scalar = (scalar << 6) | (p[k] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {scalar, trailing + 1, true};
}

constexpr std::uint64_t highBits = 0x8080808080808080ULL;

} // namespace

bool isValid(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        // Most documents are ASCII: step over eight ASCII bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & highBits) == 0) {
                i += 8;
                continue;
            }
        }
        const Decoded step = decodeOne(p + i, size - i);
        if (!step.ok) {
            return false;
        }
        i += step.length;
    }
    return true;
}

QString decodeReplacingInvalid(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    QString text;
    text.reserve(size);
    qsizetype i = 0;
    while (i < size) {
        const Decoded step = decodeOne(p + i, size - i);
        if (!step.ok) {
            text += QChar::ReplacementCharacter;
        } else if (step.scalar < 0x10000) {
            text += QChar(static_cast<char16_t>(step.scalar));
        } else {
            text += QChar(QChar::highSurrogate(step.scalar));
            text += QChar(QChar::lowSurrogate(step.scalar));
        }
        i += step.length;
    }
    return text;
}

} // namespace varnel::utf8
