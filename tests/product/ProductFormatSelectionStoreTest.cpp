/*
 * Checks the store that keeps one product's chosen formats as a small JSON file under a given home
 * folder. Each content row writes a document into a fresh temporary home and reads it back. The
 * read must give a format set, a ProductFormatSelectionError code, or a StrictJSONError code from
 * the strict parse. Writing must make the folder with mode 0700 and the file with 0600, replace an
 * earlier selection without leaving another file, and refuse bad input before touching the disk.
 * Other tests change folder modes, add a hard link, inject a failing rename, and let two processes
 * replace the selection while this one keeps reading.
 */
#include "product/ProductFormatSelectionStore.h"

#include "common/StrictJSON.h"

#include "ErrorOf.h"
#include "FaultInjection.h"
#include "ForkedChild.h"
#include "TemporaryHome.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using varnel::ProductFormatSelectionError;
using varnel::ProductFormatSelectionErrorCode;
using varnel::ProductFormatSelectionStore;
using varnel::StrictJSONError;
using varnel::StrictJSONErrorCode;
using varnel::test::ConcurrentReads;
using varnel::test::errorCodeOf;
using varnel::test::permissionsOf;
using varnel::test::readWhileOthersWrite;
using varnel::test::TemporaryHome;

namespace {

using Formats = std::set<QString>;
using Code = ProductFormatSelectionErrorCode;

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
const QString folder =
    QStringLiteral("Library/Application Support/Varnel Audio/Manager/Installations");
// The file is named after the product id, one file per product in the installations folder.
const QString filePath = folder + QStringLiteral("/de.varnelaudio.varnelsynthesizer.json");

// Builds a v1 document whose formats member is the given JSON text. extra is spliced in right
// after the schema member, so it must end with a comma: record(R"(["vst3"])", R"("n":1,)") puts
// "n":1 between schema and productId.
QByteArray record(const char* formats, const char* extra = "") {
    return QByteArray(R"({"schema":"varnel-product-format-selection/v1",)") + extra +
           R"("productId":"de.varnelaudio.varnelsynthesizer","formats":)" + formats + "}";
}

// One stored document and what reading it gives: a selection, or the store's error, or the
// strict check's error.
struct Content {
    const char* name;
    QByteArray document;
    // Set when the read must succeed with this set. Each row sets exactly one of the last three
    // members.
    std::optional<Formats> selection;
    std::optional<Code> error;
    std::optional<StrictJSONErrorCode> strictError;
};

// Unknown extra members are allowed. An empty, repeated, unknown or non-text format, the notices
// component, a non-list, another schema or product, a missing schema, or a non-object all give
// invalidSelection. A number too large for a double also gives invalidSelection, while a repeated
// key and trailing bytes are caught by the strict parse itself. Padding with spaces shows that the
// size cap counts whole file bytes: 4096 bytes read, 4097 give unsafePath.
const Content contents[] = {
    {"one format", record(R"(["vst3"])"), Formats{QStringLiteral("vst3")}, {}, {}},
    {"formats in any order",
     record(R"(["vst3","standalone"])"),
     Formats{QStringLiteral("standalone"), QStringLiteral("vst3")},
     {},
     {}},
    {"unknown members beside the three",
     record(R"(["audio-unit"])", R"("note":{"x":[1]},)"),
     Formats{QStringLiteral("audio-unit")},
     {},
     {}},
    {"a repeated format", record(R"(["vst3","vst3"])"), {}, Code::invalidSelection, {}},
    {"no format", record("[]"), {}, Code::invalidSelection, {}},
    {"an unknown format", record(R"(["vst3","aax"])"), {}, Code::invalidSelection, {}},
    {"the notices are no format",
     record(R"(["third-party-notices"])"),
     {},
     Code::invalidSelection,
     {}},
    {"a format that is no string", record(R"(["vst3",1])"), {}, Code::invalidSelection, {}},
    {"formats not a list", record(R"("vst3")"), {}, Code::invalidSelection, {}},
    {"another schema",
     R"({"schema":"varnel-product-format-selection/v2","productId":"de.varnelaudio.varnelsynthesizer","formats":["vst3"]})",
     {},
     Code::invalidSelection,
     {}},
    {"another product",
     R"({"schema":"varnel-product-format-selection/v1","productId":"de.varnelaudio.other","formats":["vst3"]})",
     {},
     Code::invalidSelection,
     {}},
    {"no schema",
     R"({"productId":"de.varnelaudio.varnelsynthesizer","formats":["vst3"]})",
     {},
     Code::invalidSelection,
     {}},
    {"not an object", R"(["vst3"])", {}, Code::invalidSelection, {}},
    {"a number beyond any double",
     record(R"(["vst3"])", R"("n":1e999,)"),
     {},
     Code::invalidSelection,
     {}},
    {"a repeated formats member",
     record(R"(["vst3"],"formats":["vst3"])"),
     {},
     {},
     StrictJSONErrorCode::duplicateKey},
    {"padded to 4096 bytes",
     record(R"(["vst3"])") + QByteArray(4096 - record(R"(["vst3"])").size(), ' '),
     Formats{QStringLiteral("vst3")},
     {},
     {}},
    {"padded to 4097 bytes",
     record(R"(["vst3"])") + QByteArray(4097 - record(R"(["vst3"])").size(), ' '),
     {},
     Code::unsafePath,
     {}},
    {"trailing garbage", record(R"(["vst3"])") + "x", {}, {}, StrictJSONErrorCode::malformed},
};

} // namespace

