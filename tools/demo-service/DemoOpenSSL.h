#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace varnel::demo {

struct OpenSSLDeleter {
    void operator()(X509* certificate) const;
    void operator()(EVP_PKEY* key) const;
};
using X509Pointer = std::unique_ptr<X509, OpenSSLDeleter>;
using PrivateKeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLDeleter>;

// The private key as unencrypted PKCS#8 PEM, the form in which the demo keeps its keys.
std::string privateKeyPEM(const EVP_PKEY* key);
// The private key of PEM text; throws std::runtime_error when the text holds none.
PrivateKeyPointer readPrivateKeyPEM(const std::string& pem);

} // namespace varnel::demo
