/*
 * Checks FormURLEncoder::encode against a table: pairs come out in key order (the std::map order)
 * joined by &, and an empty map gives an empty body. Unreserved characters pass unchanged, while
 * space, +, the reserved characters and % are percent-encoded in upper case. Non-ASCII text is
 * encoded as its UTF-8 bytes.
 */
#include "signin/FormURLEncoder.h"

#include <gtest/gtest.h>

using namespace varnel;

TEST(FormURLEncoder, EncodesPairsInKeyOrder) {
    const struct {
        std::map<QString, QString> form;
        QByteArray body;
    } cases[] = {
        {{}, ""},
        {{{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("1")}},
         "a=1&b=2"},
        {{{QStringLiteral("empty"), QString()}}, "empty="},
        {{{QStringLiteral("unreserved"), QStringLiteral("AZaz09-._~")}}, "unreserved=AZaz09-._~"},
        {{{QStringLiteral("space plus"), QStringLiteral("a b+c")}}, "space%20plus=a%20b%2Bc"},
        {{{QStringLiteral("reserved"), QStringLiteral(":/?#[]@!$&'()*,;=%")}},
         "reserved=%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%25"},
        {{{QStringLiteral("utf8"), QStringLiteral("ä€😀")}}, "utf8=%C3%A4%E2%82%AC%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormURLEncoder::encode(c.form), c.body);
    }
}
