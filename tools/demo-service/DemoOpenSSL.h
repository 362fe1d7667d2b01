#pragma once

#include "common/OpenSSLPointers.h"

#include <string>

namespace varnel::demo {

// The private key as unencrypted PKCS#8 PEM, the form in which the demo keeps its keys.
std::string privateKeyPEM(const EVP_PKEY* key);
// The private key of PEM text; throws std::runtime_error when the text holds none.
KeyPointer readPrivateKeyPEM(const std::string& pem);

} // namespace varnel::demo
