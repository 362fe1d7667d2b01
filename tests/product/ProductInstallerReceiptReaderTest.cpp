/*
 * Tests the reader that asks pkgutil for one receipt per installer package of the product and
 * turns the answers into a map from component name to version and install time. A
 * FakeCommandRunner gets one scripted answer per row, in the order vst3, au, standalone, notices.
 * The reader must query in that order, stop at the first failure and return either every receipt
 * found or nothing. outcomeOf folds the error types into one Outcome so table rows can compare it.
 * A fixture then runs a real child process in place of pkgutil to check exit codes and output caps
 * end to end, and one test covers the receipt's JSON form.
 */
#include "product/ProductInstallerReceiptReader.h"

#include "common/JSONForm.h"
#include "release/MappingCommandRunner.h"
#include "release/PackageVerificationError.h"

#include "ErrorOf.h"
#include "FakeCommandRunner.h"
#include "FakeTool.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stop_token>
#include <system_error>
#include <variant>
#include <vector>

namespace varnel {
// Shows a receipt as its JSON form in gtest failure messages.
void PrintTo(const ProductInstallerReceipt& receipt, std::ostream* out) {
    *out << receipt.toJSON().dump();
}
} // namespace varnel

namespace {

using namespace varnel;
using namespace std::chrono;
using test::CommandCall;
using test::FakeCommandRunner;
using test::runSync;
using test::TemporaryHome;
using Code = ProductInstallerReceiptErrorCode;
using Receipts = std::map<QString, ProductInstallerReceipt>;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// The path every call must name; the fixture below maps it to the fake tool.
const QString pkgutil = QStringLiteral("/usr/sbin/pkgutil");
constexpr std::int64_t installTime = 1'714'564'800; // 2024-05-01 12:00:00 UTC

// Package identifiers are the product, then .installer., then a suffix; for example,
// packageId("au") ends in .installer.au.
QString packageId(const char* suffix) {
    return product + QStringLiteral(".installer.") + QString::fromUtf8(suffix);
}

// Fields of one rendered receipt; the defaults yield a receipt the reader accepts.
struct Receipt {
    QString pkgid;
    QString version = QStringLiteral("1.2.3");
    QString time = QString::number(installTime); // the integer's text, or a whole value
    QString volume = {};                         // {} stands for the home directory
    QString location = QStringLiteral("/");
};

// A receipt property list as pkgutil --pkg-info-plist writes it.
QString receiptPlist(const Receipt& receipt, const QString& home) {
    // Only a null volume, the default, becomes the home path; an empty but non-null string is kept
    // as given.
    const QString volume = receipt.volume.isNull() ? home : receipt.volume;
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>install-location</key>\n\t<string>%1</string>\n"
                          "\t<key>install-time</key>\n\t%2\n"
                          "\t<key>pkg-version</key>\n\t<string>%3</string>\n"
                          "\t<key>pkgid</key>\n\t<string>%4</string>\n"
                          "\t<key>receipt-plist-version</key>\n\t<real>1</real>\n"
                          "\t<key>volume</key>\n\t<string>%5</string>\n"
                          "</dict>\n</plist>\n")
        .arg(receipt.location,
             receipt.time.startsWith(u'<')
                 ? receipt.time
                 : QStringLiteral("<integer>%1</integer>").arg(receipt.time),
             receipt.version, receipt.pkgid, volume);
}

// One query's answer: pkgutil's exit status and output, a receipt, or the runner's failure.
struct Row {
    // The exit status: 0 comes with a receipt, 1 means that package has no receipt, and the rows
    // treat any other value, including a signal's negative status, as a failed query.
    std::int32_t status = 0;
    // When set, this is rendered with receiptPlist and used in place of output.
    std::optional<Receipt> receipt = std::nullopt;
    QString output = {};
    // Makes the answer throw, as a runner that cannot start the tool would.
    bool launchFails = false;
};

// Exit status 1 with no output, which the reader skips without failing the whole read.
Row noReceipt() {
    return {.status = 1};
}
Row valid(const char* suffix) {
    return {.receipt = Receipt{.pkgid = packageId(suffix)}};
}
// A valid receipt for the suffix's package, then changed by change to vary or break one field.
Row receiptFor(const char* suffix, std::function<void(Receipt&)> change) {
    Receipt receipt{.pkgid = packageId(suffix)};
    change(receipt);
    return {.receipt = receipt};
}

