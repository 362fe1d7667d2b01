#include "release/PackageVerifier.h"

#include "FakeCommandRunner.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <system_error>

namespace {

using namespace varnel;
using test::CommandCall;
using test::FakeCommandRunner;
using Code = PackageVerificationErrorCode;

const QString expectedId = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer");
const QString pkgutil = QStringLiteral("/usr/sbin/pkgutil");
const QString spctl = QStringLiteral("/usr/sbin/spctl");

const CommandResult signedReport{
    0,
    QStringLiteral("Package \"synth.pkg\":\n   Status: signed by a developer certificate issued by "
                   "Apple for distribution\n   Certificate Chain:\n    1. Developer ID "
                   "Installer: Varnel Audio GmbH (ABCDE12345)\n"),
    QString()};

QString assessmentPlist(const QString& topEntries) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n") +
           topEntries + QStringLiteral("</dict>\n</plist>\n");
}

const QString notarizedAuthority = QStringLiteral(
    "<key>assessment:authority</key><dict>"
    "<key>assessment:authority:flags</key><integer>2</integer>"
    "<key>assessment:authority:source</key><string>Notarized Developer ID</string></dict>\n");
const QString verdictTrue = QStringLiteral("<key>assessment:verdict</key><true/>\n");
const QString acceptedAssessment = assessmentPlist(notarizedAuthority + verdictTrue);

QString distribution(const QString& body) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<installer-gui-script minSpecVersion=\"2\">\n"
                          "<title>Varnel Synthesizer</title>\n") +
           body + QStringLiteral("</installer-gui-script>\n");
}
const QString expectedProduct =
    QStringLiteral("<product id=\"%1\" version=\"1.2.3\"/>\n").arg(expectedId);

// Pads a text with an XML comment before its end to exactly the given number of bytes.
QByteArray paddedTo(const QString& document, const QString& closing, qsizetype size) {
    const QByteArray head = document.left(document.size() - closing.size()).toUtf8();
    const QByteArray tail = closing.toUtf8();
    const qsizetype filler = size - head.size() - tail.size() - 7;
    return head + "<!--" + QByteArray(filler, 'x') + "-->" + tail;
}

std::error_code systemErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class PackageVerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        temporary = home.makeDirectory(QStringLiteral("tmp"));
        package = home.writeFile(QStringLiteral("Downloads/synth.pkg"), "xar!");
    }

    // After any outcome no scratch folder is left behind.
    void TearDown() override {
        const QStringList left = QDir(temporary).entryList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
        EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
    }

    // Runs the check; returns nothing when it passed, else the code it failed with.
    std::optional<Code> verify(const QString& packagePath, const QString& installerId) {
        try {
            test::runSync(PackageVerifier(runner, temporary).verify(packagePath, installerId));
            return std::nullopt;
        } catch (const PackageVerificationError& error) {
            return error.code();
        }
    }
    std::optional<Code> verify() { return verify(package, expectedId); }

    // An expansion that makes the "expanded" folder and lets build fill it.
    static FakeCommandRunner::Answer expandInto(std::function<void(const QString&)> build) {
        return [build](const CommandCall& call) {
            const QString expanded = call.arguments.value(2);
            EXPECT_TRUE(QDir().mkdir(expanded));
            build(expanded);
            return CommandResult{};
        };
    }
    static FakeCommandRunner::Answer expandDistribution(const QByteArray& bytes) {
        return expandInto([bytes](const QString& expanded) {
            writeBytes(expanded + QStringLiteral("/Distribution"), bytes);
        });
    }

    void answerSignatureAndAssessment() {
        runner->answer(signedReport);
        runner->answer(CommandResult{0, acceptedAssessment, QString()});
    }

    test::TemporaryHome home;
    QString temporary;
    QString package;
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
};

