// The stand-in pkgutil: the expansion of hostile packages and the receipt query, as the
// manager's checks and receipt reader call them.
#include "package/InstallerReceipt.h"

#include "QtPrinting.h"
#include "StandInTools.h"
#include "TemporaryHome.h"

#include "common/FileOperations.h"
#include "common/PropertyList.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace varnel;
using namespace varnel::test;

// One entry of a hand-made xar archive, written as the test wants it, whatever a sound writer
// would refuse.
struct HandMadeEntry {
    // Written into the XML without escaping, so ".." segments, leading slashes and markup reach
    // the reader exactly as given.
    QByteArray name; // as it stands in the table of contents
    // Only "file" gets a data element and heap bytes; any other type, such as "symlink",
    // "directory" or "character special", stays a bare entry.
    QByteArray type = "file";
    QByteArray data;
    // Emitted as a link element only when non-empty, whatever the type.
    QByteArray linkTarget;
    qint64 declaredSize = -1; // the size the table of contents claims; -1: the data's size
};

// A xar archive: header, zlib-compressed table of contents, heap, without checksums.
QByteArray handMadeXar(const std::vector<HandMadeEntry>& entries) {
    // The table of contents is plain text built by concatenation; ids start at 1 and follow the
    // order of the entries.
    QByteArray toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>";
    QByteArray heap;
    int id = 0;
    for (const HandMadeEntry& entry : entries) {
        toc += "<file id=\"" + QByteArray::number(++id) + "\"><name>" + entry.name +
               "</name><type>" + entry.type + "</type>";
        if (!entry.linkTarget.isEmpty()) {
            toc += "<link type=\"file\">" + entry.linkTarget + "</link>";
        }
        // Length and offset come from the real bytes, the offset being the heap size before this
        // entry, so data lies back to back: entries of 3 and 5 bytes get offsets 0 and 3.
        if (entry.type == "file") {
            toc += "<data><length>" + QByteArray::number(entry.data.size()) + "</length><offset>" +
                   QByteArray::number(heap.size()) + "</offset><size>" +
                   QByteArray::number(entry.declaredSize >= 0 ? entry.declaredSize
                                                              : entry.data.size()) +
                   "</size><encoding style=\"application/octet-stream\"/></data>";
            // Appended only after the offset was taken from heap.size(); swapping the two would
            // shift every offset by the entry's own length.
            heap += entry.data;
        }
        toc += "</file>";
    }
    toc += "</toc></xar>";
    // qCompress puts the length before the zlib stream.
    const QByteArray compressed = qCompress(toc).mid(4);
    QByteArray header = "xar!";
    // Appends the value's low bytes most significant first; 28 over 2 bytes gives 0x00 0x1c.
    const auto bigEndian = [&](quint64 value, int bytes) {
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
            header += char((value >> shift) & 0xff);
        }
    };
    // Fields in xar order: header size, version, compressed and uncompressed table lengths,
    // checksum kind; 4+2+2+8+8+4 bytes make the 28 the first field declares.
    bigEndian(28, 2);
    bigEndian(1, 2);
    // The compressed length, after the qCompress prefix was cut, is what the reader must read
    // before inflating.
    bigEndian(quint64(compressed.size()), 8);
    bigEndian(quint64(toc.size()), 8);
    bigEndian(0, 4); // no checksum
    // The heap follows the compressed table directly, so data offsets count from the end of the
    // table.
    return header + compressed + heap;
}

// Builds a regular-file entry; declaredSize stays -1, meaning the true size, unless a case wants
// the table to claim another.
HandMadeEntry file(QByteArray name, QByteArray data, qint64 declaredSize = -1) {
    return {std::move(name), "file", std::move(data), {}, declaredSize};
}
// Builds a data-less entry of any type, with a link target only when given.
HandMadeEntry other(QByteArray name, QByteArray type, QByteArray linkTarget = {}) {
    return {std::move(name), std::move(type), {}, std::move(linkTarget), -1};
}

// A small well-formed Distribution document placed beside the hostile entry in several cases.
const QByteArray distribution =
    "<?xml version=\"1.0\"?><installer-gui-script><product id=\"de.varnelaudio.x.installer\" "
    "version=\"1.0.0\"/></installer-gui-script>";

// name becomes the test's suffix; an empty entries list makes the test write bytes that are no xar
// archive at all.
struct ExpandCase {
    const char* name;
    std::vector<HandMadeEntry> entries;
};

// Lets gtest print a case by its name instead of the struct's raw bytes.
void PrintTo(const ExpandCase& expandCase, std::ostream* stream) {
    *stream << expandCase.name;
}

