/*
 * Checks the URL-safe Base64 coder in three ways: encoding against the standard vectors with their
 * padding removed, decoding that accepts exactly one spelling per byte string and refuses
 * everything else, and a round trip at several lengths. Each table row is traced with SCOPED_TRACE
 * so a failure names its input.
 */
#include "common/Base64URL.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Base64URL, EncodesWithTheURLAlphabetAndNoPadding) {
    struct Case {
        QByteArray bytes;
        const char16_t* encoded;
    };
    // The RFC 4648 test vectors, without their padding, and bytes that need "-" and "_".
    const Case cases[] = {
        {QByteArray(), u""},
        {QByteArray("f"), u"Zg"},
        {QByteArray("fo"), u"Zm8"},
        {QByteArray("foo"), u"Zm9v"},
        {QByteArray("foob"), u"Zm9vYg"},
        {QByteArray("fooba"), u"Zm9vYmE"},
        {QByteArray("foobar"), u"Zm9vYmFy"},
        {QByteArray::fromHex("fbff"), u"-_8"},
        {QByteArray::fromHex("fbefbe"), u"----"},
        {QByteArray::fromHex("ffffff"), u"____"},
        {QByteArray(32, '\0'), u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    // Worked row: thirty-two zero bytes are 256 bits, which need 43 six-bit characters because 42
    // hold only 252 bits, and each character is A since every bit is zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(varnel::Base64URL::encode(c.bytes), QString::fromUtf16(c.encoded));
    }
}

TEST(Base64URL, DecodesOnlyTheCanonicalUnpaddedSpelling) {
    struct Case {
        const char16_t* text;
        std::optional<QByteArray> bytes;
    };
    // Each nullopt row is a spelling the decoder must refuse, and empty text is refused even
    // though encoding no bytes gives empty text. For Zh: f is 0x66, and its last two bits 10
    // become the second character 100000, which is g. The character h is 100001, whose trailing 1
    // lies past the byte and would read as f again if it were ignored.
    const Case cases[] = {
        {u"Zg", QByteArray("f")},
        {u"Zm8", QByteArray("fo")},
        {u"Zm9vYmFy", QByteArray("foobar")},
        {u"-_8", QByteArray::fromHex("fbff")},
        {u"", std::nullopt},
        {u"Zg==", std::nullopt},
        {u"Zm8=", std::nullopt},
        {u"+_8", std::nullopt},
        {u"-/8", std::nullopt},
        {u"Zm9v\nYmFy", std::nullopt},
        {u"Zm9v YmFy", std::nullopt},
        {u"Zm9vY", std::nullopt}, // length 1 modulo 4
        {u"Zh", std::nullopt},    // stray bits in the last character: a second spelling of "f"
        {u"Zm9", std::nullopt},   // likewise of "fo"
        {u"Zm\u00e9v", std::nullopt},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(varnel::Base64URL::decode(text), c.bytes);
    }
}

TEST(Base64URL, DecodeInvertsEncodeForKeyAndSignatureLengths) {
    // Lengths 1 and 2 leave a partial last group, 3 fills one group exactly, and 32 and 64 are the
    // Ed25519 key and signature sizes.
    for (const qsizetype length : {1, 2, 3, 32, 64}) {
        QByteArray bytes(length, '\0');
        for (qsizetype i = 0; i < length; ++i) {
            // Stepping down from 0xfb by 7 gives varied, high-valued bytes instead of zeros, so
            // the round trip exercises more of the alphabet.
            bytes[i] = static_cast<char>(0xfb - i * 7);
        }
        EXPECT_EQ(varnel::Base64URL::decode(varnel::Base64URL::encode(bytes)), bytes) << length;
    }
}

} // namespace
