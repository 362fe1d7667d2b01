#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace varnel {

// One browser sign-in at a time in the user's own browser. The identity service sends the
// browser back to the callback scheme; the desktop entry of that scheme starts a second
// process of the manager, which hands the URL to this one (InstanceChannel), and it arrives
// here through receiveCallback(). The system browser has no sheet the manager could close,
// so the waiting screen offers cancel().
class BrowserAuthenticationSession : public QObject {
    Q_OBJECT

public:
    // Hands a URL to the browser; false when that is not possible.
    using Opener = std::function<bool(const QUrl&)>;

    // The production opener: the desktop's default browser.
    static bool openInSystemBrowser(const QUrl& url);

    explicit BrowserAuthenticationSession(Opener opener = &openInSystemBrowser,
                                          QObject* parent = nullptr);
    // A sign-in still waiting ends as UrlError::cancelled.
    ~BrowserAuthenticationSession() override;

    // Opens `url` and waits for the first callback URL of `callbackScheme`, returned as the
    // raw text the browser passed, so that the token client checks it unaltered. Fails with
    // UrlError::cannotLoadFromNetwork when the browser cannot be opened or another sign-in is
    // waiting, and with WebAuthenticationError::canceledLogin after cancel().
    QCoro::Task<QString> authenticate(QUrl url, QString callbackScheme);

    // Ends a waiting sign-in as cancelled by the user; does nothing otherwise.
    void cancel();

    // A callback URL that reached the program. It completes the waiting sign-in when its
    // scheme is the expected one (compared ignoring ASCII case, as schemes are); a URL of
    // another scheme, or one with no sign-in waiting, is dropped.
    void receiveCallback(const QString& url);

private:
    struct PendingSignIn;
    struct Completion;

    void complete(QString url, std::exception_ptr error);

    Opener opener_;
    std::shared_ptr<PendingSignIn> pending_;
};

} // namespace varnel
