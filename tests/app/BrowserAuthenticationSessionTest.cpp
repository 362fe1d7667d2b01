/*
 * Tests BrowserAuthenticationSession, which opens an authorize URL through an injected opener and
 * completes with the first received URL whose scheme matches the callback scheme. The Browser fake
 * records every opened URL and can refuse or throw, and runSync drives each coroutine to its end.
 * The tests cover which URLs are taken and URLs that arrive with nothing waiting. They also cover
 * cancellation, a failing browser, a second sign-in at the same time, destruction of the session
 * and delivery from a second process of the program.
 */
#include "BrowserAuthenticationSession.h"
#include "AppTestSupport.h"
#include "CommonErrorPrinters.h"
#include "ErrorOf.h"
#include "InstanceChannel.h"
#include "RunSync.h"
#include "WebAuthenticationError.h"
#include "common/Errors.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace varnel {
namespace {

using test::runSync;

// Fixed inputs shared by all tests; the callback URL uses exactly this scheme, so a waiting
// sign-in takes it.
const QString scheme = QStringLiteral("de.varnelaudio.softwaremanager");
const QUrl authorizeURL(QStringLiteral("https://login.varnelaudio.test/authorize?state=st4te"));
const QString callbackURL =
    QStringLiteral("de.varnelaudio.softwaremanager://auth/callback?code=c0de&state=st4te");

// Stands in for the desktop's browser.
struct Browser {
    // Every URL the opener was asked to open, recorded before the behaviour is applied, so refused
    // and failed openings count too.
    QList<QUrl> opened;
    enum class Behaviour { opens, refuses, throws } behaviour = Behaviour::opens;