TEST(ProductFormatSelectionStore, ReadsOnlyAWellFormedSelection) {
    for (const Content& content : contents) {
        SCOPED_TRACE(content.name);
        // A new home per row, so nothing from an earlier row is in the folder.
        TemporaryHome home;
        home.writeFile(filePath, content.document);
        const ProductFormatSelectionStore store(home.path());
        std::optional<Formats> selection;
        // The inner errorCodeOf catches StrictJSONError and the outer one
        // ProductFormatSelectionError. Each row thus checks which layer refused the document and
        // that the other layer stayed silent.
        EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>([&] {
                      EXPECT_EQ(
                          errorCodeOf<StrictJSONError>([&] { selection = store.read(productId); }),
                          content.strictError);
                  }),
                  content.error);
        // selection stays nullopt unless read returned normally.
        EXPECT_EQ(selection, content.selection);
    }
}

TEST(ProductFormatSelectionStore, WriteMakesTheFolderAndReplacesTheSelection) {
    TemporaryHome home;
    const ProductFormatSelectionStore store(home.path());
    // With no file yet, read gives nullopt rather than an error.
    EXPECT_EQ(store.read(productId), std::nullopt);

    store.write(productId, {QStringLiteral("vst3"), QStringLiteral("standalone")});
    // The exact bytes show that the written form is compact, with keys and formats in sorted order
    // whatever order the set was given in.
    EXPECT_EQ(
        home.readFile(filePath),
        R"({"formats":["standalone","vst3"],"productId":"de.varnelaudio.varnelsynthesizer","schema":"varnel-product-format-selection/v1"})");
    // The folder and file are left with owner-only modes.
    EXPECT_EQ(permissionsOf(home.filePath(folder)), 0700u);
    EXPECT_EQ(permissionsOf(home.filePath(filePath)), 0600u);

    store.write(productId, {QStringLiteral("audio-unit")});
    EXPECT_EQ(store.read(productId), Formats{QStringLiteral("audio-unit")});
    // After the replacement the folder holds only the product's file, so the replace leaves no
    // temporary file behind.
    EXPECT_EQ(QDir(home.filePath(folder))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("de.varnelaudio.varnelsynthesizer.json")});
}

TEST(ProductFormatSelectionStore, RefusesAnotherProductOrABadSelectionWithoutTouchingTheDisk) {
    TemporaryHome home;
    const ProductFormatSelectionStore store(home.path());
    // The rows are another product and the same id in other letter case, which shows the id match
    // is case-sensitive. They also include an empty set and a set with the notices component.
    const struct {
        QString productId;
        Formats formats;
    } refused[] = {
        {QStringLiteral("de.varnelaudio.other"), {QStringLiteral("vst3")}},
        {QStringLiteral("DE.varnelaudio.varnelsynthesizer"), {QStringLiteral("vst3")}},
        {productId, {}},
        {productId, {QStringLiteral("vst3"), QStringLiteral("third-party-notices")}},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>(
                      [&] { store.write(row.productId, row.formats); }),
                  Code::invalidSelection);
    }
    EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>(
                  [&] { store.read(QStringLiteral("de.varnelaudio.other")); }),
              Code::invalidSelection);
    // The home stays empty, so every refusal comes before any folder is made.
    EXPECT_TRUE(QDir(home.path()).isEmpty());
}

