#include "signin/PKCE.h"

#include <QSet>
#include <QStringList>

#include "ErrorOf.h"

#include <gtest/gtest.h>

#include <optional>

using varnel::ManagerConfiguration;
using varnel::OAuthLoginTransaction;
using varnel::PKCEError;
using varnel::PKCEErrorCode;
using varnel::PKCEPair;
using varnel::RawURL;

using varnel::test::errorCodeOf;

namespace {

QString text(const char16_t* value) {
    return QString::fromUtf16(value);
}

ManagerConfiguration configuration(const char16_t* issuer = u"https://tenant.example.com",
                                   const char16_t* clientID = u"client-123",
                                   const char16_t* audience = u"https://api.example.com/") {
    return ManagerConfiguration(*RawURL::parse(text(issuer)), text(clientID), text(audience),
                                *RawURL::parse(u"https://backend.example.com"),
                                ManagerConfiguration::defaultCallbackScheme.toString());
}

// 43 characters of the unpadded base64url alphabet: what 32 random bytes become.
bool isEncodedRandom(const QString& value) {
    if (value.size() != 43) {
        return false;
    }
    for (QChar c : value) {
        const bool letterOrDigit =
            (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (!letterOrDigit && c != u'-' && c != u'_') {
            return false;
        }
    }
    return true;
}

const char16_t* const rfcVerifier = u"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

TEST(PKCE, ChallengeOfTheRFC7636Example) {
    const PKCEPair pair(text(rfcVerifier));
    EXPECT_EQ(pair.verifier(), text(rfcVerifier));
    EXPECT_EQ(pair.challenge(), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(PKCE, VerifierLengthAndCharacters) {
    struct VerifierCase {
        const char* name;
        QString verifier;
        bool valid;
    };
    const QString a = QStringLiteral("a");
    const VerifierCase cases[] = {
        {"43 characters", a.repeated(43), true},
        {"128 characters", a.repeated(128), true},
        {"42 characters", a.repeated(42), false},
        {"129 characters", a.repeated(129), false},
        {"empty", QString(), false},
        {"every allowed character", text(u"ABCXYZabcxyz0189-._~") + a.repeated(23), true},
        {"plus", a.repeated(42) + u'+', false},
        {"slash", a.repeated(42) + u'/', false},
        {"equals", a.repeated(42) + u'=', false},
        {"space", a.repeated(42) + u' ', false},
        {"non-ASCII letter", a.repeated(42) + QChar(0xE4), false},
    };
    for (const VerifierCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCodeOf<PKCEError>([&] { PKCEPair{c.verifier}; }),
                  c.valid ? std::nullopt : std::optional(PKCEErrorCode::invalidVerifier));
    }
}

TEST(PKCE, NewPairsAndTransactionsAreFreshAndWellFormed) {
    const PKCEPair first;
    const PKCEPair second;
    EXPECT_TRUE(isEncodedRandom(first.verifier()));
    EXPECT_EQ(first, PKCEPair(first.verifier()));
    EXPECT_NE(first.verifier(), second.verifier());

    const OAuthLoginTransaction one(configuration());
    const OAuthLoginTransaction two(configuration());
    for (const OAuthLoginTransaction* transaction : {&one, &two}) {
        EXPECT_TRUE(isEncodedRandom(transaction->state()));
        EXPECT_TRUE(isEncodedRandom(transaction->codeVerifier()));
        EXPECT_NE(transaction->state(), transaction->codeVerifier());
    }
    EXPECT_NE(one.state(), two.state());
    EXPECT_NE(one.codeVerifier(), two.codeVerifier());
    // The URL carries the challenge of the transaction's own verifier.
    EXPECT_TRUE(one.authorizationURL().query().contains(QStringLiteral("code_challenge=") +
                                                        PKCEPair(one.codeVerifier()).challenge()));
}

TEST(PKCE, SuppliedStateMustHold32To256Bytes) {
    struct StateCase {
        const char* name;
        QString state;
        bool valid;
    };
    const QString s = QStringLiteral("s");
    const StateCase cases[] = {
        {"31 bytes", s.repeated(31), false},
        {"32 bytes", s.repeated(32), true},
        {"256 bytes", s.repeated(256), true},
        {"257 bytes", s.repeated(257), false},
        {"empty", QString(), false},
        {"32 bytes in 16 two-byte characters", QString(16, QChar(0xE4)), true},
        {"30 bytes in 15 two-byte characters", QString(15, QChar(0xE4)), false},
    };
    const PKCEPair pair(text(rfcVerifier));
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            errorCodeOf<PKCEError>([&] { OAuthLoginTransaction(configuration(), pair, c.state); }),
            c.valid ? std::nullopt : std::optional(PKCEErrorCode::randomGenerationFailed));
    }
}

TEST(PKCE, AuthorizeURLHasTheEightItemsInOrder) {
    const PKCEPair pair(text(rfcVerifier));
    const QString state = QStringLiteral("state-0123456789-0123456789-abcdef");
    const QByteArray expected =
        "https://tenant.example.com/authorize"
        "?response_type=code"
        "&client_id=client-123"
        "&redirect_uri=de.varnelaudio.softwaremanager%3A%2F%2Fauth%2Fcallback"
        "&scope=openid%20profile%20offline_access"
        "&audience=https%3A%2F%2Fapi.example.com%2F"
        "&state=state-0123456789-0123456789-abcdef"
        "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
        "&code_challenge_method=S256";
    for (const char16_t* issuer : {u"https://tenant.example.com", u"https://tenant.example.com/"}) {
        SCOPED_TRACE(text(issuer).toStdString());
        const OAuthLoginTransaction transaction(configuration(issuer), pair, state);
        EXPECT_EQ(transaction.authorizationURL().toEncoded(), expected);
        EXPECT_EQ(transaction.authorizationURL().path(), QStringLiteral("/authorize"));
        EXPECT_EQ(transaction.state(), state);
        EXPECT_EQ(transaction.codeVerifier(), text(rfcVerifier));
    }
}

// Values are encoded with only the unreserved characters left as they are, so that query
// delimiters inside a value cannot split or end it.
TEST(PKCE, QueryValuesKeepDelimitersEncoded) {
    const PKCEPair pair(text(rfcVerifier));
    const OAuthLoginTransaction transaction(configuration(u"https://tenant.example.com:8443",
                                                          u"a+b&c=d#e~f.g_h-i",
                                                          u"urn:api?x=1&y=%2"),
                                            pair, QStringLiteral("ä").repeated(16));
    const QByteArray url = transaction.authorizationURL().toEncoded();
    EXPECT_TRUE(url.startsWith("https://tenant.example.com:8443/authorize?response_type=code&"));
    EXPECT_TRUE(url.contains("&client_id=a%2Bb%26c%3Dd%23e~f.g_h-i&")) << url.constData();
    EXPECT_TRUE(url.contains("&audience=urn%3Aapi%3Fx%3D1%26y%3D%252&")) << url.constData();
    EXPECT_TRUE(url.contains(QByteArray("&state=") + QByteArray("%C3%A4").repeated(16) + '&'))
        << url.constData();
    EXPECT_FALSE(url.contains('#'));

    QStringList names;
    for (const QString& item :
         transaction.authorizationURL().query(QUrl::FullyEncoded).split(u'&')) {
        names.append(item.section(u'=', 0, 0));
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("response_type"), QStringLiteral("client_id"),
                                  QStringLiteral("redirect_uri"), QStringLiteral("scope"),
                                  QStringLiteral("audience"), QStringLiteral("state"),
                                  QStringLiteral("code_challenge"),
                                  QStringLiteral("code_challenge_method")}));
}

} // namespace
