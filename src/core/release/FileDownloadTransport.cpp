#include "release/FileDownloadTransport.h"

#include "common/FileOperations.h"
#include "release/ReleaseDownloader.h"
#include "signin/NetworkReply.h"

#include <QNetworkAccessManager>
#include <QUuid>

#include <fcntl.h>

#include <algorithm>

namespace varnel {

namespace {

// What Qt may hold of a body in memory; beyond it, the rest waits in the socket.
constexpr qint64 replyBufferSize = 1'048'576;
constexpr qint64 readSize = 262'144;

// The body file as the reply fills it, shared with the reply's slots, which may run as long as
// the reply lives.
struct BodyFile {
    UniqueFd file;
    qint64 written = 0;
    qint64 maximumSize = 0;
    FileDownloadTransport::Progress progress;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(readSize);
    bool tooLarge = false;
    int writeError = 0;

    bool ended() const { return tooLarge || writeError != 0; }
};

void takeAvailable(QNetworkReply& reply, BodyFile& body) {
    while (!body.ended()) {
        const qint64 available = reply.bytesAvailable();
        if (available <= 0) {
            break;
        }
        if (available > body.maximumSize - body.written) {
            body.tooLarge = true;
            postAbort(reply);
            break;
        }
        const qint64 count = reply.read(body.buffer.get(), std::min(available, readSize));
        if (count <= 0) {
            break;
        }
        try {
            files::writeAll(body.file.get(), body.buffer.get(), std::size_t(count));
        } catch (const std::system_error& error) {
            body.writeError = error.code().value();
            postAbort(reply);
            break;
        }
        body.written += count;
        if (body.progress) {
            body.progress(QByteArrayView(body.buffer.get(), count), body.written,
                          reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        }
    }
}

// A coroutine of its own, taking everything by value: the transport may go away meanwhile.
QCoro::Task<FileDownload> transfer(std::shared_ptr<QNetworkAccessManager> manager,
                                   QSslConfiguration tls, HTTPRequest request, int folder,
                                   FileDownloadTransport::Progress progress,
                                   std::stop_token stopToken) {
    if (stopToken.stop_requested()) {
        throw UrlError(UrlError::cancelled);
    }
    FileDownload result;
    result.fileName =
        files::encodedName(QLatin1String(FileDownloadTransport::bodyFilePrefix) +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    auto body = std::make_shared<BodyFile>();
    try {
        body->file = files::openAt(folder, result.fileName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    } catch (const std::system_error& error) {
        throw ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, error.code().value());
    }
    files::ScopedRemoval removal(folder, result.fileName);
    body->maximumSize = std::max<qint64>(request.maximumBodySize, 0);
    body->progress = std::move(progress);

    QNetworkRequest prepared = networkRequest(request, tls);
    // Qt follows https redirects (keeping the headers) and refuses one to plain http itself.
    prepared.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          QNetworkRequest::NoLessSafeRedirectPolicy);
    const NetworkReplyPointer reply(manager->sendCustomRequest(prepared, request.method));
    QNetworkReply* const raw = reply.get();
    raw->setReadBufferSize(replyBufferSize);
    QObject::connect(raw, &QNetworkReply::readyRead, raw,
                     [raw, body] { takeAvailable(*raw, *body); });

    QCoro::Task<bool> finishing = waitUntilFinished(raw, stopToken);
    const bool cancelled = co_await std::move(finishing);
    takeAvailable(*raw, *body);

    const QNetworkReply::NetworkError error = raw->error();
    if (cancelled) {
        throw urlErrorForReply(error, true);
    }
    if (body->writeError != 0) {
        throw ReleaseDownloadError(ReleaseDownloadErrorCode::fileSystem, body->writeError);
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A redirect that was not followed (to another scheme, without a Location, one too many)
    // ends in an error of Qt's, but the server did answer: its 3xx is the answer. A body
    // stopped at the cap ends in the error of that abort; its answer stands too.
    const bool unfollowedRedirect = status.isValid() && status.toInt() / 100 == 3;
    if (!body->tooLarge && !unfollowedRedirect && error != QNetworkReply::NoError &&
        !(status.isValid() && isHTTPStatusError(error))) {
        throw urlErrorForReply(error, false);
    }
    if (!status.isValid()) {
        throw ReleaseDownloadError(ReleaseDownloadErrorCode::invalidResponse);
    }
    result.response.statusCode = status.toInt();
    result.response.headers = raw->rawHeaderPairs();
    result.response.url = raw->url();
    result.bodyTooLarge = body->tooLarge;
    removal.release();
    co_return result;
}

} // namespace

NetworkAccessFileDownloadTransport::NetworkAccessFileDownloadTransport(QSslConfiguration tls)
    : manager_(new QNetworkAccessManager(), DeleteLater()), tls_(std::move(tls)) {}

QCoro::Task<FileDownload> NetworkAccessFileDownloadTransport::download(HTTPRequest request,
                                                                       int folder,
                                                                       Progress progress,
                                                                       std::stop_token stopToken) {
    return transfer(manager_, tls_, std::move(request), folder, std::move(progress),
                    std::move(stopToken));
}

} // namespace varnel