// Expected receipt value; the time defaults to installTime.
ProductInstallerReceipt at(const char* version, std::int64_t time = installTime) {
    return {QString::fromUtf8(version), sys_seconds(seconds(time))};
}

// receipts means the read returned normally; launch means the runner's own std::system_error
// passed through.
enum class Outcome { receipts, invalidReceipt, queryFailed, unsupportedProduct, cancelled, launch };

// One table row: the scripted answers, the expected outcome and receipts, and the product to ask
// about. cancelAfterFirst requests a stop while the first answer is being produced.
struct Scenario {
    const char* name;
    std::vector<Row> rows;
    Outcome outcome = Outcome::receipts;
    Receipts receipts = {};
    QString productId = product;
    bool cancelAfterFirst = false;
};

// Outcome of one read, as one comparable value.
Outcome outcomeOf(const std::function<void()>& read) {
    // Any other exception type propagates and fails the test.
    try {
        read();
        return Outcome::receipts;
    } catch (const ProductInstallerReceiptError& error) {
        switch (error.code()) {
        case Code::invalidReceipt:
            return Outcome::invalidReceipt;
        case Code::queryFailed:
            return Outcome::queryFailed;
        case Code::unsupportedProduct:
            return Outcome::unsupportedProduct;
        }
    } catch (const OperationCancelled&) {
        return Outcome::cancelled;
    } catch (const std::system_error& error) {
        // Only the launch failure thrown by the scripted answer should arrive this way, so its
        // code is checked.
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        return Outcome::launch;
    }
    // Reached only when an error code falls outside the three cases of the switch.
    throw std::logic_error("unreachable");
}

