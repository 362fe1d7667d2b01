#pragma once

#include "DemoOpenSSL.h"

#include <QByteArray>
#include <QByteArrayView>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace varnel::demo {

// An Ed25519 private key that signs the demo's release manifests and update feed, made new or
// kept from an earlier run; the tests and benchmarks sign theirs with it too.
class SigningKey {
public:
    // A new key.
    SigningKey();
    // A kept key, from its PEM; throws std::runtime_error unless it is an Ed25519 private key.
    explicit SigningKey(const std::string& privateKeyPEM);

    // The raw 32-byte public key.
    QByteArray publicKey() const;
    // The 64-byte signature of `message` (pure Ed25519).
    QByteArray sign(QByteArrayView message) const;
    // The signed document of a manifest or feed: {"schema", "signed", "signature"}, the
    // signature (base64url) covering the compact, key-sorted text of `signedPart`.
    nlohmann::json signedDocument(std::string_view schema, const nlohmann::json& signedPart) const;
    // The private key in PEM, for the demo's kept state only.
    std::string privateKeyPEM() const;

private:
    KeyPointer key_;
};

} // namespace varnel::demo
