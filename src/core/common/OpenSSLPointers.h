#pragma once

// Owning pointers to OpenSSL objects, each freed with its own function; for the core, the
// tools and the tests alike. The header pulls in OpenSSL's, so whoever includes it links
// OpenSSL itself.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace varnel {

template <auto free> struct OpenSSLFree {
    template <typename T> void operator()(T* object) const { free(object); }
};

using BIGNUMPointer = std::unique_ptr<BIGNUM, OpenSSLFree<BN_free>>;
using BIOPointer = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
using X509Pointer = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using X509ExtensionPointer = std::unique_ptr<X509_EXTENSION, OpenSSLFree<X509_EXTENSION_free>>;
// A stack that only borrows its certificates: freeing it leaves them alone. sk_X509_free is a
// macro, so a function stands in for it.
inline void freeX509Stack(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}
using X509StackPointer = std::unique_ptr<STACK_OF(X509), OpenSSLFree<freeX509Stack>>;
using X509StorePointer = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>>;
using X509StoreContextPointer = std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>>;

} // namespace varnel
