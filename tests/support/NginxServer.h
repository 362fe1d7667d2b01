#pragma once

#include "TestCertificateAuthority.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace varnel::test {

// nginx serving the files of a folder over HTTPS on 127.0.0.1, with a certificate of the given
// authority: a real server's answers to ranges, conditions and errors. It runs as a child of
// the test (not a daemon, one process) with its own configuration, prefix and free port, all in
// a temporary folder, from construction to destruction.
class NginxServer {
public:
    NginxServer(const TestCertificateAuthority& authority, const QString& root);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by the path.
    QUrl url(const QString& path) const;

private:
    bool start(const QString& root);

    QTemporaryDir prefix_;
    QProcess process_;
    int port_ = -1;
};

} // namespace varnel::test
