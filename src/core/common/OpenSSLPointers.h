#pragma once

// Owning pointers to OpenSSL objects, each freed with its own function; for the core, the
// tools and the tests alike. The header pulls in OpenSSL's, so whoever includes it links
// OpenSSL itself.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace varnel {

template <auto free> struct OpenSSLFree {
    template <typename T> void operator()(T* object) const { free(object); }
};

using BIOPointer = std::unique_ptr<BIO, OpenSSLFree<BIO_free>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX_free>>;
using X509Pointer = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using X509StorePointer = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>>;
using X509StoreContextPointer = std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>>;

} // namespace varnel
