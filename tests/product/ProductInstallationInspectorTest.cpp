/*
 * Checks how the installation inspector classifies a product from what it finds under a temporary
 * home: three bundles, a notices folder and an optional remembered format selection. makeBundle
 * lays out each bundle in one Shape, writing an XML or binary property list or placing links,
 * FIFOs, folders and oversized files where Info.plist belongs. The Scenario table then pairs each
 * layout with the full status that inspect must return. The present and missing lists are derived
 * from the layout rather than written out per scenario. Further tests check the sort order of
 * remembered formats and which stored errors stop an inspection, and in what order.
 */
#include "product/ProductInstallationInspector.h"

#include "common/PropertyList.h"
#include "common/StrictJSON.h"
#include "product/ProductFormatSelectionStore.h"
#include "product/ProductUninstallPlanner.h"

#include "ErrorOf.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "TemporaryHome.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

namespace varnel {
// Lets gtest print a status as its JSON form when an EXPECT_EQ fails, so a mismatch shows every
// field at once.
void PrintTo(const LocalProductInstallationStatus& status, std::ostream* out) {
    *out << status.toJSON().dump();
}
} // namespace varnel

namespace {

using namespace varnel;
using test::errorOf;
using test::TemporaryHome;
using State = LocalProductInstallationState;
using Formats = std::set<QString>;

const QString product = QStringLiteral("de.varnelaudio.varnelsynthesizer");
// Format names in the same order as bundles below; index i of one belongs with index i of the
// other, and the loop in InspectsBundleStates relies on that pairing.
const char* const kinds[] = {"vst3", "audio-unit", "standalone"};
// Bundle paths relative to the temporary home, one per entry of kinds.
const QString bundles[] = {QStringLiteral("Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3"),
                           QStringLiteral("Library/Audio/Plug-Ins/Components/"
                                          "Varnel Synthesizer.component"),
                           QStringLiteral("Applications/Varnel Synthesizer.app")};
// The notices folder only needs to exist; it is reported under the name third-party-notices.
const QString notices =
    QStringLiteral("Library/Application Support/Varnel Synthesizer/Third-Party");

// Builds a minimal XML property list with the two keys the inspector reads. Anything in padding is
// appended after the closing plist tag, which lets the size-cap shapes grow the file without
// changing what it says.
QByteArray xmlInfo(const QByteArray& identifier, const QByteArray& version,
                   const QByteArray& padding = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier + "</string>\n\t<key>CFBundleShortVersionString</key>\n\t<string>" + version +
           "</string>\n</dict>\n</plist>\n" + padding;
}

// The same dictionary as a binary property list: 1-byte offsets and references.
QByteArray binaryInfo(const QByteArray& identifier, const QByteArray& version) {
    // Encodes a string as an ASCII string object; the length fits in the marker's low four bits
    // only up to 14, so the 18-byte key CFBundleIdentifier takes the longer form.
    const auto ascii = [](const QByteArray& text) {
        // Lengths from 15 on follow the marker as a one-byte integer object.
        return text.size() < 15 ? char(0x50 | text.size()) + text
                                : QByteArray("\x5f\x10") + char(text.size()) + text;
    };
    // Object 0 is the top dictionary referring to objects 1 to 4; the two keys and their two
    // values follow in that order.
    const QByteArray objects[] = {QByteArray("\xd2\x01\x02\x03\x04", 5),
                                  ascii("CFBundleIdentifier"), ascii("CFBundleShortVersionString"),
                                  ascii(identifier), ascii(version)};
    QByteArray document("bplist00");
    QByteArray offsets;
    // Each object's start is recorded as a single byte, which holds only while identifier and
    // version keep the document before the offset table under 256 bytes.
    for (const QByteArray& object : objects) {
        offsets += char(document.size());
        document += object;
    }
    // Where the offset table begins, needed by the trailer's last field.
    const char table = char(document.size());
    document += offsets;
    // Trailer of the binary format: six unused bytes, then an offset size of 1 and an object
    // reference size of 1.
    document += QByteArray(6, '\0') + char(1) + char(1);
    // Object count as an eight-byte big-endian number, here 5.
    document += QByteArray(7, '\0') + char(std::size(objects));
    // Index of the top object, 0, which is the dictionary.
    document += QByteArray(8, '\0');
    // Offset of the offset table, again as eight big-endian bytes.
    document += QByteArray(7, '\0') + table;
    return document;
}

// Every way a bundle can be laid out for a scenario. All shapes but absent create something at the
// bundle path, so the test counts them as present even when the inspector rejects them.
enum class Shape {
    absent,         // no bundle
    xml,            // an XML property list with `identifier` and `version`
    binary,         // the same in binary form
    noInfo,         // the bundle folder without a property list
    linkedInfo,     // the property list a link to a valid file outside the bundle
    linkedContents, // "Contents" a link to a folder holding a valid property list
    fifo,           // a FIFO where the property list belongs
    folder,         // a folder where the property list belongs
    empty,          // an empty file
    atCap,          // a valid XML property list of exactly 1 MiB
    overCap,        // the same, one byte longer
    notDictionary,
};

// One format's bundle in a scenario: how it is laid out and what its property list claims. The
// defaults describe a bundle the inspector accepts.
struct Bundle {
    Shape shape = Shape::absent;
    const char* version = "1.2.0";
    const char* identifier = "de.varnelaudio.varnelsynthesizer";
};

// Creates one bundle under home according to b.shape. An ASSERT_EQ inside returns only from this
// function, so a failed link or FIFO is reported as a test failure while the scenario carries on.
void makeBundle(const TemporaryHome& home, const QString& bundle, const Bundle& b) {
    const QString info = bundle + QStringLiteral("/Contents/Info.plist");
    const QByteArray valid = xmlInfo(b.identifier, b.version);
    // Native file-system bytes of a home-relative path, as the POSIX calls need.
    const auto encoded = [&](const QString& relative) {
        return QFile::encodeName(home.filePath(relative));
    };
    const QByteArray comment = "<!--";
    switch (b.shape) {
    case Shape::absent:
        return;
    case Shape::xml:
        home.writeFile(info, valid);
        return;
    case Shape::binary:
        home.writeFile(info, binaryInfo(b.identifier, b.version));
        return;
    case Shape::noInfo:
        home.makeDirectory(bundle + QStringLiteral("/Contents"));
        return;
    case Shape::linkedInfo:
        home.makeDirectory(bundle + QStringLiteral("/Contents"));
        // The link target is the path writeFile returns for a valid file outside the bundle, so
        // only the fact that Info.plist is a link can make it invalid.
        ASSERT_EQ(::symlink(home.writeFile(QStringLiteral("elsewhere.plist"), valid).toUtf8(),
                            encoded(info)),
                  0);
        return;
    case Shape::linkedContents:
        home.writeFile(QStringLiteral("elsewhere/Info.plist"), valid);
        home.makeDirectory(bundle);
        // Contents itself is the link while the bundle folder is real, and the property list
        // reached through the link is valid.
        ASSERT_EQ(::symlink(home.filePath(QStringLiteral("elsewhere")).toUtf8(),
                            encoded(bundle + QStringLiteral("/Contents"))),
                  0);
        return;
    case Shape::fifo:
        home.makeDirectory(bundle + QStringLiteral("/Contents"));
        // Opening a FIFO for reading blocks until a writer appears, so the expected invalid result
        // also requires that the inspection completes.
        ASSERT_EQ(::mkfifo(encoded(info), 0600), 0);
        return;
    case Shape::folder:
        // Makes a folder named Info.plist inside Contents.
        home.makeDirectory(info);
        return;
    case Shape::empty:
        // A zero-byte Info.plist.
        home.writeFile(info, {});
        return;
    case Shape::atCap:
    case Shape::overCap: {
        // The bool adds one byte for overCap, so atCap is exactly maximumBundleInfoSize bytes long
        // and overCap one byte longer.
        const qsizetype size = maximumBundleInfoSize + (b.shape == Shape::overCap);
        const qsizetype filler = size - valid.size() - 7; // "<!--" and "-->"
        // The padding lands after the closing tag, so the property list stays valid and only its
        // size differs: valid plus 4 plus filler plus 3 equals size.
        home.writeFile(info,
                       xmlInfo(b.identifier, b.version, comment + QByteArray(filler, 'x') + "-->"));
        return;
    }
    case Shape::notDictionary:
        // A well-formed property list whose root is an array, so neither the identifier key nor
        // the version key can be found.
        home.writeFile(info,
                       "<plist version=\"1.0\"><array><string>1.2.0</string></array></plist>");
        return;
    }
}

// One row of the inspection table: the layout to build and the status expected back. The defaults
// expect an installed product with consistent versions and no remembered formats.
struct Scenario {
    const char* name;
    Bundle vst3 = {};
    Bundle audioUnit = {};
    Bundle standalone = {};
    // Whether the notices folder is created.
    bool notices = true;
    // When set, this is written through the selection store before inspecting and is expected back
    // as expectedFormats.
    std::optional<Formats> remembered = std::nullopt;
    // Expected:
    State state = State::installed;
    std::map<QString, QString> versions = {};
    // Format names whose bundles exist but fail validation.
    QStringList invalid = {};
    std::optional<QString> installedVersion = std::nullopt;
    bool consistent = true;
};

// Turns a UTF-8 literal into a QString.
QString text(const char* value) {
    return QString::fromUtf8(value);
}

TEST(ProductInstallationInspectorTest, InspectsBundleStates) {
    const Bundle xml120{Shape::xml};
    const std::map<QString, QString> vst3At120 = {{text("vst3"), text("1.2.0")}};
    // Builds a scenario where the VST3 bundle exists but is rejected while a valid Audio Unit sits
    // beside it. The state is incomplete, only the Audio Unit's version is reported, vst3 is
    // listed as invalid, no installed version is given and consistent is false.
    const auto invalidVst3 = [&](const char* name, Bundle vst3) {
        return Scenario{.name = name,
                        .vst3 = vst3,
                        .audioUnit = xml120,
                        .state = State::incomplete,
                        .versions = {{text("audio-unit"), text("1.2.0")}},
                        .invalid = {text("vst3")},
                        .consistent = false};
    };
    // Most rows differ from a neighbour by one change; for example, a single bundle without the
    // notices gives incomplete, while the same bundle with them counts as installed.
    const Scenario scenarios[] = {
        {.name = "nothing installed", .notices = false, .state = State::notInstalled},
        {.name = "only the notices folder", .state = State::incomplete},
        {.name = "all four at 1.2.0, XML and binary property lists",
         .vst3 = xml120,
         .audioUnit = {Shape::binary},
         .standalone = xml120,
         .versions = {{text("vst3"), text("1.2.0")},
                      {text("audio-unit"), text("1.2.0")},
                      {text("standalone"), text("1.2.0")}},
         .installedVersion = text("1.2.0")},
        {.name = "one format and the notices, formats never chosen may be absent",
         .vst3 = xml120,
         .versions = vst3At120,
         .installedVersion = text("1.2.0")},
        {.name = "a bundle without the notices",
         .vst3 = xml120,
         .notices = false,
         .state = State::incomplete,
         .versions = vst3At120,
         .installedVersion = text("1.2.0")},
        {.name = "a remembered format missing",
         .vst3 = xml120,
         .remembered = Formats{text("vst3"), text("audio-unit")},
         .state = State::incomplete,
         .versions = vst3At120,
         .installedVersion = text("1.2.0")},
        {.name = "every remembered format present",
         .vst3 = xml120,
         .standalone = xml120,
         .remembered = Formats{text("vst3"), text("standalone")},
         .versions = {{text("vst3"), text("1.2.0")}, {text("standalone"), text("1.2.0")}},
         .installedVersion = text("1.2.0")},
        {.name = "inconsistent versions across formats",
         .vst3 = xml120,
         .audioUnit = {Shape::binary, "1.3.0"},
         .state = State::incomplete,
         .versions = {{text("vst3"), text("1.2.0")}, {text("audio-unit"), text("1.3.0")}},
         .consistent = false},
        invalidVst3("missing property list", {Shape::noInfo}),
        invalidVst3("wrong identifier", {Shape::xml, "1.2.0", "de.varnelaudio.other"}),
        invalidVst3("identifier in another letter case",
                    {Shape::binary, "1.2.0", "de.varnelaudio.VarnelSynthesizer"}),
        invalidVst3("version of two numbers", {Shape::xml, "1.2"}),
        invalidVst3("version of four numbers", {Shape::xml, "1.2.0.0"}),
        invalidVst3("version with a letter", {Shape::xml, "1.2.0b"}),
        invalidVst3("version with an empty piece", {Shape::xml, "1..2"}),
        invalidVst3(
            "version over 64 bytes",
            {Shape::xml, "1.2.00000000000000000000000000000000000000000000000000000000000000"}),
        invalidVst3("property list a link", {Shape::linkedInfo}),
        invalidVst3("Contents a link", {Shape::linkedContents}),
        invalidVst3("property list a FIFO", {Shape::fifo}),
        invalidVst3("property list a folder", {Shape::folder}),
        invalidVst3("empty property list", {Shape::empty}),
        invalidVst3("property list over the cap", {Shape::overCap}),
        invalidVst3("property list no dictionary", {Shape::notDictionary}),
        {.name = "property list at the cap",
         .vst3 = {Shape::atCap},
         .versions = vst3At120,
         .installedVersion = text("1.2.0")},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A fresh home per scenario keeps the files of one row out of the next.
        const TemporaryHome home;
        const Bundle shapes[] = {scenario.vst3, scenario.audioUnit, scenario.standalone};
        QStringList present;
        QStringList missing;
        // present and missing follow the kinds order, with third-party-notices appended last, and
        // the expected status must match that order.
        for (int index = 0; index < 3; ++index) {
            makeBundle(home, bundles[index], shapes[index]);
            (shapes[index].shape == Shape::absent ? missing : present)
                .push_back(text(kinds[index]));
        }
        if (scenario.notices) {
            home.makeDirectory(notices);
        }
        (scenario.notices ? present : missing).push_back(text("third-party-notices"));

        if (scenario.remembered) {
            // Written before inspecting, because the inspector reads the remembered selection from
            // the same home.
            ProductFormatSelectionStore(home.path()).write(product, *scenario.remembered);
        }
        std::optional<QStringList> expectedFormats;
        if (scenario.remembered) {
            // A std::set iterates in ascending order, so the expected list comes out sorted.
            expectedFormats = QStringList(scenario.remembered->begin(), scenario.remembered->end());
        }
        // Compares the whole status at once; the PrintTo above shows both sides as JSON on a
        // mismatch.
        EXPECT_EQ(ProductInstallationInspector(home.path()).inspect(product),
                  LocalProductInstallationStatus(product, scenario.state, present, missing,
                                                 scenario.versions, scenario.invalid,
                                                 scenario.installedVersion, scenario.consistent,
                                                 expectedFormats));
    }
}

// Checks that expectedFormats lists audio-unit, standalone and vst3 in ascending order.
TEST(ProductInstallationInspectorTest, RememberedFormatsAreSortedAscending) {
    const TemporaryHome home;
    ProductFormatSelectionStore(home.path())
        .write(product, Formats{text("vst3"), text("standalone"), text("audio-unit")});
    EXPECT_EQ(ProductInstallationInspector(home.path()).inspect(product).expectedFormats,
              (QStringList{text("audio-unit"), text("standalone"), text("vst3")}));
}

// A selection the store refuses fails the whole inspection, even with sound bundles.
TEST(ProductInstallationInspectorTest, FailuresOfThePlanAndTheFormatSelectionEndTheInspection) {
    // A sound VST3 bundle and the notices, so any failure below comes from the selection or the
    // plan rather than from the bundles.
    const TemporaryHome home;
    home.writeFile(bundles[0] + QStringLiteral("/Contents/Info.plist"),
                   xmlInfo(product.toUtf8(), "1.2.0"));
    home.makeDirectory(notices);
    // The selection file for this product, written by hand here so that it can hold content the
    // store refuses.
    const QString selection =
        QStringLiteral("Library/Application Support/Varnel Audio/Manager/Installations/"
                       "de.varnelaudio.varnelsynthesizer.json");
    // One inspector serves several checks. Because each call reads the selection file again,
    // rewriting the file between calls changes the outcome.
    const ProductInstallationInspector inspector(home.path());

    // Truncated JSON: the strict parser's malformed error reaches the caller unchanged.
    home.writeFile(selection, "{\"schema\": ");
    EXPECT_EQ(errorOf<StrictJSONError>([&] { inspector.inspect(product); }),
              StrictJSONError(StrictJSONErrorCode::malformed));
    // Well-formed, but it names aax, which is not one of the three kinds, so the store reports an
    // invalid selection.
    home.writeFile(selection, R"({"schema": "varnel-product-format-selection/v1",
        "productId": "de.varnelaudio.varnelsynthesizer", "formats": ["aax"]})");
    EXPECT_EQ(errorOf<ProductFormatSelectionError>([&] { inspector.inspect(product); }),
              ProductFormatSelectionError(ProductFormatSelectionErrorCode::invalidSelection));

    // The plan comes first: an unsafe home or another product fails before the selection.
    EXPECT_EQ(errorOf<ProductUninstallPlanError>([&] {
                  // A home folder that does not exist is refused by the uninstall plan as unsafe.
                  ProductInstallationInspector(home.filePath(text("gone"))).inspect(product);
              }),
              ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeHome));
    // A product other than the supported one fails in the plan, before any selection file is read.
    EXPECT_EQ(errorOf<ProductUninstallPlanError>(
                  [&] { inspector.inspect(text("de.varnelaudio.other")); }),
              ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsupportedProduct));
}

} // namespace
