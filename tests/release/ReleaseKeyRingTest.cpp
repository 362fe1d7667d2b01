#include "ErrorOf.h"
#include "ReleaseErrorPrinters.h"
#include "TestReleaseSigning.h"

#include "common/Base64URL.h"
#include "release/ReleaseKeyRing.h"
#include "release/ReleaseManifest.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace varnel {
namespace {

using Variables = std::map<QString, QString>;

QProcessEnvironment environmentOf(const Variables& variables) {
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables) {
        environment.insert(name, value);
    }
    return environment;
}

const QString keysName = QStringLiteral("VarnelReleasePublicKeys");
const QString deniedName = QStringLiteral("VarnelReleaseDeniedKeyIDs");
const QString keysVariable = QStringLiteral("VARNEL_RELEASE_PUBLIC_KEYS_JSON");
const QString deniedVariable = QStringLiteral("VARNEL_RELEASE_DENIED_KEY_IDS");

const QByteArray firstKey(32, '\x11');
const QByteArray secondKey(32, '\x22');

QString encoded(const QByteArray& key) {
    return Base64URL::encode(key);
}

PropertyListValue text(const QString& value) {
    return PropertyListValue(value);
}
PropertyListValue table(PropertyListDictionary entries) {
    return PropertyListValue(std::move(entries));
}
PropertyListValue list(PropertyListArray elements) {
    return PropertyListValue(std::move(elements));
}

const ReleaseManifestError malformed(ReleaseManifestErrorCode::malformed);

std::map<QString, Ed25519PublicKey>
keyMap(std::initializer_list<std::pair<QString, QByteArray>> keys) {
    std::map<QString, Ed25519PublicKey> result;
    for (const auto& [keyId, key] : keys) {
        result.emplace(keyId, Ed25519PublicKey(key));
    }
    return result;
}

TEST(ReleaseKeyRingTest, FromBundleInfoReadsKeysAndRevokedIdentifiers) {
    const BundleInfo info{
        {keysName, table({{QStringLiteral("rel-first"), text(encoded(firstKey))},
                          {QStringLiteral("rel-second"), text(encoded(secondKey))}})},
        {deniedName, list({text(QStringLiteral("rel-second")), text(QStringLiteral("rel-gone")),
                           text(QStringLiteral("rel-gone"))})},
    };
    const ReleaseKeyRing ring = ReleaseKeyRing::fromBundleInfo(info);
    EXPECT_EQ(ring.keys(), keyMap({{QStringLiteral("rel-first"), firstKey},
                                   {QStringLiteral("rel-second"), secondKey}}));
    EXPECT_EQ(ring.deniedKeyIds(),
              (std::set<QString>{QStringLiteral("rel-gone"), QStringLiteral("rel-second")}));

    // The composition root's factory reads the property list alone.
    const QProcessEnvironment environment = environmentOf(
        {{keysVariable, QStringLiteral("{}")}, {deniedVariable, QStringLiteral("rel-first")}});
    EXPECT_EQ(ReleaseKeyRing::fromRuntime(environment, info), ring);
    EXPECT_EQ(test::errorOf<ReleaseManifestError>(
                  [&] { ReleaseKeyRing::fromRuntime(environment, BundleInfo{}); }),
              malformed);
}

TEST(ReleaseKeyRingTest, FromBundleInfoIgnoresADeniedListOfAnotherShape) {
    const PropertyListValue keys = table({{QStringLiteral("rel-first"), text(encoded(firstKey))}});
    for (const PropertyListValue& denied :
         {text(QStringLiteral("rel-first")), PropertyListValue(std::int64_t{1}),
          list({text(QStringLiteral("rel-first")), PropertyListValue(true)})}) {
        const ReleaseKeyRing ring =
            ReleaseKeyRing::fromBundleInfo({{keysName, keys}, {deniedName, denied}});
        EXPECT_TRUE(ring.deniedKeyIds().empty());
        EXPECT_EQ(ring.keys().size(), 1u);
    }
}

