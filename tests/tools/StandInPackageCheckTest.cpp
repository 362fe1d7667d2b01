// The manager's own package check, run through the tool-mapping runner and real child processes
// against the stand-in pkgutil and spctl, over packages made by the package builder.
#include "release/MappingCommandRunner.h"
#include "release/PackageVerifier.h"

#include "ErrorOf.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "StandInTools.h"

#include <QDir>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace varnel;
using namespace varnel::test;
using Code = PackageVerificationErrorCode;

// The identifier the demo product's packages carry; only another_product expects a different one.
const QString installerId = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer");

using Entries = std::vector<std::pair<QByteArray, QByteArray>>;

// The files of a small package, in archive order.
Entries readEntries(const QString& package) {
    // Regular files only, path and bytes, read with libarchive; directories and other types are
    // skipped, so writeEntries rebuilds files alone.
    Entries entries;
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                         archive_read_free);
    archive_read_support_format_xar(reader.get());
    // EXPECT, not ASSERT, because ASSERT works only in functions returning void; on failure the
    // loop below reads nothing.
    EXPECT_EQ(
        archive_read_open_filename(reader.get(), QFile::encodeName(package).constData(), 65536),
        ARCHIVE_OK);
    struct archive_entry* entry = nullptr;
    // The loop ends at ARCHIVE_EOF or at the first error.
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        if (archive_entry_filetype(entry) != AE_IFREG) {
            continue;
        }
        QByteArray bytes;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (archive_read_data_block(reader.get(), &block, &size, &offset) == ARCHIVE_OK) {
            bytes.append(static_cast<const char*>(block), qsizetype(size));
        }
        entries.emplace_back(archive_entry_pathname(entry), bytes);
    }
    return entries;
}

// Writes a new xar archive of plain 0644 files in the given order, so an altered entry's content
// is the only difference from the package it was read from.
void writeEntries(const QString& package, const Entries& entries) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                          archive_write_free);
    archive_write_set_format_xar(writer.get());
    ASSERT_EQ(archive_write_open_filename(writer.get(), QFile::encodeName(package).constData()),
              ARCHIVE_OK);
    for (const auto& [path, bytes] : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), path.constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), bytes.size());
        ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
        // archive_write_data returns the bytes taken, which must be the whole entry.
        ASSERT_EQ(archive_write_data(writer.get(), bytes.constData(), std::size_t(bytes.size())),
                  bytes.size());
    }
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

// Returns a pointer into entries for the first exact path match, or nullptr; callers dereference
// it, so the entry must exist.
QByteArray* entryNamed(Entries& entries, const char* path) {
    for (auto& [name, bytes] : entries) {
        if (name == path) {
            return &bytes;
        }
    }
    return nullptr;
}

// otherAuthority and Notary::other both use other_, a second signing the tool tree was not built
// from.
enum class Signer { trusted, otherAuthority, none };
enum class Notary { trusted, other, none };
enum class Alteration {
    none,
    distributionChanged,    // a content entry differs from what was signed
    ticketOfAnotherPackage, // the ticket of the other version stapled on
    signatureOfAnotherPackage,
};

// An empty error means verify must succeed; otherwise it is the code verify must fail with.
struct Scenario {
    const char* name;
    Signer signer;
    Notary notary;
    Alteration alteration;
    QString expectedId;
    std::optional<Code> error;
};

const Scenario scenarios[] = {
    {"signed_and_notarized", Signer::trusted, Notary::trusted, Alteration::none, installerId,
     std::nullopt},
    {"altered_after_signing", Signer::trusted, Notary::trusted, Alteration::distributionChanged,
     installerId, Code::untrustedSignature},
    {"unsigned", Signer::none, Notary::none, Alteration::none, installerId,
     Code::untrustedSignature},
    {"unsigned_with_a_ticket", Signer::none, Notary::trusted, Alteration::none, installerId,
     Code::untrustedSignature},
    {"signed_by_another_authority", Signer::otherAuthority, Notary::trusted, Alteration::none,
     installerId, Code::untrustedSignature},
    {"signature_of_another_package", Signer::trusted, Notary::trusted,
     Alteration::signatureOfAnotherPackage, installerId, Code::untrustedSignature},
    {"without_a_ticket", Signer::trusted, Notary::none, Alteration::none, installerId,
     Code::notarizationMissing},
    {"ticket_of_another_notary", Signer::trusted, Notary::other, Alteration::none, installerId,
     Code::notarizationMissing},
    {"ticket_of_another_package", Signer::trusted, Notary::trusted,
     Alteration::ticketOfAnotherPackage, installerId, Code::notarizationMissing},
    {"another_product", Signer::trusted, Notary::trusted, Alteration::none,
     QStringLiteral("de.varnelaudio.othersynthesizer.installer"),
     Code::installerIdentifierMismatch},
};