// Each case breaks one rule of a contained expansion: a path or link leading out of the
// destination, a file written through a link, 64 GiB claimed for one byte, a repeated name, a
// device node, or no archive.
const ExpandCase hostilePackages[] = {
    {"parent_path", {file("Distribution", distribution), file("../escaped", "x")}},
    {"parent_path_inside", {file("a/../../escaped", "x")}},
    {"absolute_path", {file("Distribution", distribution), file("/tmp/escaped", "x")}},
    {"link_out", {other("escaped", "symlink", "../../escaped")}},
    {"absolute_link", {other("escaped", "symlink", "/etc")}},
    {"link_then_file_through_it",
     {other("inner", "symlink", "sub"), other("sub", "directory"), file("inner/escaped", "x")}},
    {"huge_entry",
     {file("Distribution", distribution), file("Payload", "x", qint64(64) * 1024 * 1024 * 1024)}},
    {"entry_twice", {file("Distribution", distribution), file("Distribution", "x")}},
    {"device", {other("escaped", "character special")}},
    {"not_an_archive", {}},
};

class PkgutilExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(PkgutilExpandTest, RefusesAndLeavesNothingBehind) {
    // The whole tree under root is walked afterwards, so the package sits in work/ beside the
    // destination, leaving a level above it where an escaped entry would show up.
    QTemporaryDir root;
    const QDir folder(root.path());
    folder.mkpath(QStringLiteral("work"));
    const QString package = folder.filePath(QStringLiteral("work/hostile.pkg"));
    QFile output(package);
    ASSERT_TRUE(output.open(QIODevice::WriteOnly));
    // An empty case writes plain text, so the tool must reject the input before reading any table.
    output.write(GetParam().entries.empty() ? QByteArray("not a xar archive")
                                            : handMadeXar(GetParam().entries));
    output.close();
    const QString destination = folder.filePath(QStringLiteral("work/expanded"));

    const ToolRun run = runTool(builtToolPath(QStringLiteral("pkgutil")),
                                {QStringLiteral("--expand"), package, destination});

    // A refusal has to be a non-zero status with a message on standard error, not a quiet partial
    // expansion.
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.standardError.isEmpty());
    // Only the package is left: no destination, nothing beside or above it.
    QStringList left;
    // Hidden and System are included so that dot files, links and device nodes left by a half-done
    // expansion are found too.
    QDirIterator walk(root.path(),
                      QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        left << QDir(root.path()).relativeFilePath(walk.next());
    }
    // QDirIterator gives no fixed order, so the list is sorted before the comparison.
    left.sort();
    EXPECT_EQ(left, QStringList({QStringLiteral("work"), QStringLiteral("work/hostile.pkg")}));
    // An absolute entry would land outside root, so the shared temporary folder is checked as
    // well.
    EXPECT_FALSE(QFile::exists(QDir::tempPath() + QStringLiteral("/escaped")));
}

// Names each instance after its case, as in
// Hostile/PkgutilExpandTest.RefusesAndLeavesNothingBehind/link_out.
INSTANTIATE_TEST_SUITE_P(Hostile, PkgutilExpandTest, ::testing::ValuesIn(hostilePackages),
                         [](const auto& info) { return std::string(info.param.name); });

class PkgutilTest : public ::testing::Test {
protected:
    // A fresh folder per test, removed with the fixture.
    QTemporaryDir folder_;
};

TEST_F(PkgutilTest, ExpandsTheContentWithoutTheSealsIntoANewFolderOnly) {
    const StandInPackageSigning signing;
    const QString package = folder_.filePath(QStringLiteral("synth.pkg"));
    // The same signing object acts as signer and notary, so the package carries both seals while
    // the expanded tree must hold neither.
    buildPackage(demoProductDescription(QStringLiteral("1.0.0")), package, {&signing, &signing});
    const QString destination = folder_.filePath(QStringLiteral("expanded"));
    const QString pkgutil = builtToolPath(QStringLiteral("pkgutil"));

    ASSERT_EQ(runTool(pkgutil, {QStringLiteral("--expand"), package, destination}).status, 0);

    const QString vst3 = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.vst3.pkg");
    // The list is exact: a seal entry copied out of the archive would make it fail.
    EXPECT_EQ(
        QDir(destination).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
        QStringList({QStringLiteral("Distribution"),
                     QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.au.pkg"),
                     QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.notices.pkg"),
                     QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.standalone.pkg"),
                     vst3}));
    // Only files are listed, so subfolders inside the component package are not compared.
    EXPECT_EQ(QDir(destination + QLatin1Char('/') + vst3).entryList(QDir::Files, QDir::Name),
              QStringList({QStringLiteral("PackageInfo"), QStringLiteral("Payload")}));

    // An existing destination is never written into.
    const ToolRun again = runTool(pkgutil, {QStringLiteral("--expand"), package, destination});
    // Exactly 1, and the first run's Distribution still in place, show the second run stopped
    // instead of overwriting.
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(QFile::exists(destination + QStringLiteral("/Distribution")));
}

