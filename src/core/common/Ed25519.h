#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct evp_pkey_st;

namespace varnel {

// A raw Ed25519 public key (RFC 8032, pure Ed25519: no context, no pre-hash). The key is
// handed to OpenSSL once, when the value is made, so that each check only hashes and verifies.
// Immutable and safe to share between threads.
class Ed25519PublicKey {
public:
    static constexpr qsizetype keySize = 32;
    static constexpr qsizetype signatureSize = 64;

    // Takes any bytes; a key that is not 32 bytes long, or that OpenSSL refuses, is unusable
    // and verifies nothing.
    explicit Ed25519PublicKey(QByteArrayView raw);

    bool isUsable() const { return key_ != nullptr; }

    // True only when `signature` is a valid signature of `message` under this key. OpenSSL
    // refuses a non-canonical S (S >= L) and signatures that are not 64 bytes long.
    bool isValidSignature(QByteArrayView signature, QByteArrayView message) const;

    friend bool operator==(const Ed25519PublicKey& a, const Ed25519PublicKey& b) {
        return a.raw_ == b.raw_;
    }

private:
    QByteArray raw_;
    std::shared_ptr<evp_pkey_st> key_;
};

} // namespace varnel