void PrintTo(const Scenario& scenario, std::ostream* stream) {
    *stream << scenario.name;
}

class StandInPackageCheckTest : public ::testing::TestWithParam<Scenario> {
protected:
    // Signings and the tree are made once for all scenarios and freed in reverse, the tree first
    // because it was built from trusted_.
    static void SetUpTestSuite() {
        trusted_ = new StandInPackageSigning();
        other_ = new StandInPackageSigning();
        tree_ = new StandInToolTree(*trusted_);
    }
    static void TearDownTestSuite() {
        delete tree_;
        delete other_;
        delete trusted_;
    }

    const StandInPackageSigning* signing(Signer signer) const {
        return signer == Signer::trusted          ? trusted_
               : signer == Signer::otherAuthority ? other_
                                                  : nullptr;
    }
    const StandInPackageSigning* notarizing(Notary notary) const {
        return notary == Notary::trusted ? trusted_ : notary == Notary::other ? other_ : nullptr;
    }

    // The package of the scenario, made from the demo product's version 1.1.0.
    QString makePackage(const Scenario& scenario) {
        // Each scenario gets its own folder_, so the fixed name never meets another test's file.
        const QString package = folder_.filePath(QStringLiteral("synth.pkg"));
        buildPackage(demoProductDescription(QStringLiteral("1.1.0")), package,
                     {signing(scenario.signer), notarizing(scenario.notary)});
        if (scenario.alteration == Alteration::none) {
            return package;
        }
        Entries entries = readEntries(package);
        if (scenario.alteration == Alteration::distributionChanged) {
            // One word of the Distribution changes after signing, so the stapled signature no
            // longer covers the content.
            entryNamed(entries, "Distribution")->replace("Varnel Synthesizer", "Varnel Synth");
        } else {
            // The donor is a complete, trusted 1.0.0 package: its seal is genuine but belongs to
            // other content.
            const QString donor = folder_.filePath(QStringLiteral("donor.pkg"));
            buildPackage(demoProductDescription(QStringLiteral("1.0.0")), donor,
                         {trusted_, trusted_});
            Entries donorEntries = readEntries(donor);
            const char* seal = scenario.alteration == Alteration::ticketOfAnotherPackage
                                   ? "varnel-notarization-ticket.plist"
                                   : "varnel-signature.plist";
            *entryNamed(entries, seal) = *entryNamed(donorEntries, seal);
        }
        const QString altered = folder_.filePath(QStringLiteral("altered.pkg"));
        writeEntries(altered, entries);
        return altered;
    }

    static StandInPackageSigning* trusted_;
    static StandInPackageSigning* other_;
    static StandInToolTree* tree_;
    QTemporaryDir folder_;
};

StandInPackageSigning* StandInPackageCheckTest::trusted_ = nullptr;
StandInPackageSigning* StandInPackageCheckTest::other_ = nullptr;
StandInToolTree* StandInPackageCheckTest::tree_ = nullptr;

TEST_P(StandInPackageCheckTest, VerifierGivesTheAnswerOfTheHomePlatform) {
    const Scenario& scenario = GetParam();
    const QString package = makePackage(scenario);
    const PackageVerifier verifier(
        std::make_shared<MappingCommandRunner>(std::make_shared<ProcessCommandRunner>(),
                                               tree_->toolMapping()),
        folder_.path());

    const std::optional<PackageVerificationError> error = errorOf<PackageVerificationError>(
        [&] { runSync(verifier.verify(package, scenario.expectedId)); });

    // Only the code is compared; signed_and_notarized passes when both sides are empty.
    EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, scenario.error);
    // The check's scratch folder is gone whatever the outcome.
    EXPECT_EQ(QDir(folder_.path()).entryList({QStringLiteral("varnel-package-check-*")}),
              QStringList());
}

// Names each instance after its scenario, so a failure reads as, for example,
// Packages/StandInPackageCheckTest.VerifierGivesTheAnswerOfTheHomePlatform/unsigned.
INSTANTIATE_TEST_SUITE_P(Packages, StandInPackageCheckTest, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
