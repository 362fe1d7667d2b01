// The stand-in Installer, unattended: what it installs, where, the receipts it leaves, and the
// packages it refuses without touching the home directory.
#include "QtPrinting.h"
#include "StandInTools.h"
#include "TemporaryHome.h"

#include "common/PropertyList.h"
#include "product/ProductInstallationInspector.h"
#include "product/ProductInstallerReceiptReader.h"
#include "release/MappingCommandRunner.h"

#include "RunSync.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace varnel;
using namespace varnel::test;

const QString vst3Bundle = QStringLiteral("Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3");
const QString auBundle =
    QStringLiteral("Library/Audio/Plug-Ins/Components/Varnel Synthesizer.component");
const QString appBundle = QStringLiteral("Applications/Varnel Synthesizer.app");
const QString notices =
    QStringLiteral("Library/Application Support/Varnel Synthesizer/Third-Party");
const QString packagePrefix = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.");

class InstallerTest : public StandInPackageTest {
protected:
    ToolRun install(const QString& package, const std::optional<QString>& formats) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home_.path());
        QStringList arguments{QStringLiteral("--unattended")};
        if (formats) {
            arguments << QStringLiteral("--formats") << *formats;
        }
        return runTool(tree_->toolPath(QStringLiteral("Installer")), arguments << package,
                       environment);
    }

    // The receipt as the stand-in pkgutil answers for the home directory, or nothing when it
    // has none.
    std::optional<PropertyListDictionary> receipt(const QString& suffix) {
        const ToolRun run = runTool(tree_->toolPath(QStringLiteral("pkgutil")),
                                    {QStringLiteral("--volume"), home_.path(),
                                     QStringLiteral("--pkg-info-plist"), packagePrefix + suffix});
        if (run.status == 1) {
            return std::nullopt;
        }
        EXPECT_EQ(run.status, 0) << run.standardError.toStdString();
        return *parsePropertyList(run.standardOutput).dictionary();
    }

    QString bundleVersion(const QString& bundle) {
        const PropertyListValue info =
            parsePropertyList(home_.readFile(bundle + QStringLiteral("/Contents/Info.plist")));
        return *dictionaryValue(*info.dictionary(), QStringLiteral("CFBundleShortVersionString"))
                    ->string();
    }

    // Every entry below the home directory, relative to it.
    QStringList homeEntries() const {
        QStringList entries;
        QDirIterator walk(home_.path(),
                          QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            entries << QDir(home_.path()).relativeFilePath(walk.next());
        }
        entries.sort();
        return entries;
    }
};

