/*
 * Tests how update settings are read from bundle info and how SoftwareUpdater checks a signed
 * feed. The first test runs a table of bundle-info dictionaries through
 * SoftwareUpdateSettings::fromBundleInfo and expects settings only where every entry is valid. The
 * second test starts an HTTPS test server trusted through a test certificate authority and points
 * the settings at its feed path. It then gives the server one answer per case, runs check()
 * synchronously and compares the resulting offer or error code. Finally it inspects the requests
 * the server recorded.
 */
#include "release/SoftwareUpdater.h"

#include "ErrorOf.h"
#include "HTTPSTestServer.h"
#include "RunSync.h"
#include "TestReleaseSigning.h"

#include "common/Base64URL.h"
#include "http/NetworkAccessHTTPClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace varnel;
using namespace varnel::test;
using Code = SoftwareUpdateErrorCode;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString goodFeed = QStringLiteral("https://updates.example.com/manager/feed.json");

// Only arguments that hold a value become keys, so std::nullopt makes an entry absent, which the
// cases treat separately from an entry of the wrong type.
BundleInfo bundleInfo(std::optional<PropertyListValue> ready, std::optional<PropertyListValue> feed,
                      std::optional<PropertyListValue> key) {
    BundleInfo info;
    if (ready) {
        info[QStringLiteral("VarnelConfigurationReady")] = *ready;
    }
    if (feed) {
        info[QStringLiteral("VarnelUpdateFeedURL")] = *feed;
    }
    if (key) {
        info[QStringLiteral("VarnelUpdatePublicKey")] = *key;
    }
    return info;
}

// The feed is signed with the test release key and dumped with an indent of 2. The default page
// equals the page URL that FeedTable expects in its offers.
std::string feedBody(const std::string& version,
                     const std::string& page = "https://example.com/m") {
    const nlohmann::json signedPart = {{"version", version}, {"download_page", page}};
    return signedUpdateFeed(signedPart).dump(2);
}

} // namespace

TEST(SoftwareUpdaterTest, SettingsAreUsableOnlyWhenEveryCheckPasses) {
    const QString key = testOnlyReleasePublicKeyBase64();
    // The raw key bytes are used to build the data-typed, 31-byte and 33-byte variants below.
    const QByteArray raw = *Base64URL::decode(testOnlyReleasePublicKey);
    struct Case {
        const char* name;
        BundleInfo info;
        bool usable;
    };
    // Only the first two cases are usable. The rest expect rejection when the ready flag is not
    // boolean true, when the feed is not an https URL string with a lower-case scheme, a host and
    // no user info, or when the key is not padded standard base64 of the same length as the raw
    // test key.
    const Case cases[] = {
        {"complete", bundleInfo(true, goodFeed, key), true},
        {"port and path", bundleInfo(true, QStringLiteral("https://127.0.0.1:8443/f?x=1"), key),
         true},
        {"not ready", bundleInfo(false, goodFeed, key), false},
        {"ready missing", bundleInfo(std::nullopt, goodFeed, key), false},
        {"ready as text", bundleInfo(QStringLiteral("true"), goodFeed, key), false},
        {"feed missing", bundleInfo(true, std::nullopt, key), false},
        {"feed as data", bundleInfo(true, goodFeed.toUtf8(), key), false},
        {"feed not a URL", bundleInfo(true, QStringLiteral("https://exa mple.com/"), key), false},
        {"plain http", bundleInfo(true, QStringLiteral("http://updates.example.com/f"), key),
         false},
        {"upper-case scheme",
         bundleInfo(true, QStringLiteral("HTTPS://updates.example.com/f"), key), false},
        {"no scheme", bundleInfo(true, QStringLiteral("//updates.example.com/f"), key), false},
        {"no host", bundleInfo(true, QStringLiteral("https:///f"), key), false},
        {"user name", bundleInfo(true, QStringLiteral("https://me@updates.example.com/f"), key),
         false},
        {"user and password",
         bundleInfo(true, QStringLiteral("https://me:pw@updates.example.com/f"), key), false},
        {"key missing", bundleInfo(true, goodFeed, std::nullopt), false},
        {"key as data", bundleInfo(true, goodFeed, raw), false},
        {"key of 31 bytes",
         bundleInfo(true, goodFeed, QString::fromLatin1(raw.left(31).toBase64())), false},
        {"key of 33 bytes", bundleInfo(true, goodFeed, QString::fromLatin1((raw + 'x').toBase64())),
         false},
        {"key with a line break", bundleInfo(true, goodFeed, key.left(20) + u'\n' + key.mid(20)),
         false},
        {"key without padding", bundleInfo(true, goodFeed, key.chopped(1)), false},
        {"key in base64url", bundleInfo(true, goodFeed, testOnlyReleasePublicKey), false},
    };
    // SCOPED_TRACE attaches the case name to any failed expectation in the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = SoftwareUpdateSettings::fromBundleInfo(c.info);
        EXPECT_EQ(settings.has_value(), c.usable);
    }
    // The "complete" case is parsed again so that the parsed feed URL and key can be checked.
    const auto settings = SoftwareUpdateSettings::fromBundleInfo(cases[0].info);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->feedURL, QUrl(goodFeed));
    EXPECT_TRUE(settings->publicKey.isUsable());
}

