#pragma once

#include "http/HTTPClient.h"

#include <QSslConfiguration>

#include <memory>

class QNetworkAccessManager;

namespace varnel {

// HTTPClient over QNetworkAccessManager. Create and call it on one thread that runs a Qt event
// loop (the main thread); a request in flight keeps the manager alive.
//
// Every request goes out with "Accept-Encoding: identity" (Qt would otherwise decompress what
// it asked to be compressed, past the cap), follows no redirect, stores and sends no cookies,
// and counts its body while it streams, aborting at the cap + 1.
class NetworkAccessHTTPClient final : public HTTPClient {
public:
    // `tls` names the trusted certificate authorities (the system's by default; tests give
    // their own). Peers are always verified, whatever `tls` says.
    explicit NetworkAccessHTTPClient(
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration());

    QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token stopToken) override;

private:
    std::shared_ptr<QNetworkAccessManager> manager_;
    QSslConfiguration tls_;
};

} // namespace varnel
