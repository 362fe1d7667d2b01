#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/types.h>

#include <memory>
#include <string>

namespace varnel::test {

struct OpenSSLDeleter {
    void operator()(X509* certificate) const;
    void operator()(EVP_PKEY* key) const;
};
using X509Pointer = std::unique_ptr<X509, OpenSSLDeleter>;
using PrivateKeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLDeleter>;

// A key and certificate that a test server presents.
struct ServerIdentity {
    X509Pointer certificate;
    PrivateKeyPointer key;
};

// A certificate authority made with OpenSSL when the test runs (an EC P-256 key and a
// self-signed CA certificate valid from an hour ago for a day), so no key or certificate is
// ever committed. Each instance is a new authority: a client that trusts one does not trust
// the servers of another.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The CA certificate, for a client to trust.
    QSslCertificate certificate() const;
    std::string certificatePEM() const;

    // The default TLS configuration with this authority as the only trusted one.
    QSslConfiguration clientConfiguration() const;

    // A fresh server key and certificate for 127.0.0.1, ::1 and localhost, signed by this
    // authority.
    ServerIdentity issueServerIdentity() const;

    // A fresh key and code-signing certificate named commonName, signed by this authority.
    ServerIdentity issueSigningIdentity(const char* commonName) const;

private:
    X509Pointer certificate_;
    PrivateKeyPointer key_;
};

} // namespace varnel::test