TEST(ReleaseKeyRingTest, FromBundleInfoRefusesABadTable) {
    const auto withKey = [](const QString& keyId, const PropertyListValue& key) {
        return BundleInfo{{keysName, table({{keyId, key}})}};
    };
    const QString id = QStringLiteral("rel-first");
    const struct {
        const char* name;
        BundleInfo info;
    } cases[] = {
        {"empty property list", {}},
        {"table as list", {{keysName, list({text(encoded(firstKey))})}}},
        {"table as text", {{keysName, text(encoded(firstKey))}}},
        {"key of 31 bytes", withKey(id, text(encoded(firstKey.first(31))))},
        {"key of 33 bytes", withKey(id, text(encoded(firstKey + 'x')))},
        {"padded key", withKey(id, text(encoded(firstKey) + u'='))},
        {"standard base64 key",
         withKey(id, text(QString::fromLatin1(QByteArray(32, '\xfb').toBase64())))},
        {"key as data", withKey(id, PropertyListValue(firstKey))},
        {"upper-case identifier", withKey(QStringLiteral("rel-First"), text(encoded(firstKey)))},
        {"identifier without prefix",
         withKey(QStringLiteral("first-key"), text(encoded(firstKey)))},
        {"invalid revoked identifier",
         {{keysName, table({{id, text(encoded(firstKey))}})},
          {deniedName, list({text(QStringLiteral("rel-X"))})}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            test::errorOf<ReleaseManifestError>([&] { ReleaseKeyRing::fromBundleInfo(c.info); }),
            malformed)
            << c.name;
    }
}

TEST(ReleaseKeyRingTest, AnEmptyTableTrustsNothing) {
    const ReleaseKeyRing ring = ReleaseKeyRing::fromBundleInfo({{keysName, table({})}});
    EXPECT_TRUE(ring.keys().empty());
    EXPECT_EQ(test::errorOf<ReleaseManifestError>([&] {
                  ReleaseManifestVerifier(ring).verify(
                      test::signedManifest(test::typicalSignedRelease()),
                      u"de.varnelaudio.varnelsynthesizer", u"stable", u"1.0.0", u"14.0", u"x86_64");
              }),
              ReleaseManifestError(ReleaseManifestErrorCode::unknownKey));
}

TEST(ReleaseKeyRingTest, FromEnvironment) {
    EXPECT_EQ(ReleaseKeyRing::fromEnvironment(QProcessEnvironment()), ReleaseKeyRing({}, {}));

    const QString table = QStringLiteral(R"({"rel-first": "%1", "rel-second": "%2"})")
                              .arg(encoded(firstKey), encoded(secondKey));
    const ReleaseKeyRing ring = ReleaseKeyRing::fromEnvironment(environmentOf(
        {{keysVariable, table}, {deniedVariable, QStringLiteral(",rel-first,,rel-other,")}}));
    EXPECT_EQ(ring.keys(), keyMap({{QStringLiteral("rel-first"), firstKey},
                                   {QStringLiteral("rel-second"), secondKey}}));
    EXPECT_EQ(ring.deniedKeyIds(),
              (std::set<QString>{QStringLiteral("rel-first"), QStringLiteral("rel-other")}));

    const struct {
        const char* name;
        Variables variables;
    } refused[] = {
        {"revoked identifier with a space", {{deniedVariable, QStringLiteral(" rel-first")}}},
        {"table not JSON", {{keysVariable, QStringLiteral("{")}}},
        {"table as array", {{keysVariable, QStringLiteral("[]")}}},
        {"key as number", {{keysVariable, QStringLiteral(R"({"rel-first": 1})")}}},
        {"key of 31 bytes",
         {{keysVariable,
           QStringLiteral(R"({"rel-first": "%1"})").arg(encoded(firstKey.first(31)))}}},
        {"identifier twice",
         {{keysVariable, QStringLiteral(R"({"rel-first": "%1", "rel-first": "%2"})")
                             .arg(encoded(firstKey), encoded(secondKey))}}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(test::errorOf<ReleaseManifestError>(
                      [&] { ReleaseKeyRing::fromEnvironment(environmentOf(c.variables)); }),
                  malformed)
            << c.name;
    }
}

TEST(ReleaseKeyRingTest, TheInitializerChecksItsInvariants) {
    EXPECT_EQ(test::errorOf<ReleaseManifestError>([] {
                  ReleaseKeyRing({{QStringLiteral("rel-first"), firstKey + 'x'}}, {});
              }),
              malformed);
    EXPECT_EQ(
        test::errorOf<ReleaseManifestError>([] { ReleaseKeyRing({}, {QStringLiteral("rel-ab")}); }),
        malformed);
    const ReleaseKeyRing both({{QStringLiteral("rel-first"), firstKey}},
                              {QStringLiteral("rel-first")});
    EXPECT_EQ(both.keys().size(), 1u);
    EXPECT_TRUE(both.deniedKeyIds().contains(QStringLiteral("rel-first")));
}

} // namespace
} // namespace varnel
