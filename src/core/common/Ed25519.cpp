#include "common/Ed25519.h"
#include "common/OpenSSLPointers.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace varnel {

namespace {

const unsigned char* bytes(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

} // namespace

Ed25519PublicKey::Ed25519PublicKey(QByteArrayView raw) : raw_(raw.toByteArray()) {
    if (raw.size() == keySize) {
        key_.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw),
                                               static_cast<std::size_t>(raw.size())),
                   EVP_PKEY_free);
    }
}

bool Ed25519PublicKey::isValidSignature(QByteArrayView signature, QByteArrayView message) const {
    if (!key_ || signature.size() != signatureSize) {
        return false;
    }
    const DigestContextPointer context(EVP_MD_CTX_new());
    // Ed25519 hashes internally: the digest must be null and the message goes in one piece.
    const bool valid =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
        EVP_DigestVerify(context.get(), bytes(signature), signatureSize, bytes(message),
                         static_cast<std::size_t>(message.size())) == 1;
    if (!valid) {
        // A refused signature leaves entries on this thread's OpenSSL error queue, where a
        // later, unrelated caller (a TLS connection) would find them.
        ERR_clear_error();
    }
    return valid;
}

} // namespace varnel
