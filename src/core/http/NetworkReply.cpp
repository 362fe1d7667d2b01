/*
 * Turns a prepared HTTPRequest into a Qt request and reads a finished QNetworkReply in the
 * platform's error terms. networkRequest builds what the manager sends. waitUntilFinished awaits
 * the reply while a ReplyAbortOnStop guard turns a stop request into a queued abort and records
 * it, so urlErrorForReply can tell a cancel from a time-out. isHTTPStatusError decides which Qt
 * errors still leave an answer. postAbort and the guard both queue abort() onto the reply's thread
 * rather than calling it where they are.
 */
#include "http/NetworkReply.h"

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <climits>

namespace varnel {

QNetworkRequest networkRequest(const HTTPRequest& request, const QSslConfiguration& tls) {
    QNetworkRequest prepared(request.url);
    for (const auto& [name, value] : request.headers) {
        prepared.setRawHeader(name, value);
    }
    // Set after the caller's headers: setRawHeader replaces a header of the same name, so any
    // Accept-Encoding the caller gave is overridden.
    prepared.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    prepared.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          QNetworkRequest::ManualRedirectPolicy);
    prepared.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    prepared.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt takes an int of milliseconds, and 0 would turn the time-out off, so the value is clamped
    // to 1 ms at least and INT_MAX at most; for example 0 ms becomes 1 ms, and a time-out of a
    // year becomes about 24.8 days.
    prepared.setTransferTimeout(
        static_cast<int>(std::clamp<qint64>(request.timeout.count(), 1, INT_MAX)));
    // Works on a copy so that the caller's configuration keeps its own verify mode.
    QSslConfiguration verifying = tls;
    verifying.setPeerVerifyMode(QSslSocket::VerifyPeer);
    prepared.setSslConfiguration(verifying);
    return prepared;
}

// Each listed case is a 4xx or 5xx status that Qt turns into a reply error. Any other error
// returns false, OperationCanceledError and ProtocolFailure included.
bool isHTTPStatusError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ProxyAuthenticationRequiredError:  // 407
    case QNetworkReply::ContentAccessDenied:               // 403
    case QNetworkReply::ContentOperationNotPermittedError: // 405
    case QNetworkReply::ContentNotFoundError:              // 404
    case QNetworkReply::AuthenticationRequiredError:       // 401
    case QNetworkReply::ContentConflictError:              // 409
    case QNetworkReply::ContentGoneError:                  // 410
    case QNetworkReply::UnknownContentError:               // other 4xx
    case QNetworkReply::ProtocolInvalidOperationError:     // 400
    case QNetworkReply::InternalServerError:               // 500
    case QNetworkReply::OperationNotImplementedError:      // 501
    case QNetworkReply::ServiceUnavailableError:           // 503
    case QNetworkReply::UnknownServerError:                // other 5xx
        return true;
    default:
        return false;
    }
}

// Only the first case looks at `abortedByCaller`; every other Qt error maps to one fixed code
// whatever the caller did.
UrlError urlErrorForReply(QNetworkReply::NetworkError error, bool abortedByCaller) {
    switch (error) {
    case QNetworkReply::OperationCanceledError:
        return UrlError(abortedByCaller ? UrlError::cancelled : UrlError::timedOut);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return UrlError(UrlError::timedOut);
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return UrlError(UrlError::cannotFindHost);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return UrlError(UrlError::cannotConnectToHost);
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return UrlError(UrlError::networkConnectionLost);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return UrlError(UrlError::notConnectedToInternet);
    case QNetworkReply::SslHandshakeFailedError:
        return UrlError(UrlError::secureConnectionFailed);
    case QNetworkReply::ProtocolUnknownError:
        return UrlError(UrlError::unsupportedURL);
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
        return UrlError(UrlError::unknown);
    default:
        // A broken or unreadable answer (ProtocolFailure, a status error without a status,
        // no error but no HTTP status either).
        return UrlError(UrlError::badServerResponse);
    }
}

// The queued call runs once control is back in the reply's event loop, after the current signal
// emission has returned.
void postAbort(QNetworkReply& reply) {
    QMetaObject::invokeMethod(&reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

// If the token has already been asked to stop, std::stop_callback runs PostAbort here in the
// constructor, which still only queues the abort. The flag is shared with the queued lambda, so it
// outlives this guard if the lambda runs later.
ReplyAbortOnStop::ReplyAbortOnStop(QNetworkReply* reply, std::stop_token token)
    : aborted_(std::make_shared<bool>(false)),
      callback_(std::move(token), PostAbort{reply, aborted_}) {}

// Runs on whichever thread requested the stop, so it touches the reply only inside a lambda queued
// to the reply's thread, with the reply as the call's context object.
void ReplyAbortOnStop::PostAbort::operator()() const {
    QMetaObject::invokeMethod(
        reply,
        [reply = reply, aborted = aborted] {
            // A reply that finished before the queued call ran is left alone and `aborted` stays
            // false, so a completed answer is never reported as a cancel.
            if (!reply->isFinished()) {
                *aborted = true;
                reply->abort();
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> waitUntilFinished(QNetworkReply* reply, std::stop_token stopToken) {
    const ReplyAbortOnStop abortOnStop(reply, std::move(stopToken));
    // A reply that has already finished will not emit finished again, so awaiting the signal would
    // never resume; the check skips the wait.
    if (!reply->isFinished()) {
        co_await qCoro(reply, &QNetworkReply::finished);
    }
    // Read on the reply's thread after finished: true only when the guard's queued abort reached a
    // reply that had not yet finished.
    co_return abortOnStop.aborted();
}

} // namespace varnel
