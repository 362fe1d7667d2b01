/*
 * Gives release tests the test-only signing key pair. The public key is offered as a one-key trust
 * ring and in standard base64. The private key is read from a PEM file under the VARNEL_TEST_DATA
 * directory and used to sign manifests and update feeds. typicalSignedRelease builds a valid
 * signed part that tests may alter before passing it to signedManifest or signedUpdateFeed. Those
 * two differ only in the schema name and in returning compact text or a JSON value.
 */
#include "TestReleaseSigning.h"

#include "common/Base64URL.h"

#include <QFile>

#include <stdexcept>

namespace varnel::test {

QString testOnlyReleasePrivateKeyPath() {
    return qEnvironmentVariable("VARNEL_TEST_DATA") +
           QStringLiteral("/release/test-only-release-signing-key.pem");
}

QString testOnlyReleasePublicKeyBase64() {
    // Decodes the base64url public key and re-encodes it in standard base64. The dereference
    // assumes decoding succeeds.
    return QString::fromLatin1(Base64URL::decode(testOnlyReleasePublicKey)->toBase64());
}

ReleaseKeyRing testOnlyReleaseKeyRing(std::set<QString> deniedKeyIds) {
    // One trusted key under testOnlyReleaseKeyId. The denied ids go to the ring unchanged, so a
    // test can deny the very key it signs with.
    return ReleaseKeyRing({{testOnlyReleaseKeyId, *Base64URL::decode(testOnlyReleasePublicKey)}},
                          std::move(deniedKeyIds));
}

namespace {

// The test-only private key, read once.
const demo::SigningKey& testOnlyReleaseKey() {
    // Function-local static: the file is read on first use only, and initialization is
    // thread-safe. If reading throws, the key counts as not initialized and the next call tries
    // again.
    static const demo::SigningKey key = [] {
        QFile file(testOnlyReleasePrivateKeyPath());
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the test-only release key");
        }
        return demo::SigningKey(file.readAll().toStdString());
    }();
    return key;
}

} // namespace

nlohmann::json typicalSignedRelease() {
    // Built fresh on each call, so a test may change any field of its own copy without touching
    // other tests.
    return {
        {"key_id", testOnlyReleaseKeyId.toStdString()},
        {"product_id", "de.varnelaudio.varnelsynthesizer"},
        {"version", "1.4.2"},
        {"build", 1042},
        {"channel", "stable"},
        {"published_at", "2025-03-14T09:30:00Z"},
        {"minimum_manager_version", "1.0.0"},
        {"release_notes_url", "https://www.varnelaudio.de/synthesizer/releases/1.4.2"},
        {"platform",
         {{"os", "macos"}, {"minimum_version", "12.0"}, {"architectures", {"arm64", "x86_64"}}}},
        {"artifacts",
         {{
             {"artifact_id", "varnel-synthesizer-1.4.2"},
             {"kind", "pkg"},
             {"url", "https://downloads.varnelaudio.de/synthesizer/1.4.2/VarnelSynthesizer.pkg"},
             {"size_bytes", 73400320},
             {"sha256", "4f1c3a9e6b3d4e8f9a7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6"},
             {"installer_id", "de.varnelaudio.varnelsynthesizer.pkg"},
             {"notarization",
              {{"status", "accepted"},
               {"job_id", "2f1c4a9e-6b3d-4e8f-9a7c-1d2e3f4a5b6c"},
               {"stapled", true}}},
             {"requires_user_authorization", true},
         }}},
    };
}

QByteArray signedManifest(const nlohmann::json& signedPart) {
    // The signed document is dumped as compact JSON bytes under the manifest schema name.
    return QByteArray::fromStdString(
        testOnlyReleaseKey().signedDocument("varnel-release-manifest/v1", signedPart).dump());
}

nlohmann::json signedUpdateFeed(const nlohmann::json& signedPart) {
    // The same signing under the update-feed schema name, returned as a JSON value rather than
    // text.
    return testOnlyReleaseKey().signedDocument("varnel-manager-update-feed/v1", signedPart);
}

} // namespace varnel::test
