/*
 * Tests of SoftwareUpdateController against an HTTPS test server signed by a test certificate
 * authority. Availability follows the bundle's property list, check() turns each answer of the
 * feed into a report, and checkForUpdates shows that report in a modal message box. Feeds are
 * signed with the test release key, and the HTTP client trusts the test authority. Each test
 * routes /feed.json before it makes the controller and counts the server's requests to show how
 * often the feed was asked.
 */
#include "SoftwareUpdateController.h"

#include "EventLoopWait.h"
#include "HTTPSTestServer.h"
#include "RunSync.h"
#include "TestCertificateAuthority.h"
#include "TestReleaseSigning.h"

#include "http/NetworkAccessHTTPClient.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace varnel;
using namespace varnel::test;
using Outcome = SoftwareUpdateReport::Outcome;
using namespace Qt::Literals::StringLiterals;

namespace {

// A property list that is complete unless overridden. The version 1.4.0 here is the running
// version that the reports compare against.
BundleInfo bundleInfo(const QString& feed, const QString& key = testOnlyReleasePublicKeyBase64(),
                      bool ready = true) {
    return BundleInfo{{u"VarnelConfigurationReady"_s, ready},
                      {u"VarnelUpdateFeedURL"_s, feed},
                      {u"VarnelUpdatePublicKey"_s, key},
                      {u"CFBundleShortVersionString"_s, u"1.4.0"_s}};
}

// Signs the version and the download page; the dumped JSON is the exact body served.
std::string feedBody(const std::string& version) {
    const nlohmann::json signedPart = {{"version", version},
                                       {"download_page", "https://varnelaudio.example/manager"}};
    return signedUpdateFeed(signedPart).dump();
}

// Returns the first visible top-level message box, or nullptr; the tests poll it while events run.
QMessageBox* shownMessageBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

class SoftwareUpdateControllerTest : public ::testing::Test {
protected:
    // A fresh client per call that trusts the test authority.
    std::shared_ptr<HTTPClient> http() const {
        return std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration());
    }
    QString feed() const { return server.url(u"/feed.json"_s).toString(); }

    // Declared before server, so it is built first, as server{authority} needs.
    TestCertificateAuthority authority;
    HTTPSTestServer server{authority};
};

} // namespace

