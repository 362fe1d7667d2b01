#pragma once

#include "DemoOpenSSL.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <string>

namespace varnel::demo {

// An Ed25519 key pair, made new or kept from an earlier run.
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
    // The private key in PEM, for the demo's kept state only.
    std::string privateKeyPEM() const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};

} // namespace varnel::demo
