#include "http/NetworkAccessHTTPClient.h"

#include "http/NetworkReply.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>

namespace varnel {

namespace {

// The body as it streams in, shared with the reply's readyRead slot.
struct CappedBody {
    QByteArray bytes;
    qint64 maximumSize = 0;
    bool tooLarge = false;
};

// Takes what has arrived, or, when it would pass the cap, posts the reply's abort (never
// aborting inside Qt's own readyRead emission) and keeps nothing more.
void takeAvailable(QNetworkReply& reply, CappedBody& body) {
    if (body.tooLarge) {
        return;
    }
    const qint64 available = reply.bytesAvailable();
    if (available > body.maximumSize - body.bytes.size()) {
        body.tooLarge = true;
        postAbort(reply);
        return;
    }
    if (available > 0) {
        body.bytes += reply.read(available);
    }
}

// A coroutine of its own, taking everything by value: the client may go away meanwhile.
QCoro::Task<HTTPResult> send(std::shared_ptr<QNetworkAccessManager> manager, QSslConfiguration tls,
                             HTTPRequest request, std::stop_token stopToken) {
    if (stopToken.stop_requested()) {
        throw UrlError(UrlError::cancelled);
    }
    const QNetworkRequest prepared = networkRequest(request, tls);
    const NetworkReplyPointer reply(
        request.body.isEmpty()
            ? manager->sendCustomRequest(prepared, request.method)
            : manager->sendCustomRequest(prepared, request.method, request.body));

    auto body = std::make_shared<CappedBody>();
    body->maximumSize = std::max<qint64>(request.maximumBodySize, 0);
    QNetworkReply* const raw = reply.get();
    QObject::connect(raw, &QNetworkReply::readyRead, raw,
                     [raw, body] { takeAvailable(*raw, *body); });

    QCoro::Task<bool> finishing = waitUntilFinished(raw, stopToken);
    const bool cancelled = co_await std::move(finishing);
    takeAvailable(*raw, *body);
    if (body->tooLarge) {
        throw HTTPResponseTooLarge();
    }

    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = raw->error();
    if (!status.isValid() || (error != QNetworkReply::NoError && !isHTTPStatusError(error))) {
        throw urlErrorForReply(error, cancelled);
    }
    HTTPResult result;
    result.body = std::move(body->bytes);
    result.response.statusCode = status.toInt();
    result.response.headers = raw->rawHeaderPairs();
    result.response.url = raw->url();
    co_return result;
}

} // namespace

NetworkAccessHTTPClient::NetworkAccessHTTPClient(QSslConfiguration tls)
    : manager_(new QNetworkAccessManager(), DeleteLater()), tls_(std::move(tls)) {}

QCoro::Task<HTTPResult> NetworkAccessHTTPClient::data(HTTPRequest request,
                                                      std::stop_token stopToken) {
    return send(manager_, tls_, std::move(request), std::move(stopToken));
}

} // namespace varnel
