#pragma once

#include "DemoCertificateAuthority.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace varnel::test {

using demo::Identity;

// A certificate authority made when the test runs (the demo service's own kind), so no key or
// certificate is ever committed. Each instance is a new authority: a client that trusts one
// does not trust the servers of another.
class TestCertificateAuthority : public demo::CertificateAuthority {
public:
    TestCertificateAuthority() : CertificateAuthority("Varnel Test Certificate Authority") {}

    // The CA certificate, for a client to trust.
    QSslCertificate certificate() const;

    // The default TLS configuration with this authority as the only trusted one.
    QSslConfiguration clientConfiguration() const;
};

} // namespace varnel::test