TEST(ProductInstallerReceiptReaderTest, ValidatesEveryRowAndReturnsAllOrNothing) {
    const TemporaryHome home;
    // A time one minute ahead of the clock at the moment the row runs, which the reader must
    // refuse.
    const auto future = [](Receipt& r) {
        r.time = QString::number(
            duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 60);
    };
    const QString padding = QStringLiteral("<!--%1-->");
    // Pads a valid vst3 receipt with a comment to exactly size UTF-8 bytes: 7 bytes of comment
    // markers plus size minus the plist length in x characters, so padTo(65'536) lands exactly on
    // the 64 KiB cap.
    const auto padTo = [&](qsizetype size) {
        const QString plist = receiptPlist(Receipt{.pkgid = packageId("vst3")}, home.path());
        return plist + padding.arg(QString(size - plist.toUtf8().size() - 7, u'x'));
    };
    // Rows are answered in query order, so a row's position decides which package it answers for.
    // A table shorter than four rows expects the read to stop before asking again.
    const Scenario scenarios[] = {
        {.name = "nothing ever installed",
         .rows = {noReceipt(), noReceipt(), noReceipt(), noReceipt()}},
        {.name = "only VST3 and the notices",
         .rows = {valid("vst3"), noReceipt(), noReceipt(), valid("notices")},
         .receipts = {{QStringLiteral("vst3"), at("1.2.3")},
                      {QStringLiteral("third-party-notices"), at("1.2.3")}}},
        {.name = "every component; the volume spelt otherwise, location empty",
         .rows = {receiptFor("vst3", [&](Receipt& r) { r.volume = home.path() + u'/'; }),
                  receiptFor("au",
                             [&](Receipt& r) {
                                 // An empty location is accepted, while /Applications further down
                                 // is refused.
                                 r.location = QStringLiteral("");
                                 // The volume may contain . and .. pieces as long as it leads back
                                 // to the home.
                                 r.volume = home.path() + QStringLiteral("/./Library/..");
                             }),
                  receiptFor("standalone",
                             [](Receipt& r) { r.version = QStringLiteral("01.2.3"); }),
                  receiptFor("notices", [](Receipt& r) { r.time = QStringLiteral("1"); })},
         .receipts = {{QStringLiteral("vst3"), at("1.2.3")},
                      {QStringLiteral("audio-unit"), at("1.2.3")},
                      {QStringLiteral("standalone"), at("01.2.3")},
                      {QStringLiteral("third-party-notices"), at("1.2.3", 1)}}},
        {.name = "exit 2 for the second package fails them all",
         .rows = {valid("vst3"), {.status = 2}},
         .outcome = Outcome::queryFailed},
        {.name = "a tool ended by a signal",
         .rows = {{.status = -9}},
         .outcome = Outcome::queryFailed},
        {.name = "the tool cannot be started: the runner's error unchanged",
         .rows = {noReceipt(), {.launchFails = true}},
         .outcome = Outcome::launch},
        {.name = "wrong identifier, after a valid row",
         .rows = {valid("vst3"), receiptFor("au", [](Receipt& r) { r.pkgid = packageId("vst3"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "volume the root folder",
         .rows = {receiptFor("vst3", [](Receipt& r) { r.volume = QStringLiteral("/"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "volume a relative path",
         .rows = {receiptFor("vst3", [&](Receipt& r) { r.volume = home.path().mid(1); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "location a folder",
         .rows = {receiptFor("vst3",
                             [](Receipt& r) { r.location = QStringLiteral("/Applications"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "version of two numbers",
         .rows = {receiptFor("vst3", [](Receipt& r) { r.version = QStringLiteral("1.2"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "version of four numbers",
         .rows = {receiptFor("vst3", [](Receipt& r) { r.version = QStringLiteral("1.2.3.4"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "install time 0",
         .rows = {receiptFor("vst3", [](Receipt& r) { r.time = QStringLiteral("0"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "install time negative",
         .rows = {receiptFor("vst3", [](Receipt& r) { r.time = QStringLiteral("-5"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "install time a minute in the future",
         .rows = {receiptFor("vst3", future)},
         .outcome = Outcome::invalidReceipt},
        {.name = "install time as text",
         .rows = {receiptFor("vst3",
                             [](Receipt& r) { r.time = QStringLiteral("<string>1</string>"); })},
         .outcome = Outcome::invalidReceipt},
        {.name = "a key missing",
         .rows = {{.output = receiptPlist(Receipt{.pkgid = packageId("vst3")}, home.path())
                                 .replace(QStringLiteral("<key>volume</key>"),
                                          QStringLiteral("<key>volumes</key>"))}},
         .outcome = Outcome::invalidReceipt},
        {.name = "not a property list",
         .rows = {{.output = QStringLiteral("pkgid: x\n")}},
         .outcome = Outcome::invalidReceipt},
        {.name = "output of exactly 64 KiB",
         .rows = {{.output = padTo(65'536)}, noReceipt(), noReceipt(), noReceipt()},
         .receipts = {{QStringLiteral("vst3"), at("1.2.3")}}},
        {.name = "output over 64 KiB",
         .rows = {{.output = padTo(65'537)}},
         .outcome = Outcome::invalidReceipt},
        {.name = "another product, letter case counts: nothing is run",
         .rows = {},
         .outcome = Outcome::unsupportedProduct,
         .productId = QStringLiteral("de.varnelaudio.VarnelSynthesizer")},
        {.name = "cancelled after the first row",
         .rows = {valid("vst3")},
         .outcome = Outcome::cancelled,
         .cancelAfterFirst = true},
    };
    // Package suffixes in query order, used to check the last argument of each call.
    const char* const suffixes[] = {"vst3", "au", "standalone", "notices"};
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        auto runner = std::make_shared<FakeCommandRunner>();
        std::stop_source stop;
        // Each row becomes one scripted answer, consumed in order by successive runs.
        for (const Row& row : scenario.rows) {
            const QString output =
                row.receipt ? receiptPlist(*row.receipt, home.path()) : row.output;
            const bool cancel = scenario.cancelAfterFirst;
            // stop is captured by reference, so requesting a stop from inside the first answer
            // reaches the token the reader holds.
            runner->answer([row, output, cancel, &stop](const CommandCall&) -> CommandResult {
                // Thrown before any result, as from a runner that failed to start the process.
                if (row.launchFails) {
                    throw std::system_error(
                        std::make_error_code(std::errc::no_such_file_or_directory));
                }
                if (cancel) {
                    stop.request_stop();
                }
                // The answer carries the status, the rendered output and an empty standard error.
                return {row.status, output, QString()};
            });
        }
        Receipts receipts;
        // receipts stays empty unless read returns, so the failing rows also confirm that no
        // partial map comes out.
        const Outcome outcome = outcomeOf([&] {
            receipts = runSync(ProductInstallerReceiptReader(home.path(), runner)
                                   .read(scenario.productId, stop.get_token()));
        });
        EXPECT_EQ(outcome, scenario.outcome);
        EXPECT_EQ(receipts, scenario.receipts);
        // Every answer was asked for, one query per row in table order, and nothing after a
        // failure.
        ASSERT_EQ(runner->calls().size(), scenario.rows.size());
        for (std::size_t index = 0; index < runner->calls().size(); ++index) {
            // Each call names pkgutil with the home as the volume and the package for that
            // position.
            EXPECT_EQ(runner->calls()[index], (CommandCall{pkgutil,
                                                           {QStringLiteral("--volume"), home.path(),
                                                            QStringLiteral("--pkg-info-plist"),
                                                            packageId(suffixes[index])}}));
        }
    }
}

// installedAt counts seconds from the epoch the test name gives: 1714564800 minus 978307200 gives
// 736257600.
TEST(ProductInstallerReceiptTest, JSONFormHasTheDateInSecondsSince2001) {
    const ProductInstallerReceipt receipt = at("1.2.3");
    const nlohmann::json written = receipt.toJSON();
    EXPECT_EQ(written, nlohmann::json::parse(R"({"version": "1.2.3", "installedAt": 736257600})"));
    // Reading the written form back yields an equal receipt.
    EXPECT_EQ(ProductInstallerReceipt::fromJSON(written), receipt);
    // A missing installedAt key is reported by name.
    EXPECT_EQ(test::errorOf<JSONFormError>([] {
                  ProductInstallerReceipt::fromJSON(
                      nlohmann::json::parse(R"({"version": "1.2.3"})"));
              }),
              JSONFormError(JSONFormErrorCode::keyNotFound, QStringLiteral("installedAt")));
}

// The real runner and a real child standing in for pkgutil, with the tool's own path kept.
class ReceiptsThroughFakeToolTest : public ::testing::Test {
protected:
    // Writes the fake tool's steps, then sends calls for the pkgutil path to the fake tool through
    // a real process runner, so the reader still names pkgutil in its calls.
    Receipts read(const QStringList& steps) {
        test::useFakeToolScenario(home.filePath(QStringLiteral("scenario")), steps);
        auto runner = std::make_shared<MappingCommandRunner>(
            std::make_shared<ProcessCommandRunner>(),
            QHash<QString, QString>{{pkgutil, test::fakeToolPath()}});
        return runSync(ProductInstallerReceiptReader(home.path(), runner).read(product));
    }
    QString argumentsFile() const { return home.filePath(QStringLiteral("arguments")); }

    // A fresh home per test; the scenario and arguments files live inside it.
    TemporaryHome home;
};

TEST_F(ReceiptsThroughFakeToolTest, ExitOneEverywhereIsNoReceiptAtAll) {
    // The args step records the arguments of a run to the file. Only the fourth query, for the
    // notices package, is expected there afterwards.
    EXPECT_EQ(read({QStringLiteral("args ") + argumentsFile(), QStringLiteral("exit 1")}),
              Receipts{});
    // The last query's arguments, one a line.
    EXPECT_EQ(home.readFile(QStringLiteral("arguments")),
              (QStringList{QStringLiteral("--volume"), home.path(),
                           QStringLiteral("--pkg-info-plist"), packageId("notices")}
                   .join(u'\n') +
               u'\n')
                  .toUtf8());
}

// write out N makes the tool print N bytes: 65537 is one byte over the 64 KiB receipt cap, and
// 1048577 is one byte over 1 MiB.
TEST_F(ReceiptsThroughFakeToolTest, FailuresOfTheToolReachTheCaller) {
    EXPECT_EQ(
        test::errorOf<ProductInstallerReceiptError>([&] { read({QStringLiteral("exit 2")}); }),
        ProductInstallerReceiptError(Code::queryFailed));
    // Over the receipt cap but under the runner's stream cap: the receipt is refused.
    EXPECT_EQ(test::errorOf<ProductInstallerReceiptError>(
                  [&] { read({QStringLiteral("write out 65537")}); }),
              ProductInstallerReceiptError(Code::invalidReceipt));
    // Over the runner's stream cap: its own error, unchanged.
    EXPECT_EQ(test::errorOf<PackageVerificationError>(
                  [&] { read({QStringLiteral("write out 1048577")}); }),
              PackageVerificationError(PackageVerificationErrorCode::commandFailed));
}

} // namespace
