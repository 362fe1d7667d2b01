#include "TestReleaseSigning.h"

#include "common/Base64URL.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace varnel::test {

QString testOnlyReleasePrivateKeyPath() {
    return qEnvironmentVariable("VARNEL_TEST_DATA") +
           QStringLiteral("/release/test-only-release-signing-key.pem");
}

ReleaseKeyRing testOnlyReleaseKeyRing(std::set<QString> deniedKeyIds) {
    return ReleaseKeyRing({{testOnlyReleaseKeyId, *Base64URL::decode(testOnlyReleasePublicKey)}},
                          std::move(deniedKeyIds));
}

QByteArray signWithTestOnlyReleaseKey(QByteArrayView message) {
    QFile file(testOnlyReleasePrivateKeyPath());
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("the test-only release signing key is missing");
    }
    const QByteArray pem = file.readAll();
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), pem.size()),
                                                        BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    QByteArray signature(64, '\0');
    std::size_t length = static_cast<std::size_t>(signature.size());
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<std::size_t>(message.size())) != 1 ||
        length != 64) {
        throw std::runtime_error("signing with the test-only release key failed");
    }
    return signature;
}

nlohmann::json typicalSignedRelease() {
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
    const std::string signedText = signedPart.dump();
    const nlohmann::json manifest = {
        {"schema", "varnel-release-manifest/v1"},
        {"signed", signedPart},
        {"signature", Base64URL::encode(signWithTestOnlyReleaseKey(signedText)).toStdString()},
    };
    return QByteArray::fromStdString(manifest.dump());
}

} // namespace varnel::test
