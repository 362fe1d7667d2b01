#pragma once

#include "common/OpenSSLPointers.h"

#include <string>

namespace varnel::demo {

// PEM text of a key or certificate: a private key as unencrypted PKCS#8, the form in which the
// demo keeps its keys; a public key as SubjectPublicKeyInfo.
std::string privateKeyPEM(const EVP_PKEY* key);
std::string publicKeyPEM(const EVP_PKEY* key);
std::string certificatePEM(const X509* certificate);

// The private key of PEM text; throws std::runtime_error when the text holds none.
KeyPointer readPrivateKeyPEM(const std::string& pem);

} // namespace varnel::demo
