#include "DemoOpenSSL.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace varnel::demo {

void OpenSSLDeleter::operator()(X509* certificate) const {
    X509_free(certificate);
}
void OpenSSLDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

std::string privateKeyPEM(const EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write a private key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

PrivateKeyPointer readPrivateKeyPEM(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // No password callback: an encrypted key is refused rather than asked for on the terminal.
    const auto noPassword = [](char*, int, int, void*) { return 0; };
    PrivateKeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr)
                              : nullptr);
    if (!key) {
        throw std::runtime_error("no private key in the PEM text");
    }
    return key;
}

} // namespace varnel::demo
