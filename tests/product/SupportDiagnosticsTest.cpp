/*
 * Tests SupportDiagnosticsExporter end to end: building a diagnostics document from library
 * products, local installation statuses and release lookups, encoding it as JSON under a size cap,
 * and writing it to a destination. Most tests start from sampleDocument, which relies on the fixed
 * exportTime so that two calls yield equal documents. The write tests use a fresh TemporaryHome
 * per case and inspect the folder afterwards to show that nothing unsafe was written through and
 * that no temporary file was left behind.
 */
#include "product/SupportDiagnostics.h"

#include "ErrorOf.h"
#include "FaultInjection.h"
#include "TemporaryHome.h"

#include "common/FileOperations.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

using namespace varnel;
using namespace std::chrono_literals;
using varnel::test::errorOf;
using varnel::test::TemporaryHome;
using Code = SupportDiagnosticsErrorCode;
using namespace Qt::Literals::StringLiterals;

namespace {

// Builds an incomplete installation status whose version map has an entry for every present kind
// except "third-party-notices" and any kind also listed as invalid; for present {vst3, standalone}
// with invalid {standalone} the map is {vst3: 1.2.3}.
LocalProductInstallationStatus status(QString productId, QStringList present, QStringList missing,
                                      QStringList invalid) {
    std::map<QString, QString> versions;
    for (const QString& kind : present) {
        if (kind != u"third-party-notices" && !invalid.contains(kind)) {
            versions[kind] = QStringLiteral("1.2.3");
        }
    }
    return LocalProductInstallationStatus(
        std::move(productId), LocalProductInstallationState::incomplete, std::move(present),
        std::move(missing), std::move(versions), std::move(invalid), QStringLiteral("1.2.3"), true,
        QStringList{QStringLiteral("vst3")});
}

// 2026-03-01T14:05:09.750Z: the fraction is dropped, not rounded.
const auto exportTime = std::chrono::system_clock::time_point(1'772'373'909'750ms);

// Products are listed out of order and "a.y" appears twice. Only "b.x" has a status, "b.x" has a
// verified release and "c.z" an unavailable one, so the two "a.y" entries exercise the case with
// neither.
SupportDiagnosticsDocument sampleDocument() {
    const std::vector<LibraryProduct> products = {{QStringLiteral("b.x"), 1},
                                                  {QStringLiteral("a.y"), 1},
                                                  {QStringLiteral("a.y"), 2},
                                                  {QStringLiteral("c.z"), 1}};
    // The component lists are given unsorted, so the expectations below can show that the document
    // sorts them.
    const std::map<QString, LocalProductInstallationStatus> statuses = {
        {QStringLiteral("b.x"),
         status(QStringLiteral("b.x"), {QStringLiteral("vst3"), QStringLiteral("standalone")},
                {QStringLiteral("third-party-notices"), QStringLiteral("audio-unit")},
                {QStringLiteral("standalone")})}};
    const std::map<QString, SupportReleaseStatus> releases = {
        {QStringLiteral("b.x"),
         {SupportReleaseLookupState::verified, QStringLiteral("2.0.0"),
          LocalProductReleaseDisposition::update}},
        {QStringLiteral("c.z"), {SupportReleaseLookupState::unavailable, {}, {}}}};
    return SupportDiagnosticsExporter().makeDocument(
        products, statuses, releases, QStringLiteral("1.4.0"), exportTime,
        QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("x86_64"));
}

// Hidden and system entries are included so that a dot-prefixed temporary file or a FIFO would
// show up; sorting by name keeps list comparisons deterministic.
QStringList folderEntries(const QString& path) {
    return QDir(path).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(SupportDiagnosticsTest, DocumentOrdersProductsAndReportsWhatIsKnown) {
    const SupportDiagnosticsDocument document = sampleDocument();

    EXPECT_EQ(document.schema, u"varnel-manager-support-diagnostics/v1");
    // The export time ends in .750 seconds, and the expected text has no fraction and is not
    // rounded up to :10.
    EXPECT_EQ(document.generatedAt, u"2026-03-01T14:05:09Z");
    ASSERT_EQ(document.products.size(), 4u);
    QStringList order;
    for (const SupportProductDiagnostic& product : document.products) {
        order << product.productId;
    }
    // Products are sorted by id and the duplicate "a.y" is kept as two entries rather than merged.
    EXPECT_EQ(order, (QStringList{u"a.y"_s, u"a.y"_s, u"b.x"_s, u"c.z"_s}));

    // No status and no release result: absent state, empty lists, not checked.
    const SupportProductDiagnostic& unknown = document.products[0];
    EXPECT_EQ(unknown.installationState, std::nullopt);
    EXPECT_TRUE(unknown.presentComponents.isEmpty() && unknown.missingComponents.isEmpty() &&
                unknown.invalidComponents.isEmpty() && unknown.componentVersions.empty());
    EXPECT_EQ(unknown.release, SupportReleaseStatus{});

    // After sorting, index 2 is "b.x", the only product with a status.
    const SupportProductDiagnostic& known = document.products[2];
    EXPECT_EQ(known.installationState, LocalProductInstallationState::incomplete);
    EXPECT_EQ(known.presentComponents, (QStringList{u"standalone"_s, u"vst3"_s}));
    EXPECT_EQ(known.missingComponents, (QStringList{u"audio-unit"_s, u"third-party-notices"_s}));
    EXPECT_EQ(known.invalidComponents, QStringList{u"standalone"_s});
    // "standalone" is present but invalid, so only "vst3" has a version.
    EXPECT_EQ(known.componentVersions, (std::map<QString, QString>{{u"vst3"_s, u"1.2.3"_s}}));
    EXPECT_EQ(known.release.lookupState, SupportReleaseLookupState::verified);
}

TEST(SupportDiagnosticsTest, EncodingIsPrettySortedWithPlainSlashesAndAFinalLineFeed) {
    const QByteArray text = SupportDiagnosticsExporter().encode(sampleDocument());

    // Exactly one line feed follows the closing brace.
    EXPECT_TRUE(text.endsWith("}\n"));
    EXPECT_FALSE(text.endsWith("\n\n"));
    EXPECT_TRUE(text.contains("\"varnel-manager-support-diagnostics/v1\""));
    EXPECT_TRUE(text.contains("\"Debian GNU/Linux 12 (bookworm)\""));
    // Slashes such as the one in the system version are written as-is, not escaped.
    EXPECT_FALSE(text.contains("\\/"));
    // Top-level keys are indented by two spaces.
    EXPECT_TRUE(text.contains("\n  \"architecture\""));

    // Each quoted key followed by a colon is searched for after the previous match; a key that is
    // missing (indexOf gives -1) or found only earlier fails the check. The expected list is
    // alphabetical at each nesting level, with the first product's keys falling between "products"
    // and "schema".
    const auto inOrder = [&](std::initializer_list<const char*> keys) {
        qsizetype last = -1;
        for (const char* key : keys) {
            const qsizetype at = text.indexOf(QByteArray("\"") + key + "\":", last + 1);
            if (at <= last) {
                return false;
            }
            last = at;
        }
        return true;
    };
    EXPECT_TRUE(
        inOrder({"architecture", "generated_at", "manager_version", "products",
                 "component_versions", "installation_state", "invalid_components",
                 "missing_components", "present_components", "product_id", "release",
                 "available_version", "disposition", "lookup_state", "schema", "system_version"}))
        << text.constData();
    // The verified release has all three members, the unavailable and unchecked ones only
    // their state.
    EXPECT_TRUE(text.contains("\"disposition\": \"update\""));
    // Only the verified "b.x" release carries a disposition and an available version.
    EXPECT_EQ(text.count("\"disposition\""), 1);
    EXPECT_EQ(text.count("\"available_version\""), 1);
    // Both "a.y" entries have no release result and are reported as not_checked.
    EXPECT_EQ(text.count("\"lookup_state\": \"not_checked\""), 2);
    EXPECT_EQ(text.count("\"lookup_state\": \"unavailable\""), 1);
    // The three products without a status: no state, empty lists and an empty object.
    EXPECT_EQ(text.count("\"installation_state\""), 1);
    for (const char* empty : {"\"present_components\": []", "\"missing_components\": []",
                              "\"invalid_components\": []", "\"component_versions\": {}"}) {
        EXPECT_EQ(text.count(empty), 3) << empty;
    }

    // What is written reads back as the same document.
    const auto parsed = nlohmann::json::parse(text.toStdString());
    // A second call to sampleDocument gives an equal document because the export time is fixed.
    EXPECT_EQ(SupportDiagnosticsDocument::fromJSON(parsed), sampleDocument());
}

// An empty product list is still written as an empty array, with an empty system version.
TEST(SupportDiagnosticsTest, AnAccountWithoutProductsHasAnEmptyList) {
    const QByteArray text = SupportDiagnosticsExporter().encode(
        SupportDiagnosticsExporter().makeDocument({}, {}, {}, QStringLiteral("unknown"), exportTime,
                                                  QString(), QStringLiteral("x86_64")));
    EXPECT_TRUE(text.contains("\"products\": []")) << text.constData();
}

TEST(SupportDiagnosticsTest, EncodingMayFillTheCapButNotExceedIt) {
    const SupportDiagnosticsExporter exporter;
    SupportDiagnosticsDocument document = sampleDocument();
    document.managerVersion.clear();
    // base is the encoded size with an empty manager version, not counting the final line feed.
    const qsizetype base = exporter.encode(document).size() - 1;

    // Padding with single-byte 'a' characters brings the text before the line feed to exactly
    // 1,048,576 bytes, so the encoded result is 1,048,577 with the line feed; one more character
    // must fail.
    document.managerVersion = QString(1'048'576 - base, u'a');
    const QByteArray full = exporter.encode(document);
    EXPECT_EQ(full.size(), 1'048'577);
    EXPECT_TRUE(full.endsWith('\n'));

    document.managerVersion.append(u'a');
    EXPECT_EQ(errorOf<SupportDiagnosticsError>([&] { exporter.encode(document); }),
              SupportDiagnosticsError(Code::encoding));

    // Too large: nothing is created.
    TemporaryHome home;
    const QString destination = home.filePath(QStringLiteral("Diagnose.json"));
    EXPECT_EQ(errorOf<SupportDiagnosticsError>([&] { exporter.write(document, destination); }),
              SupportDiagnosticsError(Code::encoding));
    // Encoding fails before anything touches the file system, so the home holds neither the
    // destination nor a temporary file.
    EXPECT_TRUE(folderEntries(home.path()).isEmpty());
}

TEST(SupportDiagnosticsTest, DestinationTable) {
    struct Case {
        const char* name;
        // Prepares the home; returns the destination relative to it.
        std::function<QString(const TemporaryHome&)> prepare;
        // std::nullopt means the write is expected to succeed.
        std::optional<Code> error;
        // What the destination entry is afterwards: "document", or what it was before.
        const char* afterwards;
    };
    const Case cases[] = {
        {"new file", [](const TemporaryHome&) { return QStringLiteral("out/Diagnose.json"); },
         std::nullopt, "document"},
        {"existing regular file",
         [](const TemporaryHome& home) {
             home.writeFile(QStringLiteral("out/Diagnose.json"), "old");
             return QStringLiteral("out/Diagnose.json");
         },
         std::nullopt, "document"},
        {"folder",
         [](const TemporaryHome& home) {
             home.makeDirectory(QStringLiteral("out/Diagnose.json"));
             return QStringLiteral("out/Diagnose.json");
         },
         Code::unsafeDestination, "folder"},
        {"link to a file",
         [](const TemporaryHome& home) {
             home.writeFile(QStringLiteral("target"), "target");
             QFile::link(home.filePath(QStringLiteral("target")),
                         home.filePath(QStringLiteral("out/Diagnose.json")));
             return QStringLiteral("out/Diagnose.json");
         },
         Code::unsafeDestination, "link"},
        {"dangling link",
         [](const TemporaryHome& home) {
             QFile::link(home.filePath(QStringLiteral("nowhere")),
                         home.filePath(QStringLiteral("out/Diagnose.json")));
             return QStringLiteral("out/Diagnose.json");
         },
         Code::unsafeDestination, "link"},
        {"FIFO",
         [](const TemporaryHome& home) {
             ::mkfifo(QFile::encodeName(home.filePath(QStringLiteral("out/Diagnose.json"))), 0600);
             return QStringLiteral("out/Diagnose.json");
         },
         Code::unsafeDestination, "fifo"},
        {"folder is a link",
         [](const TemporaryHome& home) {
             home.makeDirectory(QStringLiteral("real"));
             // Here a folder on the path, not the final entry, is a link; lstat later follows that
             // link, so "missing" also shows nothing was written into "real".
             QFile::link(home.filePath(QStringLiteral("real")),
                         home.filePath(QStringLiteral("out/linked")));
             return QStringLiteral("out/linked/Diagnose.json");
         },
         Code::unsafeDestination, "missing"},
        {"folder missing",
         [](const TemporaryHome&) { return QStringLiteral("out/missing/Diagnose.json"); },
         Code::unsafeDestination, "missing"},
        {"path ends in a slash", [](const TemporaryHome&) { return QStringLiteral("out/"); },
         Code::unsafeDestination, "folder"},
    };
    const SupportDiagnosticsExporter exporter;
    const SupportDiagnosticsDocument document = sampleDocument();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryHome home;
        home.makeDirectory(QStringLiteral("out"));
        // prepare returns a path relative to the home, and filePath makes it absolute.
        const QString destination = home.filePath(c.prepare(home));

        const auto error =
            errorOf<SupportDiagnosticsError>([&] { exporter.write(document, destination); });
        // Only the error code is compared; no error maps to std::nullopt.
        EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.error);

        struct stat entry {};
        // lstat does not follow a final link, so links and dangling links are seen as links, not
        // as their targets.
        const bool exists = ::lstat(QFile::encodeName(destination), &entry) == 0;
        const std::string afterwards = c.afterwards;
        if (afterwards == "document") {
            QFile file(destination);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), exporter.encode(document));
            // Even when an old file existed, the result has exactly mode 0600 once the special
            // bits are masked in.
            EXPECT_EQ(entry.st_mode & 07777, 0600u);
        } else if (afterwards == "folder") {
            EXPECT_TRUE(exists && S_ISDIR(entry.st_mode));
        } else if (afterwards == "link") {
            EXPECT_TRUE(exists && S_ISLNK(entry.st_mode));
        } else if (afterwards == "fifo") {
            EXPECT_TRUE(exists && S_ISFIFO(entry.st_mode));
        } else {
            EXPECT_FALSE(exists);
        }
        // No temporary file with this prefix may remain next to the destination, whether the write
        // succeeded or failed.
        for (const QString& name : folderEntries(home.filePath(QStringLiteral("out")))) {
            EXPECT_FALSE(name.startsWith(u".varnel-support-diagnostics-")) << name.toStdString();
        }
        // A link's target is never written through.
        if (QFile::exists(home.filePath(QStringLiteral("target")))) {
            EXPECT_EQ(home.readFile(QStringLiteral("target")), "target");
        }
    }
}