TEST_F(PackageVerifierTest, RunsTheThreeToolsWithTheirExactArgumentsAndPasses) {
    answerSignatureAndAssessment();
    runner->answer([&](const CommandCall& call) {
        // The scratch folder exists, private, and the tool makes "expanded" itself.
        struct stat info {};
        const QString scratch = QFileInfo(call.arguments.value(2)).path();
        EXPECT_EQ(::lstat(QFile::encodeName(scratch).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_FALSE(QFileInfo::exists(call.arguments.value(2)));
        return expandDistribution(distribution(expectedProduct).toUtf8())(call);
    });

    EXPECT_EQ(verify(), std::nullopt);

    ASSERT_EQ(runner->calls().size(), 3u);
    EXPECT_EQ(runner->calls()[0],
              (CommandCall{pkgutil, {QStringLiteral("--check-signature"), package}}));
    EXPECT_EQ(
        runner->calls()[1],
        (CommandCall{spctl,
                     {QStringLiteral("--assess"), QStringLiteral("--type"),
                      QStringLiteral("install"), QStringLiteral("--raw"),
                      QStringLiteral("--ignore-cache"), QStringLiteral("--no-cache"), package}}));
    const CommandCall& expansion = runner->calls()[2];
    EXPECT_EQ(expansion.executable, pkgutil);
    ASSERT_EQ(expansion.arguments.size(), 3);
    EXPECT_EQ(expansion.arguments[0], QStringLiteral("--expand"));
    EXPECT_EQ(expansion.arguments[1], package);
    const QRegularExpression scratchPath(
        QRegularExpression::anchoredPattern(QRegularExpression::escape(temporary) +
                                            QStringLiteral("/varnel-package-check-[0-9A-F]{8}-"
                                                           "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                           "[0-9A-F]{12}/expanded")));
    EXPECT_TRUE(scratchPath.match(expansion.arguments[2]).hasMatch())
        << expansion.arguments[2].toStdString();
}

TEST_F(PackageVerifierTest, RefusesAnInvalidPackageOrIdentifierBeforeAnyToolRuns) {
    const QString link = home.filePath(QStringLiteral("Downloads/link.pkg"));
    ASSERT_TRUE(QFile::link(package, link));
    struct Case {
        const char* name;
        QString package;
        QString installerId;
    };
    const Case cases[] = {
        {"symbolic link to a valid package", link, expectedId},
        {"folder", home.makeDirectory(QStringLiteral("Downloads/folder.pkg")), expectedId},
        {"missing file", home.filePath(QStringLiteral("Downloads/missing.pkg")), expectedId},
        {"identifier with an upper-case letter", package,
         QStringLiteral("de.varnelaudio.VarnelSynthesizer.installer")},
        {"empty identifier", package, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.package, c.installerId), Code::invalidPackage);
    }
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(PackageVerifierTest, AcceptsOnlyADeveloperIdInstallerSignatureThatExitedZero) {
    struct Case {
        const char* name;
        CommandResult signature;
        bool passes;
    };
    const QString certificate = QStringLiteral("1. Developer ID Installer: Varnel Audio GmbH");
    const Case cases[] = {
        {"named only on standard error", {0, QStringLiteral("Package:\n"), certificate}, true},
        {"named across the two streams",
         {0, QStringLiteral("1. Developer ID "), QStringLiteral("Installer: Varnel")},
         true},
        {"exit status 1", {1, certificate, QString()}, false},
        {"ended by a signal", {-15, certificate, QString()}, false},
        {"an application certificate",
         {0, QStringLiteral("1. Developer ID Application: Varnel Audio GmbH"), QString()},
         false},
        {"another letter case",
         {0, QStringLiteral("developer id installer: Varnel"), QString()},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner = std::make_shared<FakeCommandRunner>();
        runner->answer(c.signature);
        if (c.passes) {
            runner->answer(CommandResult{0, acceptedAssessment, QString()});
            runner->answer(expandDistribution(distribution(expectedProduct).toUtf8()));
        }
        EXPECT_EQ(verify(), c.passes ? std::nullopt : std::optional(Code::untrustedSignature));
        // The first failure stops the rest.
        EXPECT_EQ(runner->calls().size(), c.passes ? 3u : 1u);
    }
}

TEST_F(PackageVerifierTest, AcceptsOnlyANotarizedDeveloperIdAssessment) {
    const QString padding = QStringLiteral("<key>padding</key><string></string>\n");
    const QString accepted = assessmentPlist(notarizedAuthority + verdictTrue + padding);
    // Fills the padding string so that the whole output has exactly the given size.
    const auto sized = [&](qsizetype size) {
        QString text = accepted;
        return text.replace(
            QStringLiteral("<string></string>"),
            QStringLiteral("<string>%1</string>").arg(QString(size - accepted.size(), u'x')));
    };
    const auto authorityWith = [](const QString& entries) {
        return QStringLiteral("<key>assessment:authority</key><dict>") + entries +
               QStringLiteral("</dict>\n");
    };
    const QString source = QStringLiteral(
        "<key>assessment:authority:source</key><string>Notarized Developer ID</string>");
    struct Case {
        const char* name;
        CommandResult assessment;
        bool passes;
    };
    const Case cases[] = {
        {"exactly 64 KiB", {0, sized(65536), QString()}, true},
        {"one byte over 64 KiB", {0, sized(65537), QString()}, false},
        {"verdict as the number 1",
         {0,
          assessmentPlist(notarizedAuthority +
                          QStringLiteral("<key>assessment:verdict</key><integer>1</integer>")),
          QString()},
         false},
        {"verdict false",
         {0,
          assessmentPlist(notarizedAuthority +
                          QStringLiteral("<key>assessment:verdict</key><false/>")),
          QString()},
         false},
        {"verdict as text",
         {0,
          assessmentPlist(notarizedAuthority +
                          QStringLiteral("<key>assessment:verdict</key><string>true</string>")),
          QString()},
         false},
        {"no verdict", {0, assessmentPlist(notarizedAuthority), QString()}, false},
        {"an override key beside a true verdict",
         {0,
          assessmentPlist(notarizedAuthority + verdictTrue +
                          QStringLiteral("<key>assessment:override</key><string>allow</string>")),
          QString()},
         false},
        {"wrong source",
         {0,
          assessmentPlist(
              authorityWith(QStringLiteral(
                  "<key>assessment:authority:source</key><string>Developer ID</string>")) +
              verdictTrue),
          QString()},
         false},
        {"no source",
         {0, assessmentPlist(authorityWith(QString()) + verdictTrue), QString()},
         false},
        {"an authority override",
         {0,
          assessmentPlist(
              authorityWith(source + QStringLiteral("<key>assessment:authority:override</key>"
                                                    "<string>allow</string>")) +
              verdictTrue),
          QString()},
         false},
        {"authority not a dictionary",
         {0,
          assessmentPlist(
              QStringLiteral(
                  "<key>assessment:authority</key><string>Notarized Developer ID</string>") +
              verdictTrue),
          QString()},
         false},
        {"no authority", {0, assessmentPlist(verdictTrue), QString()}, false},
        {"top level an array",
         {0, QStringLiteral("<plist version=\"1.0\"><array><true/></array></plist>"), QString()},
         false},
        {"not a property list",
         {0, QStringLiteral("accepted\nsource=Notarized Developer ID\n"), QString()},
         false},
        {"exit status 3", {3, acceptedAssessment, QString()}, false},
        {"the property list only on standard error", {0, QString(), acceptedAssessment}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner = std::make_shared<FakeCommandRunner>();
        runner->answer(signedReport);
        runner->answer(c.assessment);
        if (c.passes) {
            runner->answer(expandDistribution(distribution(expectedProduct).toUtf8()));
        }
        EXPECT_EQ(verify(), c.passes ? std::nullopt : std::optional(Code::notarizationMissing));
        EXPECT_EQ(runner->calls().size(), c.passes ? 3u : 2u);
    }
}

TEST_F(PackageVerifierTest, FindsExactlyTheExpectedProductInTheDistribution) {
    const QString outside = home.writeFile(QStringLiteral("outside/Distribution"),
                                           distribution(expectedProduct).toUtf8());
    const QString idFile = home.writeFile(QStringLiteral("outside/id"), expectedId.toUtf8());
    const QString closing = QStringLiteral("</installer-gui-script>\n");
    const QString valid = distribution(expectedProduct);
    const auto file = [](const QByteArray& bytes) { return expandDistribution(bytes); };
    struct Case {
        const char* name;
        FakeCommandRunner::Answer expansion;
        std::optional<Code> outcome;
    };
    const Case cases[] = {
        {"the expected product", file(valid.toUtf8()), std::nullopt},
        {"the product deeper down",
         file(distribution(QStringLiteral("<choices><choice id=\"a\">") + expectedProduct +
                           QStringLiteral("</choice></choices>"))
                  .toUtf8()),
         std::nullopt},
        {"exactly 1 MiB", file(paddedTo(valid, closing, 1048576)), std::nullopt},
        {"one byte over 1 MiB", file(paddedTo(valid, closing, 1048577)), Code::invalidPackage},
        {"missing", expandInto([](const QString&) {}), Code::invalidPackage},
        {"no expanded folder", [](const CommandCall&) { return CommandResult{}; },
         Code::invalidPackage},
        {"a symbolic link to a valid file", expandInto([outside](const QString& expanded) {
             EXPECT_TRUE(QFile::link(outside, expanded + QStringLiteral("/Distribution")));
         }),
         Code::invalidPackage},
        {"a folder", expandInto([](const QString& expanded) {
             EXPECT_TRUE(QDir(expanded).mkdir(QStringLiteral("Distribution")));
         }),
         Code::invalidPackage},
        {"bad XML", file(valid.chopped(closing.size()).toUtf8()),
         Code::installerIdentifierMismatch},
        {"empty", file(QByteArray()), Code::installerIdentifierMismatch},
        {"no product", file(distribution(QString()).toUtf8()), Code::installerIdentifierMismatch},
        {"two products, one of them expected",
         file(distribution(expectedProduct +
                           QStringLiteral("<product id=\"de.varnelaudio.other\"/>"))
                  .toUtf8()),
         Code::installerIdentifierMismatch},
        {"the expected product twice",
         file(distribution(expectedProduct + expectedProduct).toUtf8()),
         Code::installerIdentifierMismatch},
        // Prefixes are part of the name: "v:product" and "v:id" never count, and a prefix
        // that no one declares is no parse error anywhere in the file.
        {"the product beside an undeclared prefixed element",
         file(distribution(QStringLiteral("<pkg:options customize=\"never\"/>") + expectedProduct)
                  .toUtf8()),
         std::nullopt},
        {"the product beside an undeclared prefixed attribute",
         file(distribution(QStringLiteral("<options pkg:customize=\"never\"/>") + expectedProduct)
                  .toUtf8()),
         std::nullopt},
        {"the product with an undeclared prefixed attribute of its own",
         file(distribution(QStringLiteral("<product id=\"%1\" v:id=\"other\"/>").arg(expectedId))
                  .toUtf8()),
         std::nullopt},
        {"the product beside a declared prefixed product",
         file(distribution(
                  QStringLiteral("<v:product xmlns:v=\"urn:varnel\" id=\"%1\"/>").arg(expectedId) +
                  expectedProduct)
                  .toUtf8()),
         std::nullopt},
        {"the product beside an undeclared prefixed product",
         file(distribution(QStringLiteral("<v:product id=\"%1\"/>").arg(expectedId) +
                           expectedProduct)
                  .toUtf8()),
         std::nullopt},
        {"the product under a default namespace",
         file(QStringLiteral("<installer-gui-script xmlns=\"urn:varnel\">%1"
                             "</installer-gui-script>")
                  .arg(expectedProduct)
                  .toUtf8()),
         std::nullopt},
        {"only a declared prefixed product",
         file(distribution(
                  QStringLiteral("<v:product xmlns:v=\"urn:varnel\" id=\"%1\"/>").arg(expectedId))
                  .toUtf8()),
         Code::installerIdentifierMismatch},
        {"only an undeclared prefixed product",
         file(distribution(QStringLiteral("<v:product id=\"%1\"/>").arg(expectedId)).toUtf8()),
         Code::installerIdentifierMismatch},
        {"a declared prefixed id attribute",
         file(distribution(
                  QStringLiteral("<product xmlns:v=\"urn:varnel\" v:id=\"%1\"/>").arg(expectedId))
                  .toUtf8()),
         Code::installerIdentifierMismatch},
        {"an undeclared prefixed id attribute",
         file(distribution(QStringLiteral("<product v:id=\"%1\"/>").arg(expectedId)).toUtf8()),
         Code::installerIdentifierMismatch},
        {"no id", file(distribution(QStringLiteral("<product version=\"1.2.3\"/>")).toUtf8()),
         Code::installerIdentifierMismatch},
        {"wrong id",
         file(distribution(QStringLiteral("<product id=\"%1.au\"/>").arg(expectedId)).toUtf8()),
         Code::installerIdentifierMismatch},
        {"the id from an external entity",
         file((QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE installer-gui-script "
                              "[<!ENTITY pid SYSTEM \"file://%1\">]>\n"
                              "<installer-gui-script><product id=\"&pid;\"/>"
                              "</installer-gui-script>\n")
                   .arg(idFile))
                  .toUtf8()),
         Code::installerIdentifierMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner = std::make_shared<FakeCommandRunner>();
        answerSignatureAndAssessment();
        runner->answer(c.expansion);
        EXPECT_EQ(verify(), c.outcome);
    }
}

TEST_F(PackageVerifierTest, PassesRunnerErrorsOnUnchangedAndFailsAFailedExpansion) {
    const auto expansionFails = [](const CommandCall& call) {
        QDir().mkdir(call.arguments.value(2));
        return CommandResult{1, QString(), QStringLiteral("Could not expand")};
    };
    const auto expansionCannotStart = [](const CommandCall&) -> CommandResult {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    };
    const auto streamTooLong = [](const CommandCall&) -> CommandResult {
        throw PackageVerificationError(Code::commandFailed);
    };

    answerSignatureAndAssessment();
    runner->answer(expansionFails);
    EXPECT_EQ(verify(), Code::commandFailed);
    EXPECT_EQ(runner->calls().size(), 3u);

    runner = std::make_shared<FakeCommandRunner>();
    runner->answer(streamTooLong);
    EXPECT_EQ(verify(), Code::commandFailed);
    EXPECT_EQ(runner->calls().size(), 1u);

    runner = std::make_shared<FakeCommandRunner>();
    answerSignatureAndAssessment();
    runner->answer(expansionCannotStart);
    EXPECT_EQ(systemErrorOf([&] { verify(); }), std::errc::no_such_file_or_directory);
}

TEST_F(PackageVerifierTest, ThrowsTheScratchFolderCreationErrorUnchanged) {
    answerSignatureAndAssessment();
    const QString usable = temporary;
    temporary = home.filePath(QStringLiteral("no-such-folder"));
    EXPECT_EQ(systemErrorOf([&] { verify(); }), std::errc::no_such_file_or_directory);
    EXPECT_EQ(runner->calls().size(), 2u);
    temporary = usable;
}

TEST_F(PackageVerifierTest, RemovesTheExpandedPackageWithoutFollowingItsLinks) {
    const QString outside = home.makeDirectory(QStringLiteral("outside"));
    home.writeFile(QStringLiteral("outside/keep"), "kept");
    answerSignatureAndAssessment();
    runner->answer(expandInto([&](const QString& expanded) {
        writeBytes(expanded + QStringLiteral("/Distribution"),
                   distribution(expectedProduct).toUtf8());
        EXPECT_TRUE(QFile::link(outside, expanded + QStringLiteral("/outside-folder")));
        EXPECT_TRUE(QFile::link(outside + QStringLiteral("/keep"),
                                expanded + QStringLiteral("/outside-file")));
        const QString scripts = expanded + QStringLiteral("/Scripts");
        EXPECT_TRUE(QDir().mkdir(scripts));
        writeBytes(scripts + QStringLiteral("/postinstall"), "#!/bin/sh\n");
    }));
    EXPECT_EQ(verify(), std::nullopt);
    EXPECT_EQ(home.readFile(QStringLiteral("outside/keep")), QByteArray("kept"));
}

} // namespace
