#include "DemoOpenSSL.h"

#include <openssl/pem.h>

#include <stdexcept>

namespace varnel::demo {

std::string privateKeyPEM(const EVP_PKEY* key) {
    const BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write a private key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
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