TEST(SupportDiagnosticsTest, AFailingStepLeavesTheDestinationAsItWasAndNoTemporaryFile) {
    struct Case {
        const char* call;
        int error;
    };
    // Each case makes one system call fail with a given errno, and the test expects that errno
    // back in a fileSystem error.
    const Case cases[] = {
        {"openat", ENOSPC}, {"write", EIO}, {"fsync", EIO}, {"fchmod", EPERM}, {"renameat", EXDEV}};
    const SupportDiagnosticsExporter exporter;
    const SupportDiagnosticsDocument document = sampleDocument();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        TemporaryHome home;
        const QString destination = home.writeFile(QStringLiteral("Diagnose.json"), "earlier");

        std::optional<SupportDiagnosticsError> error;
        {
            // The folder itself is opened with openat first; the temporary file is the second.
            const int nth = std::string(c.call) == "openat" ? 2 : 1;
            // The fault fails only the nth call of that name while this scope is alive.
            test::InjectedFault fault({c.call, nth, test::FaultAction::fail, c.error});
            error =
                errorOf<SupportDiagnosticsError>([&] { exporter.write(document, destination); });
            // fired confirms that the write reached the call, so the case really tests that step.
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(error, SupportDiagnosticsError(Code::fileSystem, c.error));
        // The earlier content survives every failure, including a failed rename.
        EXPECT_EQ(home.readFile(QStringLiteral("Diagnose.json")), "earlier");
        // The temporary file was removed, so only the destination is left.
        EXPECT_EQ(folderEntries(home.path()), QStringList{u"Diagnose.json"_s});
    }
}
