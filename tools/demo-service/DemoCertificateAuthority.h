#pragma once

#include "DemoOpenSSL.h"

#include <string>

namespace varnel::demo {

// A key and its certificate, issued by a CertificateAuthority.
struct Identity {
    X509Pointer certificate;
    KeyPointer key;
};

// A certificate authority made with OpenSSL (an EC P-256 key and a self-signed CA certificate),
// or one made earlier and kept. Its certificates are valid from an hour ago for ten years, so a
// kept authority outlasts any demo. Each new instance is a new authority: a client that trusts
// one does not trust the servers of another.
class CertificateAuthority {
public:
    // A new authority.
    explicit CertificateAuthority(const char* commonName);
    // A kept authority, from its certificate and key in PEM; throws std::runtime_error unless
    // the certificate is a CA certificate and the key is its own.
    CertificateAuthority(const std::string& certificatePEM, const std::string& keyPEM);
    ~CertificateAuthority();
    CertificateAuthority(CertificateAuthority&&) noexcept = default;
    CertificateAuthority& operator=(CertificateAuthority&&) noexcept = default;

    std::string certificatePEM() const;
    // The private key in PEM, for the demo's kept state only.
    std::string keyPEM() const;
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
    KeyPointer key_;
};

} // namespace varnel::demo