TEST_F(PkgutilTest, CheckSignatureNamesTheInstallerCertificateOnlyForATrustedSignature) {
    const StandInPackageSigning trusted;
    const StandInPackageSigning application("Developer ID Application: Varnel Audio (V4RN3L4UD1)");
    // Each tree's pkgutil is run on the package signed with the signing that tree was built from;
    // the last check crosses them.
    const StandInToolTree tree(trusted);
    const StandInToolTree applicationTree(application);
    const QString signedPackage = folder_.filePath(QStringLiteral("signed.pkg"));
    const QString applicationPackage = folder_.filePath(QStringLiteral("application.pkg"));
    // nullptr leaves the package without a ticket; the good run passing shows --check-signature
    // does not look for one.
    buildPackage(demoProductDescription(QStringLiteral("1.0.0")), signedPackage,
                 {&trusted, nullptr});
    buildPackage(demoProductDescription(QStringLiteral("1.0.0")), applicationPackage,
                 {&application, nullptr});
    const QString argument = QStringLiteral("--check-signature");

    const ToolRun good =
        runTool(tree.toolPath(QStringLiteral("pkgutil")), {argument, signedPackage});
    EXPECT_EQ(good.status, 0);
    // The certificate is printed as the first of the chain, numbered and ending with a newline.
    EXPECT_TRUE(
        good.standardOutput.contains("1. Developer ID Installer: Varnel Audio (V4RN3L4UD1)\n"))
        << good.standardOutput.toStdString();

    // An application certificate of a trusted authority does not sign installer packages.
    const ToolRun wrongKind = runTool(applicationTree.toolPath(QStringLiteral("pkgutil")),
                                      {argument, applicationPackage});
    // Its own tree refuses it as well, so the kind of certificate is checked and not only its
    // authority.
    EXPECT_EQ(wrongKind.status, 1);
    EXPECT_FALSE(wrongKind.standardOutput.contains("Developer ID"));

    // The build tree trusts no test authority.
    const ToolRun untrusted =
        runTool(tree.toolPath(QStringLiteral("pkgutil")), {argument, applicationPackage});
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_FALSE(untrusted.standardOutput.contains("Developer ID Installer:"));
}

class PkgutilReceiptTest : public ::testing::Test {
protected:
    // Passes the temporary home as the volume, so every lookup stays under it.
    ToolRun query(const QString& identifier) {
        return runTool(builtToolPath(QStringLiteral("pkgutil")),
                       {QStringLiteral("--volume"), home_.path(),
                        QStringLiteral("--pkg-info-plist"), identifier});
    }

    TemporaryHome home_;
    const QString identifier_ = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.vst3");
};

TEST_F(PkgutilReceiptTest, PrintsTheReceiptOfTheVolume) {
    const UniqueFd volume = files::openDirectory(home_.path());
    // The query must give back each field unchanged, including the volume's trailing slash.
    tools::writeReceipt(volume.get(), {identifier_, QStringLiteral("1.1.0"), 1'765'000'000,
                                       home_.path() + QLatin1Char('/'), QStringLiteral("/")});

    const ToolRun run = query(identifier_);

    ASSERT_EQ(run.status, 0) << run.standardError.toStdString();
    // Parsed instead of compared as text, so the layout of the printed property list does not
    // matter.
    const PropertyListValue receipt = parsePropertyList(run.standardOutput);
    EXPECT_EQ(receipt, PropertyListValue(PropertyListDictionary{
                           {QStringLiteral("pkgid"), identifier_},
                           {QStringLiteral("pkg-version"), QStringLiteral("1.1.0")},
                           {QStringLiteral("install-time"), std::int64_t(1'765'000'000)},
                           {QStringLiteral("volume"), home_.path() + QLatin1Char('/')},
                           {QStringLiteral("install-location"), QStringLiteral("/")},
                       }));
}

TEST_F(PkgutilReceiptTest, NoReceiptIsExitStatusOneAndADamagedOneIsNot) {
    // Status 1 means no receipt; an identifier with ".." is answered the same way instead of being
    // followed out of Library/Receipts.
    EXPECT_EQ(query(identifier_).status, 1);
    EXPECT_EQ(query(QStringLiteral("../escaped")).status, 1);

    // Unparseable content gives 2, which keeps a damaged receipt apart from a missing one.
    home_.writeFile(QStringLiteral("Library/Receipts/") + identifier_ + QStringLiteral(".plist"),
                    "not a property list");
    EXPECT_EQ(query(identifier_).status, 2);

    // A receipt that names another package is no receipt of this one.
    const QString other = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer.au");
    // The damaged file is removed first because QFile::link fails when the link's name already
    // exists.
    QFile::remove(home_.filePath(QStringLiteral("Library/Receipts/") + identifier_ +
                                 QStringLiteral(".plist")));
    const UniqueFd volume = files::openDirectory(home_.path());
    tools::writeReceipt(volume.get(), {other, QStringLiteral("1.1.0"), 1'765'000'000,
                                       home_.path() + QLatin1Char('/'), QStringLiteral("/")});
    // The receipt path of identifier_ becomes a symlink to the other package's receipt: valid
    // content whose pkgid does not match.
    ASSERT_TRUE(QFile::link(
        home_.filePath(QStringLiteral("Library/Receipts/") + other + QStringLiteral(".plist")),
        home_.filePath(QStringLiteral("Library/Receipts/") + identifier_ +
                       QStringLiteral(".plist"))));
    // 2, not 1: a file is there, but it is no receipt of this package.
    EXPECT_EQ(query(identifier_).status, 2);
}

} // namespace
