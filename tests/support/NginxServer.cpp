#include "NginxServer.h"

#include "DemoOpenSSL.h"

#include <QFile>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace varnel::test {

namespace {

void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(contents) != contents.size()) {
        throw std::runtime_error("nginx: cannot write " + path.toStdString());
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago; nginx may still lose it to another process, and then the
// start is tried again with another.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!bound) {
        throw std::runtime_error("nginx: no free port");
    }
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

} // namespace

NginxServer::NginxServer(const TestCertificateAuthority& authority, const QString& root) {
    if (!prefix_.isValid()) {
        throw std::runtime_error("nginx: no temporary folder");
    }
    const Identity identity = authority.issueServerIdentity();
    writeFile(prefix_.filePath(QStringLiteral("server.pem")),
              QByteArray::fromStdString(demo::certificatePEM(identity.certificate.get())));
    writeFile(prefix_.filePath(QStringLiteral("server.key")),
              QByteArray::fromStdString(demo::privateKeyPEM(identity.key.get())));
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(root)) {
            return;
        }
    }
    throw std::runtime_error("nginx: did not start");
}

NginxServer::~NginxServer() {
    process_.terminate();
    // A grace period only: the test's outcome does not depend on it.
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(-1);
    }
}

QUrl NginxServer::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port_) + path, QUrl::StrictMode);
}

bool NginxServer::start(const QString& root) {
    port_ = freePort();
    const QString prefix = prefix_.path() + QLatin1Char('/');
    const QString configuration = QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1nginx.pid;
error_log %1error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %1client;
    proxy_temp_path %1proxy;
    fastcgi_temp_path %1fastcgi;
    uwsgi_temp_path %1uwsgi;
    scgi_temp_path %1scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%2 ssl;
        ssl_certificate %1server.pem;
        ssl_certificate_key %1server.key;
        root "%3";
    }
}
)")
                                      .arg(prefix)
                                      .arg(port_)
                                      .arg(root);
    writeFile(prefix + QStringLiteral("nginx.conf"), configuration.toUtf8());

    const QString nginx = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    if (nginx.isEmpty()) {
        throw std::runtime_error("nginx: not installed");
    }
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(nginx, {QStringLiteral("-p"), prefix, QStringLiteral("-c"),
                           prefix + QStringLiteral("nginx.conf"), QStringLiteral("-e"),
                           prefix + QStringLiteral("error.log")});
    if (!process_.waitForStarted(-1)) {
        throw std::runtime_error("nginx: cannot start");
    }
    // However long it takes to listen; an nginx that ends instead most likely found the port
    // taken meanwhile.
    while (!accepts(port_)) {
        if (process_.waitForFinished(10)) {
            return false;
        }
    }
    return true;
}

} // namespace varnel::test
