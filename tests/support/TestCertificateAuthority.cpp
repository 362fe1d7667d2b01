#include "TestCertificateAuthority.h"

namespace varnel::test {

QSslCertificate TestCertificateAuthority::certificate() const {
    return QSslCertificate(QByteArray::fromStdString(certificatePEM()), QSsl::Pem);
}

QSslConfiguration TestCertificateAuthority::clientConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({certificate()});
    return configuration;
}

} // namespace varnel::test
