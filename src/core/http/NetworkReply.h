#pragma once

#include "common/Errors.h"
#include "http/HTTPClient.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <QCoro/QCoroTask>

#include <memory>
#include <stop_token>

namespace varnel {

// How a QNetworkReply is driven and read in the platform's terms, shared by every user of
// QNetworkAccessManager so that one Qt error always gives the same URL error code.

// The Qt request for a prepared request: its headers, "Accept-Encoding: identity" (Qt would
// otherwise decompress what it asked to be compressed, past any cap), no redirect followed, no
// cookies, the request's time-out as Qt's transfer time-out, and the given TLS configuration with
// peer verification always on, whatever the caller passed.
QNetworkRequest networkRequest(const HTTPRequest& request, const QSslConfiguration& tls);

// Whether Qt's reply error only restates the HTTP status of an answer (Qt reports 4xx and 5xx
// as reply errors). With a status, such a reply is an answer; every other error means the
// transfer broke, even after the status line came in.
bool isHTTPStatusError(QNetworkReply::NetworkError error);

// The URL error of a reply that ended without an answer. Qt ends a request at its transfer
// time-out with OperationCanceledError, just as one ended by abort(): `abortedByCaller` tells a
// cancel (-999) from a time-out (-1001).
UrlError urlErrorForReply(QNetworkReply::NetworkError error, bool abortedByCaller);

// Ends a transfer from one of the reply's slots: the abort is posted, never run inside Qt's own
// signal emission.
void postAbort(QNetworkReply& reply);

// Replies are deleted with deleteLater: QCoro resumes an awaiting coroutine from within the
// reply's own signal, where deleting the reply would pull it from under Qt.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};
using NetworkReplyPointer = std::unique_ptr<QNetworkReply, DeleteLater>;

// Aborts a reply when the stop token asks to stop. The stop may be requested on any thread:
// the abort is posted to the reply's thread, so request_stop() never runs Qt's finish handling
// and never resumes a coroutine that awaits the reply. Destroy the guard before the reply is
// deleted (its destructor waits for a stop callback that is running).
class ReplyAbortOnStop {
public:
    ReplyAbortOnStop(QNetworkReply* reply, std::stop_token token);
    ReplyAbortOnStop(const ReplyAbortOnStop&) = delete;
    ReplyAbortOnStop& operator=(const ReplyAbortOnStop&) = delete;

    // Whether the guard aborted the reply before it had finished; read on the reply's thread.
    bool aborted() const { return *aborted_; }

private:
    struct PostAbort {
        QNetworkReply* reply;
        std::shared_ptr<bool> aborted;
        void operator()() const;
    };

    std::shared_ptr<bool> aborted_;
    std::stop_callback<PostAbort> callback_;
};

// Waits until the reply has finished. A stop requested meanwhile aborts it (through
// ReplyAbortOnStop); the result tells whether that happened, so that a cancel can be told from
// a time-out.
QCoro::Task<bool> waitUntilFinished(QNetworkReply* reply, std::stop_token stopToken);

} // namespace varnel