TEST(SoftwareUpdaterTest, FeedTable) {
    TestCertificateAuthority authority;
    HTTPSTestServer server(authority);
    const auto http = std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration());
    const auto settings = SoftwareUpdateSettings::fromBundleInfo(
        bundleInfo(true, server.url(QStringLiteral("/feed.json")).toString(),
                   testOnlyReleasePublicKeyBase64()));
    ASSERT_TRUE(settings);

    std::string tampered = feedBody("1.5.0");
    // Replacing the first "1.5.0" with "9.5.0" keeps the text the same length and valid JSON but
    // alters the signed version, so the signature no longer matches.
    tampered.replace(tampered.find("1.5.0"), 5, "9.5.0");
    struct Case {
        const char* name;
        TestResponse answer;
        std::optional<SoftwareUpdateOffer> offer;
        std::optional<Code> error;
    };
    const QUrl page(QStringLiteral("https://example.com/m"));
    // The current version is 1.4.0, so the offer's flag is true only for a newer version. For
    // example, 1.10.0 counts as newer even though the text "1.10.0" sorts before "1.4.0". A body
    // of 64 KiB plus one byte, a 404 or a 302 is expected to give unavailable. Malformed content
    // is expected to give invalidFeed.
    const Case cases[] = {
        {"newer", TestResponse::json(200, feedBody("1.5.0")), {{u"1.5.0"_s, page, true}}, {}},
        {"same", TestResponse::json(200, feedBody("1.4.0")), {{u"1.4.0"_s, page, false}}, {}},
        {"older", TestResponse::json(200, feedBody("1.3.9")), {{u"1.3.9"_s, page, false}}, {}},
        {"numbers, not text",
         TestResponse::json(200, feedBody("1.10.0")),
         {{u"1.10.0"_s, page, true}},
         {}},
        {"bad signature", TestResponse::json(200, tampered), {}, Code::invalidSignature},
        {"oversized",
         TestResponse::json(200, std::string(64 * 1024 + 1, ' ')),
         {},
         Code::unavailable},
        {"not found", TestResponse::json(404, "{}"), {}, Code::unavailable},
        {"redirect not followed",
         TestResponse::redirect(302, "https://example.com/"),
         {},
         Code::unavailable},
        {"not JSON", TestResponse::json(200, "<html/>"), {}, Code::invalidFeed},
        {"invalid version", TestResponse::json(200, feedBody("1.5")), {}, Code::invalidFeed},
        {"http download page",
         TestResponse::json(200, feedBody("1.5.0", "http://example.com/m")),
         {},
         Code::invalidFeed},
        {"unknown member",
         TestResponse::json(200, R"({"schema": "varnel-manager-update-feed/v1", "signed": {},
                                     "signature": "", "extra": 1})"),
         {},
         Code::invalidFeed},
    };
    const SoftwareUpdater updater(*settings, http, QStringLiteral("1.4.0"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets the answer for the same path that the settings point at.
        server.route("GET", "/feed.json", c.answer);
        if (c.offer) {
            EXPECT_EQ(runSync(updater.check()), *c.offer);
        } else {
            // errorCodeOf yields the code of a thrown SoftwareUpdateError, which is compared with
            // the case's expected optional code.
            EXPECT_EQ(errorCodeOf<SoftwareUpdateError>([&] { runSync(updater.check()); }), c.error);
        }
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // Only the first recorded request is checked, and it must ask for JSON.
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}