TEST(ProductFormatSelectionStore, UnsafeFoldersAndFilesAreItsOwnError) {
    TemporaryHome home;
    const ProductFormatSelectionStore store(home.path());
    store.write(productId, {QStringLiteral("vst3")});
    // Making the folder group-writable turns both read and write into unsafePath.
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath(folder)).constData(), 0775), 0);
    EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>([&] { store.read(productId); }),
              Code::unsafePath);
    EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>(
                  [&] { store.write(productId, {QStringLiteral("vst3")}); }),
              Code::unsafePath);

    // Back to a mode without group write. The hard link gives the file a second name in the home
    // folder, and the read then refuses it with unsafePath.
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath(folder)).constData(), 0755), 0);
    ASSERT_EQ(::link(QFile::encodeName(home.filePath(filePath)).constData(),
                     QFile::encodeName(home.filePath(QStringLiteral("hard"))).constData()),
              0);
    EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>([&] { store.read(productId); }),
              Code::unsafePath);
}

TEST(ProductFormatSelectionStore, AFailedReplaceKeepsTheEarlierSelection) {
    TemporaryHome home;
    const ProductFormatSelectionStore store(home.path());
    store.write(productId, {QStringLiteral("vst3"), QStringLiteral("standalone")});
    {
        // While it lives, the injected fault makes renameat fail with EIO, so the replace reaches
        // the rename and reports io.
        const varnel::test::InjectedFault fault({.call = "renameat", .error = EIO});
        EXPECT_EQ(errorCodeOf<ProductFormatSelectionError>(
                      [&] { store.write(productId, {QStringLiteral("audio-unit")}); }),
                  Code::io);
    }
    // The earlier file stays in force after the failed rename.
    EXPECT_EQ(store.read(productId),
              (Formats{QStringLiteral("standalone"), QStringLiteral("vst3")}));
    // No temporary file from the failed write remains.
    EXPECT_EQ(QDir(home.filePath(folder))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("de.varnelaudio.varnelsynthesizer.json")});
}

// The store takes no lock: while two other processes replace the selection over and over, every
// read finds the one selection or the other, whichever step of a replacement it meets.
TEST(ProductFormatSelectionStore, AReaderSeesTheOldOrTheNewSelectionWhileOthersReplaceIt) {
    TemporaryHome home;
    const ProductFormatSelectionStore store(home.path());
    const Formats selections[] = {{QStringLiteral("vst3")},
                                  {QStringLiteral("audio-unit"), QStringLiteral("standalone")}};
    // The file exists before the writers start, so a read that finds no selection counts as a
    // failure.
    store.write(productId, selections[0]);
    std::vector<std::function<bool()>> writers;
    for (const Formats& selection : selections) {
        // Each writer replaces the selection with one of the two sets and reports whether the
        // write threw no store error.
        writers.push_back([&] {
            return errorCodeOf<ProductFormatSelectionError>(
                       [&] { store.write(productId, selection); }) == std::nullopt;
        });
    }
    // Returns a label for the selection found, so changes between reads can be counted. A store
    // error, no selection, or an unknown set becomes a thrown failure.
    const auto read = [&]() -> std::string {
        std::optional<Formats> found;
        try {
            found = store.read(productId);
        } catch (const ProductFormatSelectionError& error) {
            throw std::runtime_error("the store's error " + std::to_string(int(error.code())));
        }
        for (std::size_t index = 0; found && index < std::size(selections); ++index) {
            if (*found == selections[index]) {
                return "selection " + std::to_string(index);
            }
        }
        throw std::runtime_error("a selection nobody wrote, or none");
    };
    const ConcurrentReads result = readWhileOthersWrite(writers, read, 20'000, 200);
    // No read may fail, and at least 200 label changes show that reads did meet replacements in
    // progress.
    EXPECT_EQ(result.failures, 0) << result.firstFailure << " (of " << result.reads << " reads)";
    EXPECT_GE(result.changes, 200);
    // Every writer process must have exited normally with status 0.
    for (const int status : result.writerStatuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}
