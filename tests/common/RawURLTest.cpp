/*
 * Checks that RawURL::parse splits URL text into its components without changing them, refuses
 * text outside its grammar, reads port numbers only within range, and builds a QUrl from the
 * checked text. Each table is run in a loop under SCOPED_TRACE, so a failing expectation names the
 * input that caused it. Every accepted case must also round-trip: toString has to give back the
 * exact input.
 */
#include "common/RawURL.h"

#include <gtest/gtest.h>

#include <optional>

using varnel::RawURL;

namespace {

// Turns a null entry in a table into std::nullopt, so a table can mark a component as absent
// (nullptr) apart from present but empty (u"").
std::optional<QString> text(const char16_t* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf16(value);
}

struct SplitCase {
    const char16_t* text;
    const char16_t* scheme;
    const char16_t* userInfo;
    const char16_t* host;
    const char16_t* port;
    // Path has no absent state: every row gives a string, even if only u"", and the test compares
    // it without going through text().
    const char16_t* path;
    const char16_t* query;
    const char16_t* fragment;
};

// Components as written: nothing lowercased, decoded or dropped, and empty components kept
// apart from absent ones.
const SplitCase splitCases[] = {
    {u"https://example.com", u"https", nullptr, u"example.com", nullptr, u"", nullptr, nullptr},
    {u"HTTPS://Example.COM/", u"HTTPS", nullptr, u"Example.COM", nullptr, u"/", nullptr, nullptr},
    {u"https://user:pw@host:8443/a/b?x=1&y=%2B#frag", u"https", u"user:pw", u"host", u"8443",
     u"/a/b", u"x=1&y=%2B", u"frag"},
    {u"https://h?", u"https", nullptr, u"h", nullptr, u"", u"", nullptr},
    {u"https://h#", u"https", nullptr, u"h", nullptr, u"", nullptr, u""},
    {u"https://@h", u"https", u"", u"h", nullptr, u"", nullptr, nullptr},
    {u"https://h:", u"https", nullptr, u"h", u"", u"", nullptr, nullptr},
    {u"https://", u"https", nullptr, u"", nullptr, u"", nullptr, nullptr},
    {u"file:///etc/x", u"file", nullptr, u"", nullptr, u"/etc/x", nullptr, nullptr},
    {u"https://[::1]:443/", u"https", nullptr, u"[::1]", u"443", u"/", nullptr, nullptr},
    {u"https://ex%61mple.com", u"https", nullptr, u"ex%61mple.com", nullptr, u"", nullptr, nullptr},
    {u"de.varnel-audio+x://auth/callback?code=a&state=b", u"de.varnel-audio+x", nullptr, u"auth",
     nullptr, u"/callback", u"code=a&state=b", nullptr},
    {u"mailto:a@b.c", u"mailto", nullptr, nullptr, nullptr, u"a@b.c", nullptr, nullptr},
    {u"example.com/path", nullptr, nullptr, nullptr, nullptr, u"example.com/path", nullptr,
     nullptr},
    {u"//host/p", nullptr, nullptr, u"host", nullptr, u"/p", nullptr, nullptr},
    {u"a/b:c?q:/?#f/?", nullptr, nullptr, nullptr, nullptr, u"a/b:c", u"q:/?", u"f/?"},
};

TEST(RawURL, SplitsEveryComponentExactlyAsWritten) {
    for (const SplitCase& c : splitCases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        const std::optional<RawURL> url = RawURL::parse(QString::fromUtf16(c.text));
        // ASSERT_TRUE returns from the whole test, so one case that fails to parse skips every
        // case after it.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, text(c.scheme));
        EXPECT_EQ(url->userInfo, text(c.userInfo));
        EXPECT_EQ(url->host, text(c.host));
        EXPECT_EQ(url->port, text(c.port));
        EXPECT_EQ(url->path, QString::fromUtf16(c.path));
        EXPECT_EQ(url->query, text(c.query));
        EXPECT_EQ(url->fragment, text(c.fragment));
        // Round-trip check: since components are kept exactly as written, joining them again must
        // reproduce the input, including an empty query or fragment after a bare '?' or '#'.
        EXPECT_EQ(url->toString(), QString::fromUtf16(c.text));
    }
}

TEST(RawURL, RefusesWhatTheGrammarDoesNotAllow) {
    // Each entry must make parse return std::nullopt. The list covers spaces, control characters
    // and non-ASCII text, broken percent escapes, a repeated '#' or '@', bad ports, unclosed or
    // misused brackets, and schemes that are empty or start or continue with a character the
    // grammar rejects.
    const char16_t* refused[] = {
        u"",
        u"https://exa mple.com",
        u"https://example.com/ä",
        u"https://bücher.example",
        u"https://example.com/%zz",
        u"https://example.com/%4",
        u"https://example.com?a=%",
        u"https://example.com/#a#b",
        u"https://a@b@c",
        u"https://us[er@host",
        u"https://host:80a",
        u"https://host:80:81",
        u"https://ho<st",
        u"https://[::1",
        u"https://[::1]x",
        u"https://[example.com]",
        u"https://[fe80::1%25eth0]",
        u"https://[v1.x]",
        u"https://host/a[b]",
        u"https://host/a\\b",
        u"1https://host",
        u"ht_tp://host",
        u":no-scheme",
        u"https://host/\t",
        u"https://host/\"",
    };
    for (const char16_t* candidate : refused) {
        SCOPED_TRACE(QString::fromUtf16(candidate).toStdString());
        EXPECT_FALSE(RawURL::parse(QString::fromUtf16(candidate)).has_value());
    }
}

TEST(RawURL, PortNumberIsOneTo65535WrittenInAtMostFiveDigits) {
    struct PortCase {
        const char16_t* text;
        std::optional<int> number;
    };
    // Parsing succeeds for every row and only portNumber is nullopt. Examples: "h:" has an empty
    // port, 0 and 65536 are out of range, and "000443" has six digits, so it is refused even
    // though its value is 443. The five-digit "00443" still gives 443.
    const PortCase cases[] = {
        {u"https://h", std::nullopt},       {u"https://h:", std::nullopt},
        {u"https://h:0", std::nullopt},     {u"https://h:1", 1},
        {u"https://h:8443", 8443},          {u"https://h:65535", 65535},
        {u"https://h:65536", std::nullopt}, {u"https://h:000443", std::nullopt},
        {u"https://h:00443", 443},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        const std::optional<RawURL> url = RawURL::parse(QString::fromUtf16(c.text));
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->portNumber(), c.number);
    }
}

TEST(RawURL, QUrlIsMadeFromTheCheckedText) {
    const std::optional<RawURL> url = RawURL::parse(u"https://Example.com:8443/a%2Fb?q=%2B");
    ASSERT_TRUE(url.has_value());
    // QUrl lowercases the host ("Example.com" becomes "example.com") but keeps %2F in the path and
    // %2B in the query encoded. So toEncoded shows that the reserved characters escaped in the
    // checked text are not decoded.
    const QUrl qurl = url->toQUrl();
    ASSERT_TRUE(qurl.isValid());
    EXPECT_EQ(qurl.host(), QStringLiteral("example.com"));
    EXPECT_EQ(qurl.port(), 8443);
    EXPECT_EQ(qurl.toEncoded(), QByteArray("https://example.com:8443/a%2Fb?q=%2B"));
}

} // namespace
