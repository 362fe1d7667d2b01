/*
 * Wraps one OpenSSL EVP digest context per object: the constructor allocates it and starts
 * SHA-256, update() feeds it, and finish() writes the 32-byte result. Every OpenSSL call passes
 * through require(), which turns a failed return into std::runtime_error.
 */
#include "common/SHA256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace varnel {

namespace {

void require(bool succeeded) {
    if (!succeeded) {
        throw std::runtime_error("SHA-256 through OpenSSL failed");
    }
}

} // namespace

// This is the unique_ptr's deleter, so the context is released with EVP_MD_CTX_free when the
// owning object is destroyed.
void SHA256::ContextFree::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

SHA256::SHA256() : context_(EVP_MD_CTX_new()) {
    require(context_ != nullptr);
    require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1);
}

SHA256::~SHA256() = default;
SHA256::SHA256(SHA256&&) noexcept = default;
SHA256& SHA256::operator=(SHA256&&) noexcept = default;

void SHA256::update(QByteArrayView bytes) {
    require(EVP_DigestUpdate(context_.get(), bytes.data(),
                             static_cast<std::size_t>(bytes.size())) == 1);
}

QByteArray SHA256::finish() {
    QByteArray digest(digestSize, Qt::Uninitialized);
    unsigned int size = 0;
    // The digest is written straight into the uninitialised buffer; a reported length other than
    // 32 is treated the same as a failed call.
    require(EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()),
                               &size) == 1 &&
            size == digestSize);
    return digest;
}

QByteArray SHA256::hash(QByteArrayView bytes) {
    SHA256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace varnel
