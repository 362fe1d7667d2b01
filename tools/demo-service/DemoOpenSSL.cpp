#include "DemoOpenSSL.h"

#include <openssl/pem.h>

#include <stdexcept>

namespace varnel::demo {

namespace {

// The text that `write` puts into a memory BIO; `write` answers 1 on success.
template <typename Write> std::string pem(Write write, const char* what) {
    const BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        throw std::runtime_error(std::string("cannot write ") + what);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string privateKeyPEM(const EVP_PKEY* key) {
    return pem(
        [key](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        },
        "a private key");
}

std::string publicKeyPEM(const EVP_PKEY* key) {
    return pem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); }, "a public key");
}

std::string certificatePEM(const X509* certificate) {
    return pem([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); },
               "a certificate");
}

KeyPointer readPrivateKeyPEM(const std::string& pem) {
    const BIOPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No password callback: an encrypted key is refused rather than asked for on the terminal.
    const auto noPassword = [](char*, int, int, void*) { return 0; };
    KeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)
                       : nullptr);
    if (!key) {
        throw std::runtime_error("no private key in the PEM text");
    }
    return key;
}

} // namespace varnel::demo
