#include "common/Base64URL.h"

#include <QByteArray>

#include <gtest/gtest.h>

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(varnel::base64url::encode(c.bytes), QString::fromUtf16(c.encoded));
    }
}

} // namespace