    // The lambda captures this, so the Browser must outlive the session that holds the opener.
    BrowserAuthenticationSession::Opener opener() {
        return [this](const QUrl& url) {
            opened.append(url);
            if (behaviour == Behaviour::throws) {
                throw std::runtime_error("no browser");
            }
            return behaviour == Behaviour::opens;
        };
    }
};

// The error the sign-in ends with; none when it returns a URL.
template <typename Error> std::optional<Error> failureOf(QCoro::Task<QString> task) {
    // Consumes the task by running it to its end inside errorOf.
    return test::errorOf<Error>([&] { runSync(std::move(task)); });
}

// Each case sends one URL and then a matching one. When the first is not taken, the wait goes on
// and the second ends it, so a non-matching URL never fails the sign-in.
TEST(BrowserAuthenticationSessionTest, OpensTheAuthorizeURLAndReturnsTheCallbackAsReceived) {
    // The scheme must equal the expected one apart from ASCII letter case: a longer or shorter
    // scheme, a missing colon or an empty string is not taken.
    const struct {
        const char* name;
        QString url;
        bool taken;
    } cases[] = {
        {"the callback scheme", callbackURL, true},
        {"the scheme in other letter case",
         QStringLiteral("DE.VarnelAudio.SoftwareManager://auth/callback?code=X"), true},
        {"another scheme", QStringLiteral("https://auth/callback?code=X"), false},
        {"a longer scheme", QStringLiteral("de.varnelaudio.softwaremanagerx://auth/callback"),
         false},
        {"a shorter scheme", QStringLiteral("de.varnelaudio.softwaremanage://auth/callback"),
         false},
        {"no colon", QStringLiteral("de.varnelaudio.softwaremanager"), false},
        {"empty", QString(), false},
        // U+017F folds to "s" in Unicode, but schemes are ASCII.
        {"a letter that folds to the scheme's",
         QStringLiteral(u"de.varnelaudio.\u017Foftwaremanager://auth/callback"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Browser browser;
        BrowserAuthenticationSession session(browser.opener());
        auto signIn = session.authenticate(authorizeURL, scheme);
        EXPECT_EQ(browser.opened, QList<QUrl>{authorizeURL});

        session.receiveCallback(c.url);
        const QString later = callbackURL + QStringLiteral("&later=1");
        session.receiveCallback(later);
        // The result is the URL text as received, its letter case included.
        EXPECT_EQ(runSync(std::move(signIn)), c.taken ? c.url : later);
    }
}

TEST(BrowserAuthenticationSessionTest, UrlsWithNoSignInWaitingAreDropped) {
    Browser browser;
    BrowserAuthenticationSession session(browser.opener());
    // Nothing waits yet, so this URL is dropped and cannot complete the sign-in started next.
    session.receiveCallback(callbackURL + QStringLiteral("&early=1"));

    auto first = session.authenticate(authorizeURL, scheme);
    session.receiveCallback(callbackURL);
    EXPECT_EQ(runSync(std::move(first)), callbackURL);

    // Arrives after the sign-in took its callback: belongs to no one.
    session.receiveCallback(callbackURL + QStringLiteral("&late=1"));
    // The late URL above was not kept, so this second sign-in ends with its own callback.
    auto second = session.authenticate(authorizeURL, scheme);
    session.receiveCallback(callbackURL + QStringLiteral("&second=1"));
    EXPECT_EQ(runSync(std::move(second)), callbackURL + QStringLiteral("&second=1"));
}

TEST(BrowserAuthenticationSessionTest, CancelEndsTheWaitAsCancelledByTheUser) {
    Browser browser;
    BrowserAuthenticationSession session(browser.opener());
    session.cancel(); // nothing waits: nothing happens

    // The second cancel, and the callback after it, find nothing waiting and change nothing.
    auto signIn = session.authenticate(authorizeURL, scheme);
    session.cancel();
    session.cancel();
    session.receiveCallback(callbackURL);
    // A cancel ends the wait with WebAuthenticationError canceledLogin, whereas destroying the
    // session gives UrlError cancelled.
    EXPECT_EQ(failureOf<WebAuthenticationError>(std::move(signIn)),
              WebAuthenticationError(WebAuthenticationError::canceledLogin));

    // The session can start a new sign-in after a cancel.
    auto next = session.authenticate(authorizeURL, scheme);
    session.receiveCallback(callbackURL);
    EXPECT_EQ(runSync(std::move(next)), callbackURL);
}

TEST(BrowserAuthenticationSessionTest, ABrowserThatCannotBeOpenedFailsTheStart) {
    for (const auto behaviour : {Browser::Behaviour::refuses, Browser::Behaviour::throws}) {
        Browser browser;
        browser.behaviour = behaviour;
        BrowserAuthenticationSession session(browser.opener());
        // A throwing opener ends the same way as a refusing one, as UrlError
        // cannotLoadFromNetwork.
        EXPECT_EQ(failureOf<UrlError>(session.authenticate(authorizeURL, scheme)),
                  UrlError(UrlError::cannotLoadFromNetwork));

        // Nothing is left waiting: a callback now is dropped, a new sign-in starts.
        session.receiveCallback(callbackURL + QStringLiteral("&stray=1"));
        browser.behaviour = Browser::Behaviour::opens;
        auto retry = session.authenticate(authorizeURL, scheme);
        session.receiveCallback(callbackURL);
        EXPECT_EQ(runSync(std::move(retry)), callbackURL);
        // Two openings: the failed attempt was recorded as well.
        EXPECT_EQ(browser.opened.size(), 2);
    }
}

TEST(BrowserAuthenticationSessionTest, ASecondSignInWhileOneWaitsIsRefused) {
    Browser browser;
    BrowserAuthenticationSession session(browser.opener());
    auto first = session.authenticate(authorizeURL, scheme);
    // The second request fails at once, without calling the opener, and leaves the first one
    // waiting.
    EXPECT_EQ(failureOf<UrlError>(session.authenticate(authorizeURL, scheme)),
              UrlError(UrlError::cannotLoadFromNetwork));
    EXPECT_EQ(browser.opened.size(), 1);

    session.receiveCallback(callbackURL);
    EXPECT_EQ(runSync(std::move(first)), callbackURL);
}

TEST(BrowserAuthenticationSessionTest, ASessionDestroyedWhileWaitingEndsTheWaitAsCancelled) {
    Browser browser;
    auto session = std::make_unique<BrowserAuthenticationSession>(browser.opener());
    auto signIn = session->authenticate(authorizeURL, scheme);
    // The task outlives its session and must still complete after the reset.
    session.reset();
    EXPECT_EQ(failureOf<UrlError>(std::move(signIn)), UrlError(UrlError::cancelled));
}

TEST(BrowserAuthenticationSessionTest, TheCallbackArrivesFromASecondProcessOfTheProgram) {
    QTemporaryDir runtime;
    // Listens in a temporary runtime directory, so that a second program started with that
    // directory reaches this process.
    auto endpoint = InstanceEndpoint::establish(runtime.path());
    ASSERT_TRUE(endpoint.isListening());
    InstanceChannel channel(std::move(endpoint));
    Browser browser;
    BrowserAuthenticationSession session(browser.opener());
    // In this test the channel is the only source of callbacks for the session.
    QObject::connect(&channel, &InstanceChannel::urlReceived, &session,
                     &BrowserAuthenticationSession::receiveCallback);

    auto signIn = session.authenticate(authorizeURL, scheme);
    // What the desktop does when the identity service sends the browser to the callback scheme.
    const auto second = runSync(test::runProgram(test::managerProgram(), {callbackURL},
                                                 test::environmentWithRuntime(runtime.path())));
    // Exit code 0 means the second process handed the URL over; its standard error is printed on
    // failure.
    EXPECT_EQ(second.exitCode, 0) << second.standardError.constData();
    // The URL arrives unchanged after passing through the channel.
    EXPECT_EQ(runSync(std::move(signIn)), callbackURL);
}

} // namespace
} // namespace varnel
