#include "ErrorOf.h"
#include "ReleaseErrorPrinters.h"
#include "TestReleaseSigning.h"

#include "common/Base64URL.h"
#include "common/Version.h"
#include "release/ReleaseManifest.h"
#include "release/SystemArchitecture.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>

namespace varnel {

namespace {

using Json = nlohmann::json;
using Code = ReleaseManifestErrorCode;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// The arguments of one verify call, as the callers pass them unless a case changes one.
struct Call {
    QString productId = product;
    QString channel = QStringLiteral("stable");
    QString managerVersion = QStringLiteral("1.0.0");
    QString macOSVersion = QStringLiteral("14.0");
    QString architecture = QStringLiteral("x86_64");
};

VerifiedRelease verify(const ReleaseManifestVerifier& verifier, const QByteArray& manifest,
                       const Call& call = {}) {
    return verifier.verify(manifest, call.productId, call.channel, call.managerVersion,
                           call.macOSVersion, call.architecture);
}

// The error a verification ends with, or nothing when it passes.
std::optional<Code> errorOf(const ReleaseManifestVerifier& verifier, const QByteArray& manifest,
                            const Call& call = {}) {
    const auto error =
        test::errorOf<ReleaseManifestError>([&] { verify(verifier, manifest, call); });
    return error ? std::optional(error->code()) : std::nullopt;
}

QByteArray signedWith(const std::function<void(Json&)>& change) {
    Json signedPart = test::typicalSignedRelease();
    change(signedPart);
    return test::signedManifest(signedPart);
}

// A correctly signed manifest whose envelope is changed afterwards.
QByteArray envelopeWith(const std::function<void(Json&)>& change) {
    Json envelope = Json::parse(test::signedManifest(test::typicalSignedRelease()).toStdString());
    change(envelope);
    return QByteArray::fromStdString(envelope.dump());
}

Json& firstArtifact(Json& signedPart) {
    return signedPart["artifacts"][0];
}

// ---------------------------------------------------------------------------------------------
// Golden manifest: the signature is made by the openssl tool over a canonical text written out
// here by hand, never by our serialiser.

// What a release service signs: the signed part, compact, keys sorted, "/" as it is.
QByteArray canonicalSignedText(bool withNullNotes) {
    return QByteArrayLiteral(
               R"({"artifacts":[{"artifact_id":"varnel-synthesizer-1.4.2",)"
               R"("installer_id":"de.varnelaudio.varnelsynthesizer.pkg","kind":"pkg",)"
               R"("notarization":{"job_id":"2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c",)"
               R"("stapled":true,"status":"accepted"},"requires_user_authorization":true,)"
               R"("sha256":"4f1c3a9e6b3d4e8f9a7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6",)"
               R"("size_bytes":73400320,)"
               R"("url":"https://downloads.varnelaudio.de/synthesizer/1.4.2/VarnelSynthesizer.pkg"}],)"
               R"("build":1042,"channel":"stable","key_id":"rel-test-only-2025",)"
               R"("minimum_manager_version":"1.0.0",)"
               R"("platform":{"architectures":["arm64","x86_64"],"minimum_version":"12.0",)"
               R"("os":"macos"},"product_id":"de.varnelaudio.varnelsynthesizer",)"
               R"("published_at":"2025-03-14T09:30:00+01:00",)") +
           (withNullNotes ? QByteArrayLiteral(R"("release_notes_url":null,)") : QByteArray()) +
           QByteArrayLiteral(R"("version":"1.4.2"})");
}

// The same release as received: members in another order, whitespace, "\/" and "\u0061"
// escapes.
QByteArray receivedManifest(bool withNullNotes, const QString& signature) {
    QByteArray text = QByteArrayLiteral(R"({
  "signature": "@SIGNATURE@",
  "signed": {
    "version": "1.4.2",
    "product_id": "de.varnelaudio.varnelsynthesizer",@NOTES@
    "platform": { "os": "m\u0061cos",	"architectures": [ "arm64", "x86_64" ], "minimum_version": "12.0" },
    "key_id": "rel-test-only-2025",
    "channel": "st\u0061ble",
    "build": 1042,
    "published_at": "2025-03-14T09:30:00+01:00",
    "minimum_manager_version": "1.0.0",
    "artifacts": [
      {
        "url": "https:\/\/downloads.varnelaudio.de\/synthesizer\/1.4.2\/VarnelSynthesizer.pkg",
        "size_bytes": 73400320,
        "requires_user_authorization": true,
        "notarization": { "stapled": true, "job_id": "2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c", "status": "accepted" },
        "sha256": "4f1c3a9e6b3d4e8f9a7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6",
        "kind": "pkg",
        "installer_id": "de.varnelaudio.varnelsynthesizer.pkg",
        "artifact_id": "varnel-synthesizer-1.4.2"
      }
    ]
  },
  "schema": "varnel-release-manifest\/v1"
}
)");
    text.replace("@NOTES@", withNullNotes ? "\r\n    \"release_notes_url\" : null ," : "");
    text.replace("@SIGNATURE@", signature.toUtf8());
    return text;
}

// Signs with `openssl pkeyutl -rawin` and the test-only key; gives unpadded base64url.
QString signWithOpenSSLTool(const QByteArray& message) {
    QTemporaryDir directory;
    const QString messagePath = directory.filePath(QStringLiteral("signed.json"));
    QFile file(messagePath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(message);
    file.close();

    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                   QStringLiteral("-inkey"), test::testOnlyReleasePrivateKeyPath(),
                   QStringLiteral("-in"), messagePath});
    EXPECT_TRUE(openssl.waitForFinished(-1));
    EXPECT_EQ(openssl.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const QByteArray signature = openssl.readAllStandardOutput();
    EXPECT_EQ(signature.size(), 64);
    return QString::fromLatin1(
        signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

class GoldenManifest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        withNotesSignature = new QString(signWithOpenSSLTool(canonicalSignedText(true)));
        withoutNotesSignature = new QString(signWithOpenSSLTool(canonicalSignedText(false)));
    }
    static void TearDownTestSuite() {
        delete withNotesSignature;
        delete withoutNotesSignature;
    }

    static VerifiedRelease expectedRelease() {
        return {
            .productId = product,
            .version = QStringLiteral("1.4.2"),
            .build = 1042,
            .channel = QStringLiteral("stable"),
            .publishedAt = QStringLiteral("2025-03-14T09:30:00+01:00"),
            .releaseNotesURL = std::nullopt,
            .artifacts = {{
                .artifactId = QStringLiteral("varnel-synthesizer-1.4.2"),
                .kind = QStringLiteral("pkg"),
                .url = QUrl(QStringLiteral(
                    "https://downloads.varnelaudio.de/synthesizer/1.4.2/VarnelSynthesizer.pkg")),
                .sizeBytes = 73400320,
                .sha256 = QStringLiteral(
                    "4f1c3a9e6b3d4e8f9a7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6"),
                .installerId = QStringLiteral("de.varnelaudio.varnelsynthesizer.pkg"),
                .notarization = {.status = QStringLiteral("accepted"),
                                 .jobId = QStringLiteral("2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c"),
                                 .stapled = true},
                .requiresUserAuthorization = true,
            }},
        };
    }

    static inline QString* withNotesSignature = nullptr;
    static inline QString* withoutNotesSignature = nullptr;
    const ReleaseManifestVerifier verifier{test::testOnlyReleaseKeyRing()};
};

TEST_F(GoldenManifest, VerifiesAgainstASignatureMadeOutsideOurSerialiser) {
    EXPECT_EQ(verify(verifier, receivedManifest(true, *withNotesSignature)), expectedRelease());
    EXPECT_EQ(verify(verifier, receivedManifest(false, *withoutNotesSignature)), expectedRelease());
}

TEST_F(GoldenManifest, ANullNotesMemberIsPartOfTheSignedBytes) {
    EXPECT_EQ(errorOf(verifier, receivedManifest(false, *withNotesSignature)),
              Code::invalidSignature);
    EXPECT_EQ(errorOf(verifier, receivedManifest(true, *withoutNotesSignature)),
              Code::invalidSignature);
}

TEST_F(GoldenManifest, AnyChangedValueFailsTheSignatureButAnotherSpellingDoesNot) {
    const struct {
        const char* from;
        const char* to;
        std::optional<Code> expected;
    } changes[] = {
        {R"("version": "1.4.2")", R"("version": "1.4.3")", Code::invalidSignature},
        {R"("build": 1042)", R"("build": 1043)", Code::invalidSignature},
        {"st\\u0061ble", "beta", Code::wrongChannel},
        {"09:30:00+01:00", "08:30:00Z", Code::invalidSignature}, // the same instant
        {"73400320", "73400321", Code::invalidSignature},
        {"93a4b5c6", "93a4b5c7", Code::invalidSignature},
        {"VarnelSynthesizer.pkg", "VarnelSynthesizer2.pkg", Code::invalidSignature},
        {R"([ "arm64", "x86_64" ])", R"([ "x86_64", "arm64" ])", Code::invalidSignature},
        {R"("12.0")", R"("12.1")", Code::invalidSignature},
        {R"("1.0.0")", R"("0.9.0")", Code::invalidSignature},
        {"9a7c-1d2e3f4a5b6c", "9a7c-1D2E3F4A5B6C", Code::invalidSignature},
        {"null", R"("https://www.varnelaudio.de/notes")", Code::invalidSignature},
        {"rel-test-only-2025", "rel-test-only-2026", Code::unknownKey},
        // Another spelling of the same values.
        {"m\\u0061cos", "macos", std::nullopt},
        {"\\/synthesizer\\/", "/synthesizer/", std::nullopt},
        {R"("build": 1042)", R"("build"  :  1042)", std::nullopt},
    };
    for (const auto& change : changes) {
        const QByteArray original = receivedManifest(true, *withNotesSignature);
        ASSERT_EQ(original.count(change.from), 1) << change.from;
        QByteArray changed = original;
        changed.replace(change.from, change.to);
        EXPECT_EQ(errorOf(verifier, changed), change.expected)
            << change.from << " -> " << change.to;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(ReleaseManifestVerifierTest, ATypicalManifestVerifiesForThisSystem) {
    const ReleaseManifestVerifier verifier(test::testOnlyReleaseKeyRing());
    ASSERT_TRUE(Version::parse(SystemArchitecture::macOSVersion(), 2));

    const VerifiedRelease release = verifier.verify(
        test::signedManifest(test::typicalSignedRelease()), product, QStringLiteral("stable"),
        QStringLiteral("1.0.0"), SystemArchitecture::macOSVersion(), SystemArchitecture::current());
    EXPECT_EQ(release.version, QStringLiteral("1.4.2"));
    EXPECT_EQ(release.releaseNotesURL,
              QUrl(QStringLiteral("https://www.varnelaudio.de/synthesizer/releases/1.4.2")));
    EXPECT_EQ(release.primaryArtifact().artifactId, QStringLiteral("varnel-synthesizer-1.4.2"));
}

// Each field rule on its own: a correctly signed manifest with one change either passes or is
// malformed.
TEST(ReleaseManifestVerifierTest, FieldRules) {
    const QByteArray testKey = *Base64URL::decode(test::testOnlyReleasePublicKey);
    const QString longestKeyId = QStringLiteral("rel-") + QString(48, u'k');
    const ReleaseManifestVerifier verifier(ReleaseKeyRing(
        {
            {test::testOnlyReleaseKeyId, testKey},
            {QStringLiteral("rel-abc"), testKey},
            {QStringLiteral("rel----"), testKey},
            {longestKeyId, testKey},
        },
        {}));
    const std::string url = "https://downloads.varnelaudio.de/";
    const auto urlOfLength = [&](std::size_t length) {
        return url + std::string(length - url.size(), 'a');
    };
    const auto artifactIdOfLength = [](std::size_t length) { return std::string(length, '7'); };
    const auto secondArtifact = [](Json& s, const char* id) {
        Json second = s["artifacts"][0];
        second["artifact_id"] = id;
        s["artifacts"].push_back(second);
    };

    const struct {
        const char* name;
        std::function<void(Json&)> change;
        bool passes;
    } cases[] = {
        // key_id
        {"key id of 7 characters", [](Json& s) { s["key_id"] = "rel-abc"; }, true},
        {"key id of hyphens", [](Json& s) { s["key_id"] = "rel----"; }, true},
        {"key id of 52 characters", [&](Json& s) { s["key_id"] = longestKeyId.toStdString(); },
         true},
        {"key id of 6 characters", [](Json& s) { s["key_id"] = "rel-ab"; }, false},
        {"key id of 53 characters",
         [&](Json& s) { s["key_id"] = longestKeyId.toStdString() + "k"; }, false},
        {"key id with upper-case R", [](Json& s) { s["key_id"] = "Rel-abc"; }, false},
        {"key id with underscore", [](Json& s) { s["key_id"] = "rel-a_c"; }, false},
        {"key id as number", [](Json& s) { s["key_id"] = 7; }, false},
        // version and build
        {"version with leading zeros", [](Json& s) { s["version"] = "01.04.02"; }, true},
        {"version of two parts", [](Json& s) { s["version"] = "1.4"; }, false},
        {"version of four parts", [](Json& s) { s["version"] = "1.4.2.1"; }, false},
        {"version with suffix", [](Json& s) { s["version"] = "1.4.2-beta"; }, false},
        {"build 1", [](Json& s) { s["build"] = 1; }, true},
        {"build at the 64-bit limit", [](Json& s) { s["build"] = INT64_MAX; }, true},
        {"build above the 64-bit limit", [](Json& s) { s["build"] = std::uint64_t(INT64_MAX) + 1; },
         false},
        {"build 0", [](Json& s) { s["build"] = 0; }, false},
        {"build negative", [](Json& s) { s["build"] = -1; }, false},
        {"build with a fraction", [](Json& s) { s["build"] = 1042.5; }, false},
        {"build as a whole floating number", [](Json& s) { s["build"] = 1042.0; }, false},
        {"build as text", [](Json& s) { s["build"] = "1042"; }, false},
        // published_at
        {"publication with offset",
         [](Json& s) { s["published_at"] = "2025-03-14T10:30:00+01:00"; }, true},
        {"publication with fraction", [](Json& s) { s["published_at"] = "2025-03-14T09:30:00.5Z"; },
         false},
        {"publication as a day", [](Json& s) { s["published_at"] = "2025-03-14"; }, false},
        {"minimum manager version of two parts",
         [](Json& s) { s["minimum_manager_version"] = "1.0"; }, false},
        // platform
        {"os in other case", [](Json& s) { s["platform"]["os"] = "macOS"; }, false},
        {"minimum system of one part", [](Json& s) { s["platform"]["minimum_version"] = "12"; },
         false},
        {"minimum system of three parts",
         [](Json& s) { s["platform"]["minimum_version"] = "12.0.1"; }, false},
        {"only x86_64", [](Json& s) { s["platform"]["architectures"] = {"x86_64"}; }, true},
        {"no architecture", [](Json& s) { s["platform"]["architectures"] = Json::array(); }, false},
        {"architecture twice",
         [](Json& s) {
             s["platform"]["architectures"] = {"x86_64", "x86_64"};
         },
         false},
        {"unknown architecture",
         [](Json& s) {
             s["platform"]["architectures"] = {"x86_64", "ppc"};
         },
         false},
        {"architecture as number", [](Json& s) { s["platform"]["architectures"] = {1}; }, false},
        // artifacts
        {"no artifact", [](Json& s) { s["artifacts"] = Json::array(); }, false},
        {"two artifacts", [&](Json& s) { secondArtifact(s, "varnel-synthesizer-1.4.2-b"); }, true},
        {"two artifacts of one id", [&](Json& s) { secondArtifact(s, "varnel-synthesizer-1.4.2"); },
         false},
        {"artifact id of 3",
         [&](Json& s) { firstArtifact(s)["artifact_id"] = artifactIdOfLength(3); }, true},
        {"artifact id of 101",
         [&](Json& s) { firstArtifact(s)["artifact_id"] = artifactIdOfLength(101); }, true},
        {"artifact id of 2",
         [&](Json& s) { firstArtifact(s)["artifact_id"] = artifactIdOfLength(2); }, false},
        {"artifact id of 102",
         [&](Json& s) { firstArtifact(s)["artifact_id"] = artifactIdOfLength(102); }, false},
        {"artifact id with dot and hyphen",
         [](Json& s) { firstArtifact(s)["artifact_id"] = "a.b-c"; }, true},
        {"artifact id starting with dot", [](Json& s) { firstArtifact(s)["artifact_id"] = ".abc"; },
         false},
        {"artifact id starting with hyphen",
         [](Json& s) { firstArtifact(s)["artifact_id"] = "-abc"; }, false},
        {"artifact id with upper case", [](Json& s) { firstArtifact(s)["artifact_id"] = "aBc"; },
         false},
        {"artifact id with underscore", [](Json& s) { firstArtifact(s)["artifact_id"] = "a_c"; },
         false},
        {"kind in upper case", [](Json& s) { firstArtifact(s)["kind"] = "PKG"; }, false},
        // URLs
        {"url with port and query",
         [](Json& s) {
             firstArtifact(s)["url"] = "https://downloads.varnelaudio.de:8443/a.pkg?t=1";
         },
         true},
        {"url of 2048 bytes", [&](Json& s) { firstArtifact(s)["url"] = urlOfLength(2048); }, true},
        {"url of 2049 bytes", [&](Json& s) { firstArtifact(s)["url"] = urlOfLength(2049); }, false},
        {"url over http",
         [](Json& s) { firstArtifact(s)["url"] = "http://downloads.varnelaudio.de/a.pkg"; }, false},
        {"url scheme in upper case",
         [](Json& s) { firstArtifact(s)["url"] = "HTTPS://downloads.varnelaudio.de/a.pkg"; },
         false},
        {"url with user",
         [](Json& s) { firstArtifact(s)["url"] = "https://user@downloads.varnelaudio.de/a.pkg"; },
         false},
        {"url with password",
         [](Json& s) {
             firstArtifact(s)["url"] = "https://user:secret@downloads.varnelaudio.de/a.pkg";
         },
         false},
        {"url with fragment",
         [](Json& s) { firstArtifact(s)["url"] = "https://downloads.varnelaudio.de/a.pkg#x"; },
         false},
        {"url without host", [](Json& s) { firstArtifact(s)["url"] = "https:///a.pkg"; }, false},
        {"url with space",
         [](Json& s) { firstArtifact(s)["url"] = "https://downloads.varnelaudio.de/a b.pkg"; },
         false},
        {"relative url", [](Json& s) { firstArtifact(s)["url"] = "/a.pkg"; }, false},
        // size, digest, identifiers, notarization
        {"size 1", [](Json& s) { firstArtifact(s)["size_bytes"] = 1; }, true},
        {"size 10 GiB", [](Json& s) { firstArtifact(s)["size_bytes"] = 10737418240LL; }, true},
        {"size 0", [](Json& s) { firstArtifact(s)["size_bytes"] = 0; }, false},
        {"size above 10 GiB", [](Json& s) { firstArtifact(s)["size_bytes"] = 10737418241LL; },
         false},
        {"size as text", [](Json& s) { firstArtifact(s)["size_bytes"] = "1"; }, false},
        {"digest in upper case",
         [](Json& s) {
             firstArtifact(s)["sha256"] =
                 "4F1C3A9E6B3D4E8F9A7C1D2E3F4A5B6C7D8E9F0A1B2C3D4E5F60718293A4B5C6";
         },
         false},
        {"digest of 63", [](Json& s) { firstArtifact(s)["sha256"] = std::string(63, 'a'); }, false},
        {"digest of 65", [](Json& s) { firstArtifact(s)["sha256"] = std::string(65, 'a'); }, false},
        {"invalid installer id", [](Json& s) { firstArtifact(s)["installer_id"] = "De.varnel"; },
         false},
        {"status in other case",
         [](Json& s) { firstArtifact(s)["notarization"]["status"] = "Accepted"; }, false},
        {"job id in upper case",
         [](Json& s) {
             firstArtifact(s)["notarization"]["job_id"] = "2F1C4A9E-6B3D-4E8F-9A7C-1D2E3F4A5B6C";
         },
         true},
        {"job id without hyphens",
         [](Json& s) {
             firstArtifact(s)["notarization"]["job_id"] = "2f1c4a9e6b3d4e8f9a7c1d2e3f4a5b6c";
         },
         false},
        {"not stapled", [](Json& s) { firstArtifact(s)["notarization"]["stapled"] = false; },
         false},
        {"stapled as text", [](Json& s) { firstArtifact(s)["notarization"]["stapled"] = "true"; },
         false},
        {"no user authorization",
         [](Json& s) { firstArtifact(s)["requires_user_authorization"] = false; }, false},
        // release notes
        {"notes null", [](Json& s) { s["release_notes_url"] = nullptr; }, true},
        {"notes absent", [](Json& s) { s.erase("release_notes_url"); }, true},
        {"notes as number", [](Json& s) { s["release_notes_url"] = 1; }, false},
        {"notes as object", [](Json& s) { s["release_notes_url"] = Json::object(); }, false},
        {"notes over http", [](Json& s) { s["release_notes_url"] = "http://www.varnelaudio.de/"; },
         false},
        // member sets
        {"extra signed member", [](Json& s) { s["extra"] = nullptr; }, false},
        {"extra platform member", [](Json& s) { s["platform"]["extra"] = nullptr; }, false},
        {"extra artifact member", [](Json& s) { firstArtifact(s)["extra"] = nullptr; }, false},
        {"extra notarization member",
         [](Json& s) { firstArtifact(s)["notarization"]["extra"] = nullptr; }, false},
        {"missing build", [](Json& s) { s.erase("build"); }, false},
        {"missing os", [](Json& s) { s["platform"].erase("os"); }, false},
        {"missing stapled", [](Json& s) { firstArtifact(s)["notarization"].erase("stapled"); },
         false},
        {"null version", [](Json& s) { s["version"] = nullptr; }, false},
        {"platform as array", [](Json& s) { s["platform"] = Json::array(); }, false},
        {"artifact as text", [](Json& s) { s["artifacts"] = {"a"}; }, false},
    };
    for (const auto& c : cases) {
        const std::optional<Code> expected =
            c.passes ? std::nullopt : std::optional(Code::malformed);
        EXPECT_EQ(errorOf(verifier, signedWith(c.change)), expected) << c.name;
    }
}

// Which check speaks first: each row changes one thing (or stacks faults of later checks on
// top of an earlier one) and names the error it must end with.
TEST(ReleaseManifestVerifierTest, Precedence) {
    const QByteArray valid = test::signedManifest(test::typicalSignedRelease());
    const QString signature = QString::fromStdString(Json::parse(valid.toStdString())["signature"]);
    const QByteArray signatureBytes = *Base64URL::decode(signature);

    const auto same = [&] { return valid; };
    const auto padded = [&](qsizetype size) {
        return [&, size] { return valid + QByteArray(size - valid.size(), ' '); };
    };
    const auto replaced = [&](const char* from, const char* to) {
        return [&, from, to] { return QByteArray(valid).replace(from, to); };
    };
    const auto signedRelease = [](std::function<void(Json&)> change) {
        return [change] { return signedWith(change); };
    };
    const auto envelope = [](std::function<void(Json&)> change) {
        return [change] { return envelopeWith(change); };
    };
    const auto withSignature = [&](QString text) {
        return envelope([text](Json& e) { e["signature"] = text.toStdString(); });
    };
    // Faults of every field rule, the key and the signature, plus `change`.
    const auto invalidFieldsAnd = [](std::function<void(Json&)> change) {
        return [change] {
            return envelopeWith([&](Json& e) {
                e["signed"]["version"] = "x";
                e["signed"]["key_id"] = "NOT A KEY";
                firstArtifact(e["signed"])["sha256"] = "";
                e["signature"] = "!";
                change(e["signed"]);
            });
        };
    };
    const auto duplicateKeyAmongLaterFaults = [&] {
        QByteArray text = invalidFieldsAnd([](Json& s) { s["product_id"] = "de.other.product"; })();
        text.replace("\"schema\":\"varnel-release-manifest/v1\"", "\"schema\":\"v2\"");
        return text.replace("\"signed\":{", "\"signed\":{\"key_id\":\"rel-abc\",");
    };
    const auto minimumSystem = [](const char* version) {
        return [version] {
            return signedWith([&](Json& s) { s["platform"]["minimum_version"] = version; });
        };
    };
    const std::set<QString> revokedTestKey{test::testOnlyReleaseKeyId};
    const std::set<QString> revokedOtherKey{QStringLiteral("rel-revoked")};

    const struct {
        const char* name;
        std::function<QByteArray()> manifest;
        std::optional<Code> expected;
        Call call = {};
        std::set<QString> denied = {};
    } rows[] = {
        // size
        {"exactly 1,048,576 bytes", padded(1'048'576), std::nullopt},
        {"1,048,577 bytes", padded(1'048'577), Code::documentTooLarge},
        {"1,048,577 bytes of no JSON", [] { return QByteArray(1'048'577, '\xff'); },
         Code::documentTooLarge},
        // strict syntax
        {"not UTF-8", replaced("synthesizer", "synth\xc3\x28sizer"), Code::malformed},
        {"trailing comma", replaced("\"x86_64\"]", "\"x86_64\",]"), Code::malformed},
        {"duplicate key beats every later fault", duplicateKeyAmongLaterFaults, Code::duplicateKey},
        // member sets and types
        {"top level array", [&] { return "[" + valid + "]"; }, Code::malformed},
        {"extra top-level member", envelope([](Json& e) { e["extra"] = nullptr; }),
         Code::malformed},
        {"missing signature", envelope([](Json& e) { e.erase("signature"); }), Code::malformed},
        {"signed part as text", envelope([](Json& e) { e["signed"] = "x"; }), Code::malformed},
        {"schema of the wrong type", envelope([](Json& e) { e["schema"] = 1; }), Code::malformed},
        {"signature of the wrong type", envelope([](Json& e) { e["signature"] = 64; }),
         Code::malformed},
        {"unknown schema", replaced("manifest/v1", "manifest/v2"), Code::unsupportedSchema},
        {"unknown schema after a type fault", envelope([](Json& e) {
             e["schema"] = "varnel-release-manifest/v2";
             e["signed"]["build"] = "1042";
         }),
         Code::malformed},
        // schema, product and channel before the field rules
        {"unknown schema before wrong product", envelope([](Json& e) {
             e["schema"] = "varnel-release-manifest/v2";
             e["signed"]["product_id"] = "de.other.product";
         }),
         Code::unsupportedSchema},
        {"wrong product despite invalid fields",
         invalidFieldsAnd([](Json& s) { s["product_id"] = "de.other.product"; }),
         Code::wrongProduct},
        {"invalid product that the caller expects",
         invalidFieldsAnd([](Json& s) { s["product_id"] = "De.Other"; }),
         Code::malformed,
         {.productId = QStringLiteral("De.Other")}},
        {"wrong product before wrong channel", invalidFieldsAnd([](Json& s) {
             s["product_id"] = "de.other.product";
             s["channel"] = "beta";
         }),
         Code::wrongProduct},
        {"wrong channel despite invalid fields",
         invalidFieldsAnd([](Json& s) { s["channel"] = "beta"; }), Code::wrongChannel},
        {"beta channel",
         signedRelease([](Json& s) { s["channel"] = "beta"; }),
         std::nullopt,
         {.channel = QStringLiteral("beta")}},
        {"unknown channel that the caller expects",
         signedRelease([](Json& s) { s["channel"] = "nightly"; }),
         Code::malformed,
         {.channel = QStringLiteral("nightly")}},
        // field rules, then the keys
        {"invalid field before an unknown key", signedRelease([](Json& s) {
             s["version"] = "1.4";
             s["key_id"] = "rel-unknown";
         }),
         Code::malformed},
        {"malformed key id first",
         envelope([](Json& e) {
             e["signed"]["key_id"] = "rel-AB";
             e["signature"] = "!";
         }),
         Code::malformed,
         {},
         revokedOtherKey},
        {"denied before unknown key",
         signedRelease([](Json& s) { s["key_id"] = "rel-revoked"; }),
         Code::deniedKey,
         {},
         revokedOtherKey},
        {"denied although trusted", same, Code::deniedKey, {}, revokedTestKey},
        {"unknown key before a bad signature", envelope([](Json& e) {
             e["signed"]["key_id"] = "rel-unknown";
             e["signature"] = "!";
         }),
         Code::unknownKey},
        // signature
        {"padded signature", withSignature(signature + QStringLiteral("==")),
         Code::invalidSignature},
        {"standard-alphabet signature",
         withSignature(QString::fromLatin1(signatureBytes.toBase64())), Code::invalidSignature},
        {"signature with a '+'", withSignature(u'+' + signature.sliced(1)), Code::invalidSignature},
        {"signature of 63 bytes", withSignature(Base64URL::encode(signatureBytes.first(63))),
         Code::invalidSignature},
        {"signature of 65 bytes", withSignature(Base64URL::encode(signatureBytes + 'x')),
         Code::invalidSignature},
        {"empty signature", withSignature(QString()), Code::invalidSignature},
        {"value changed after signing", envelope([](Json& e) { e["signed"]["build"] = 1043; }),
         Code::invalidSignature},
        {"bad signature before an old manager",
         envelope([](Json& e) { e["signed"]["minimum_manager_version"] = "9.0.0"; }),
         Code::invalidSignature},
        // manager, system, architecture
        {"manager at its minimum", same, std::nullopt},
        {"manager below 1.0.1",
         signedRelease([](Json& s) { s["minimum_manager_version"] = "1.0.1"; }),
         Code::incompatibleManager},
        {"manager below 2.0.0",
         signedRelease([](Json& s) { s["minimum_manager_version"] = "2.0.0"; }),
         Code::incompatibleManager},
        {"manager older than 1.0.0",
         same,
         Code::incompatibleManager,
         {.managerVersion = QStringLiteral("0.9.9")}},
        {"manager version not of three parts",
         same,
         Code::incompatibleManager,
         {.managerVersion = QStringLiteral("1.0")}},
        {"manager before system",
         same,
         Code::incompatibleManager,
         {.managerVersion = QStringLiteral("0.9.9"), .macOSVersion = QStringLiteral("11.0")}},
        {"system 12.7 below 13.0",
         minimumSystem("13.0"),
         Code::incompatibleSystem,
         {.macOSVersion = QStringLiteral("12.7")}},
        {"system at its minimum 13.0",
         minimumSystem("13.0"),
         std::nullopt,
         {.macOSVersion = QStringLiteral("13.0")}},
        {"system with patch and build",
         minimumSystem("13.4"),
         std::nullopt,
         {.macOSVersion = QStringLiteral("13.4.1 (22F82)")}},
        {"system of one number",
         same,
         Code::incompatibleSystem,
         {.macOSVersion = QStringLiteral("14")}},
        {"architecture not listed",
         signedRelease([](Json& s) { s["platform"]["architectures"] = {"arm64"}; }),
         Code::incompatibleSystem},
        {"architecture in other case",
         same,
         Code::incompatibleSystem,
         {.architecture = QStringLiteral("X86_64")}},
    };
    for (const auto& row : rows) {
        const ReleaseManifestVerifier verifier(test::testOnlyReleaseKeyRing(row.denied));
        EXPECT_EQ(errorOf(verifier, row.manifest(), row.call), row.expected) << row.name;
    }
}

} // namespace
} // namespace varnel
