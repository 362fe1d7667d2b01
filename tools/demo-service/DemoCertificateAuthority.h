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

// A key and its certificate, issued by a CertificateAuthority.
struct Identity {
    X509Pointer certificate;
    PrivateKeyPointer key;
};

// A certificate authority made with OpenSSL when the process starts (an EC P-256 key and a
// self-signed CA certificate valid from an hour ago for a day). Its key never leaves the
// process, so nothing it signed can be signed again once the process has ended. Each instance
// is a new authority: a client that trusts one does not trust the servers of another.
class CertificateAuthority {
public:
    explicit CertificateAuthority(const char* commonName);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    std::string certificatePEM() const;
    // The OpenSSL subject-name hash of the certificate, "%08lx": the name under which a hashed
    // certificate folder (c_rehash) lists it.
    std::string subjectHash() const;

    // A fresh server key and certificate for 127.0.0.1, ::1 and localhost, signed by this
    // authority.
    Identity issueServerIdentity() const;

    // A fresh key and code-signing certificate named commonName, signed by this authority.
    Identity issueSigningIdentity(const char* commonName) const;

private:
    Identity issue(const char* commonName, const char* extendedKeyUsage,
                   const char* subjectAlternativeNames) const;

    X509Pointer certificate_;
    PrivateKeyPointer key_;
};

} // namespace varnel::demo