// The command is enabled exactly when the property list configures the updater; every check
// itself is the settings' own (SoftwareUpdaterTest). A disabled command sends nothing.
TEST_F(SoftwareUpdateControllerTest, AvailableOnlyWithACompleteHTTPSConfiguration) {
    const QString raw = testOnlyReleasePublicKeyBase64();
    struct Case {
        const char* name;
        BundleInfo info;
        bool available;
    };
    QString httpFeed = feed();
    httpFeed.replace(u"https://"_s, u"http://"_s);
    // Each case breaks one part of the configuration. The 31-byte key is the decoded key cut short
    // and encoded again.
    const Case cases[] = {
        {"complete", bundleInfo(feed()), true},
        {"http feed", bundleInfo(httpFeed), false},
        {"user in the feed address", bundleInfo(feed().replace(u"https://"_s, u"https://me@"_s)),
         false},
        {"not marked ready", bundleInfo(feed(), raw, false), false},
        {"key of 31 bytes",
         bundleInfo(feed(), QString::fromLatin1(
                                QByteArray::fromBase64(raw.toLatin1()).left(31).toBase64())),
         false},
        {"empty property list", BundleInfo{}, false},
    };
    // The feed is routed, so a disabled controller that did send a request would show up in the
    // request count.
    server.route("GET", "/feed.json", TestResponse::json(200, feedBody("1.5.0")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareUpdateController controller(c.info, http());
        EXPECT_EQ(controller.isAvailable(), c.available);
        // A disabled command must show no dialog, even after pending events are processed.
        if (!c.available) {
            controller.checkForUpdates();
            QCoreApplication::processEvents();
            EXPECT_EQ(shownMessageBox(), nullptr);
        }
    }
    // None of the six controllers reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// What the dialog says for each answer of the feed, against the running version 1.4.0.
TEST_F(SoftwareUpdateControllerTest, ReportTable) {
    // Changing the version text inside the signed feed leaves valid JSON but breaks the signature;
    // find takes the first occurrence.
    std::string tampered = feedBody("1.5.0");
    tampered.replace(tampered.find("1.5.0"), 5, "9.5.0");
    struct Case {
        const char* name;
        std::optional<TestResponse> answer; // none: nothing listens at the feed's address
        SoftwareUpdateReport report;
    };
    const QString failedTitle = u"Die Suche nach Updates ist fehlgeschlagen."_s;
    const SoftwareUpdateReport upToDate{Outcome::upToDate,
                                        u"Der Manager ist auf dem neuesten Stand."_s,
                                        u"Es gibt keine neuere Version des Managers."_s,
                                        {}};
    // A feed version equal to or older than 1.4.0 gives the same up-to-date report. The oversized
    // body is 64 × 1024 + 1 = 65537 spaces.
    const Case cases[] = {
        {"newer",
         TestResponse::json(200, feedBody("1.5.0")),
         {Outcome::newerVersion, u"Eine neue Version ist verfügbar."_s,
          u"Version 1.5.0 des Varnel Software Managers ist erschienen. Sie erhalten sie auf der "
          "Download-Seite:\nhttps://varnelaudio.example/manager"_s,
          QUrl(u"https://varnelaudio.example/manager"_s)}},
        {"same", TestResponse::json(200, feedBody("1.4.0")), upToDate},
        {"older", TestResponse::json(200, feedBody("1.3.9")), upToDate},
        {"bad signature",
         TestResponse::json(200, tampered),
         {Outcome::failed,
          failedTitle,
          u"Die Signatur der Update-Informationen ist ungültig. Es wird kein Update angeboten."_s,
          {}}},
        {"oversized feed",
         TestResponse::json(200, std::string(64 * 1024 + 1, ' ')),
         {Outcome::failed,
          failedTitle,
          u"Der Update-Server hat keine gültige Antwort gegeben. Bitte später erneut versuchen."_s,
          {}}},
        {"not a feed",
         TestResponse::json(200, R"({"schema": "something-else"})"),
         {Outcome::failed, failedTitle, u"Die Update-Informationen sind ungültig."_s, {}}},
        {"server unreachable",
         std::nullopt,
         {Outcome::failed,
          failedTitle,
          u"Der Update-Server ist nicht erreichbar. Bitte die Internetverbindung prüfen und "
          "später erneut versuchen."_s,
          {}}},
    };
    // A port that refuses connections stands for the unreachable server.
    const RefusingPort refusing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString address = feed();
        if (c.answer) {
            server.route("GET", "/feed.json", *c.answer);
        } else {
            address = refusing.url(u"/feed.json"_s).toString();
        }
        // A new controller for each case, built with that case's address.
        const SoftwareUpdateController controller(bundleInfo(address), http());
        ASSERT_TRUE(controller.isAvailable());
        // runSync waits for the result of the asynchronous check.
        EXPECT_EQ(runSync(controller.check()), c.report);
    }
}

// The command shows the report in a dialog that offers the download page of a newer version; a
// second press while the check runs asks the feed no second time.
TEST_F(SoftwareUpdateControllerTest, CommandShowsTheReportInADialog) {
    server.route("GET", "/feed.json", TestResponse::json(200, feedBody("1.5.0")));
    SoftwareUpdateController controller(bundleInfo(feed()), http());
    // The second press comes while the first check is still running; the request count below must
    // stay at 1.
    controller.checkForUpdates();
    controller.checkForUpdates();
    runEventsUntil([] { return shownMessageBox() != nullptr; });
    QMessageBox* box = shownMessageBox();
    EXPECT_EQ(box->text(), u"Eine neue Version ist verfügbar."_s);
    EXPECT_TRUE(box->informativeText().startsWith(u"Version 1.5.0 "_s));
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) {
        buttons << button->text();
    }
    // Sorted, so the check does not depend on the box's button order.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{u"Download-Seite öffnen"_s, u"Schließen"_s}));
    EXPECT_EQ(server.requests().size(), 1U);

    // Closed, the dialog goes; the command works again.
    box->defaultButton()->click();
    runEventsUntil([] { return shownMessageBox() == nullptr; });
    server.route("GET", "/feed.json", TestResponse::json(200, feedBody("1.4.0")));
    controller.checkForUpdates();
    runEventsUntil([] { return shownMessageBox() != nullptr; });
    EXPECT_EQ(shownMessageBox()->text(), u"Der Manager ist auf dem neuesten Stand."_s);
    // An up-to-date report offers no download page, so only one button remains.
    EXPECT_EQ(shownMessageBox()->buttons().size(), 1);
    shownMessageBox()->defaultButton()->click();
    // Exactly one request per finished check.
    EXPECT_EQ(server.requests().size(), 2U);
}
