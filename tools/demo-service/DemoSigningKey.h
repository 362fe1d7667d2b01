#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_pkey_st;

namespace varnel::demo {

// An Ed25519 key pair made when the process starts; the private key never leaves it.
class SigningKey {
public:
    SigningKey();

    // The raw 32-byte public key.
    QByteArray publicKey() const;
    // The 64-byte signature of `message` (pure Ed25519).
    QByteArray sign(QByteArrayView message) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

} // namespace varnel::demo
