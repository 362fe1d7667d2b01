#include "BrowserAuthenticationSession.h"

#include "WebAuthenticationError.h"
#include "common/Errors.h"

#include <QCoreApplication>
#include <QDesktopServices>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace varnel {

struct BrowserAuthenticationSession::PendingSignIn {
    QString callbackScheme;
    bool done = false;
    QString url;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
};

// Suspends the signing-in caller until complete() resolves its sign-in.
struct BrowserAuthenticationSession::Completion {
    std::shared_ptr<PendingSignIn> pending;

    bool await_ready() const noexcept { return pending->done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { pending->waiter = waiter; }
    QString await_resume() const {
        if (pending->error) {
            std::rethrow_exception(pending->error);
        }
        return pending->url;
    }
};

namespace {

bool hasScheme(QStringView url, QStringView scheme) {
    const auto asciiLower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? c + u'a' - u'A' : c; };
    return !scheme.isEmpty() && url.size() > scheme.size() && url[scheme.size()] == u':' &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [&](QChar a, QChar b) {
               return asciiLower(a.unicode()) == asciiLower(b.unicode());
           });
}

} // namespace

bool BrowserAuthenticationSession::openInSystemBrowser(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

BrowserAuthenticationSession::BrowserAuthenticationSession(Opener opener, QObject* parent)
    : QObject(parent), opener_(std::move(opener)) {}

BrowserAuthenticationSession::~BrowserAuthenticationSession() {
    if (pending_) {
        complete({}, std::make_exception_ptr(UrlError(UrlError::cancelled)));
    }
}

QCoro::Task<QString> BrowserAuthenticationSession::authenticate(QUrl url, QString callbackScheme) {
    if (pending_) {
        throw UrlError(UrlError::cannotLoadFromNetwork);
    }
    auto pending = std::make_shared<PendingSignIn>();
    pending->callbackScheme = std::move(callbackScheme);
    pending_ = pending;
    bool opened = false;
    try {
        opened = opener_(url);
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        pending_.reset();
        throw UrlError(UrlError::cannotLoadFromNetwork);
    }
    // Only the shared state is used after this point: the session may be gone by then. The
    // awaiter is a named local: g++ 12 destroys a temporary awaiter twice.
    Completion completion{std::move(pending)};
    co_return co_await completion;
}

void BrowserAuthenticationSession::cancel() {
    if (pending_) {
        complete({}, std::make_exception_ptr(
                         WebAuthenticationError(WebAuthenticationError::canceledLogin)));
    }
}

void BrowserAuthenticationSession::receiveCallback(const QString& url) {
    if (pending_ && hasScheme(url, pending_->callbackScheme)) {
        complete(url, {});
    }
}

void BrowserAuthenticationSession::complete(QString url, std::exception_ptr error) {
    const auto pending = std::exchange(pending_, {});
    pending->done = true;
    pending->url = std::move(url);
    pending->error = std::move(error);
    if (pending->waiter) {
        // Resume from the event loop, not from inside whoever delivered the outcome (a
        // socket notifier, a button): the caller's code then never runs re-entrantly.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [pending] { std::exchange(pending->waiter, {}).resume(); }, Qt::QueuedConnection);
    }
}

} // namespace varnel