TEST_F(InstallerTest, InstallsTheChosenFormatsAndTheNoticesWithAReceiptEach) {
    const QString synth = package(QStringLiteral("1.0.0"));
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    const ToolRun run = install(synth, QStringLiteral("vst3,standalone"));

    ASSERT_EQ(run.status, 0) << run.standardError.toStdString();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(bundleVersion(vst3Bundle), u"1.0.0");
    EXPECT_EQ(bundleVersion(appBundle), u"1.0.0");
    EXPECT_FALSE(QFile::exists(home_.filePath(auBundle)));
    EXPECT_TRUE(QFile::exists(home_.filePath(notices + QStringLiteral("/ThirdPartyNotices.txt"))));
    for (const char* suffix : {"vst3", "standalone", "notices"}) {
        const std::optional<PropertyListDictionary> found = receipt(QString::fromLatin1(suffix));
        ASSERT_TRUE(found) << suffix;
        EXPECT_EQ(*dictionaryValue(*found, QStringLiteral("pkg-version"))->string(), u"1.0.0");
        EXPECT_EQ(*dictionaryValue(*found, QStringLiteral("volume"))->string(),
                  home_.path() + QLatin1Char('/'));
        EXPECT_EQ(*dictionaryValue(*found, QStringLiteral("install-location"))->string(), u"/");
        const std::int64_t time =
            *dictionaryValue(*found, QStringLiteral("install-time"))->integer();
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
    }
    EXPECT_FALSE(receipt(QStringLiteral("au")));
    // The staging folder went with the run.
    EXPECT_EQ(QDir(home_.filePath(QStringLiteral("Library/Caches/Varnel Installer")))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
}

TEST_F(InstallerTest, AnUpdateReplacesEachBundleWhole) {
    ASSERT_EQ(install(package(QStringLiteral("1.0.0")), std::nullopt).status, 0);
    home_.writeFile(vst3Bundle + QStringLiteral("/Contents/Resources/left-over"), "old");

    const ToolRun run = install(package(QStringLiteral("1.1.0")), std::nullopt);

    ASSERT_EQ(run.status, 0) << run.standardError.toStdString();
    for (const QString& bundle : {vst3Bundle, auBundle, appBundle}) {
        EXPECT_EQ(bundleVersion(bundle), u"1.1.0") << bundle.toStdString();
    }
    EXPECT_FALSE(QFile::exists(home_.filePath(vst3Bundle + QStringLiteral("/Contents/Resources"))));
    for (const char* suffix : {"vst3", "au", "standalone", "notices"}) {
        const std::optional<PropertyListDictionary> found = receipt(QString::fromLatin1(suffix));
        ASSERT_TRUE(found) << suffix;
        EXPECT_EQ(*dictionaryValue(*found, QStringLiteral("pkg-version"))->string(), u"1.1.0");
    }
}

// What the manager itself finds afterwards: its inspector reads the bundles, its receipt reader
// asks the stand-in pkgutil through the tool-mapping runner, as the composition root wires it.
TEST_F(InstallerTest, TheManagerFindsTheProductInstalledWithFreshReceipts) {
    const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    ASSERT_EQ(install(package(QStringLiteral("1.1.0")), QStringLiteral("vst3,audio-unit")).status,
              0);

    const auto after = std::chrono::system_clock::now();
    const QString home = home_.path();
    const LocalProductInstallationStatus status =
        ProductInstallationInspector(home).inspect(product);
    EXPECT_EQ(status.state, LocalProductInstallationState::installed);
    EXPECT_EQ(status.installedVersion, std::optional(QStringLiteral("1.1.0")));
    EXPECT_EQ(status.presentComponents,
              QStringList({QStringLiteral("vst3"), QStringLiteral("audio-unit"),
                           QStringLiteral("third-party-notices")}));
    EXPECT_EQ(status.missingComponents, QStringList({QStringLiteral("standalone")}));

    const ProductInstallerReceiptReader reader(
        home, std::make_shared<MappingCommandRunner>(std::make_shared<ProcessCommandRunner>(),
                                                     tree_->toolMapping()));
    const std::map<QString, ProductInstallerReceipt> receipts = runSync(reader.read(product));
    QStringList kinds;
    for (const auto& [kind, receipt] : receipts) {
        kinds << kind;
        EXPECT_EQ(receipt.version, u"1.1.0") << kind.toStdString();
        EXPECT_GE(receipt.installedAt, before) << kind.toStdString();
        EXPECT_LE(receipt.installedAt, after) << kind.toStdString();
    }
    EXPECT_EQ(kinds, QStringList({QStringLiteral("audio-unit"),
                                  QStringLiteral("third-party-notices"), QStringLiteral("vst3")}));
}

struct Refusal {
    const char* name;
    bool sign;
    bool notarize;
    const char* formats;
};

void PrintTo(const Refusal& refusal, std::ostream* stream) {
    *stream << refusal.name;
}

class InstallerRefusalTest : public InstallerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InstallerRefusalTest, InstallsNothing) {
    const Refusal& refusal = GetParam();
    const QString synth = package(QStringLiteral("1.0.0"), {refusal.sign ? signing_ : nullptr,
                                                            refusal.notarize ? signing_ : nullptr});

    const ToolRun run = install(synth, QString::fromLatin1(refusal.formats));

    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.standardError.isEmpty());
    EXPECT_EQ(homeEntries(),
              QStringList({QStringLiteral("Library"), QStringLiteral("Library/Caches"),
                           QStringLiteral("Library/Caches/Varnel Installer")}));
}

const Refusal refusals[] = {
    {"unsigned", false, false, "vst3"},
    {"not_notarized", true, false, "vst3"},
    {"unknown_format", true, true, "vst3,aax"},
};

INSTANTIATE_TEST_SUITE_P(Packages, InstallerRefusalTest, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerTest, NeverInstallsThroughALinkInTheHomeDirectory) {
    QTemporaryDir elsewhere;
    home_.makeDirectory(QStringLiteral("Library"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), home_.filePath(QStringLiteral("Library/Audio"))));

    const ToolRun run = install(package(QStringLiteral("1.0.0")), QStringLiteral("vst3"));

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

} // namespace
