#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <stop_token>
#include <utility>

namespace varnel {

using HTTPHeader = std::pair<QByteArray, QByteArray>;

// One prepared request. The body cap belongs to the request because each caller has its own
// (token answers 64 KiB, backend answers 1 MiB).
struct HTTPRequest {
    HTTPRequest(QUrl url, qint64 maximumBodySize)
        : url(std::move(url)), maximumBodySize(maximumBodySize) {}

    QUrl url;
    QByteArray method = QByteArrayLiteral("GET");
    QList<HTTPHeader> headers;
    QByteArray body;
    // Ends the request when no bytes move for this long (the platform's request time-out).
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // An answer body longer than this ends the request with HTTPResponseTooLarge.
    qint64 maximumBodySize;
};

struct HTTPResponse {
    int statusCode = 0;
    QList<HTTPHeader> headers;
    // The URL that answered: the request's own for JSON requests, which follow no redirect.
    QUrl url;

    // The first value of the header, the name compared without regard to case; empty when
    // the header is absent.
    QByteArray header(QByteArrayView name) const;
};

struct HTTPResult {
    QByteArray body;
    HTTPResponse response;
};

// An answer body grew beyond the request's cap. Reported on its own, whatever the status, so
// that each caller maps it to its own error.
class HTTPResponseTooLarge : public std::exception {
public:
    const char* what() const noexcept override { return "HTTP answer above its size cap"; }
};

// The network seam for small JSON requests. Any answer that carries an HTTP status is an
// answer, whatever the status (3xx, 4xx and 5xx included); redirects are never followed.
// Failures: HTTPResponseTooLarge, or UrlError with the platform's code (-999 when the stop
// token asked to stop, -1001 for a time-out, -1200 for a TLS failure, ...).
class HTTPClient {
public:
    virtual ~HTTPClient() = default;

    virtual QCoro::Task<HTTPResult> data(HTTPRequest request, std::stop_token stopToken) = 0;
};

} // namespace varnel
