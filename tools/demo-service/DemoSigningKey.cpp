/*
 * Wraps one Ed25519 private key held in the OpenSSL key pointer, made fresh or read back from PEM,
 * and uses it for every signing step of the demo. `sign` produces the raw 64-byte signature, and
 * `signedDocument` builds on it by signing the JSON's dump and wrapping part, schema and base64url
 * signature into one object.
 */
#include "DemoSigningKey.h"

#include "common/Base64URL.h"

#include <stdexcept>
#include <string>

namespace varnel::demo {

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
}

// Reads the PEM first and only then checks the key type, so an RSA or EC key in kept state is
// refused rather than used.
SigningKey::SigningKey(const std::string& privateKeyPEM) : key_(readPrivateKeyPEM(privateKeyPEM)) {
    if (!EVP_PKEY_is_a(key_.get(), "ED25519")) {
        throw std::runtime_error("not an Ed25519 key");
    }
}

std::string SigningKey::privateKeyPEM() const {
    return demo::privateKeyPEM(key_.get());
}

// The buffer is sized for Ed25519; any other reported length throws instead of returning a padded
// or truncated key.
QByteArray SigningKey::publicKey() const {
    QByteArray raw(32, '\0');
    std::size_t length = static_cast<std::size_t>(raw.size());
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &length) != 1 ||
        length != 32) {
        throw std::runtime_error("cannot read the Ed25519 public key");
    }
    return raw;
}

QByteArray SigningKey::sign(QByteArrayView message) const {
    const DigestContextPointer context(EVP_MD_CTX_new());
    QByteArray signature(64, '\0');
    std::size_t length = static_cast<std::size_t>(signature.size());
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
    // through one-shot `EVP_DigestSign`.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       static_cast<std::size_t>(message.size())) != 1 ||
        length != 64) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

nlohmann::json SigningKey::signedDocument(std::string_view schema,
                                          const nlohmann::json& signedPart) const {
    // `dump()` without indentation gives the compact text, with object keys in sorted order;
    // verifiers must sign-check exactly these bytes.
    const QByteArray signature = sign(QByteArray::fromStdString(signedPart.dump()));
    return {
        {"schema", std::string(schema)},
        {"signed", signedPart},
        {"signature", Base64URL::encode(signature).toStdString()},
    };
}

} // namespace varnel::demo
