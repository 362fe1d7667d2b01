/*
 * Tests the check that finds running applications which would block removal of the product,
 * returning each blocking process with the name to show for it. Each descriptor is matched first
 * by its lower-cased bundle identifier, then by its name and executable name against a
 * case-sensitive table. The rows below drive each rule and its near misses. Further tests cover
 * refusal of any other product identifier, one entry per process where a later blocking descriptor
 * wins, one order under the locale's collation for any input order, and hashing.
 */
#include "product/ProductRemovalHostPreflight.h"

#include "ErrorOf.h"
#include "RunningApplicationPrinting.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

namespace varnel {
namespace {

using test::errorCodeOf;

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// A null pointer becomes absent, and anything else becomes present text, "" included. The rows
// with empty strings therefore test how blockers treats empty text, not this helper.
std::optional<QString> text(const char* value) {
    return value == nullptr ? std::nullopt : std::optional(QString::fromUtf8(value));
}

// One application, and the name it is shown with when it blocks.
struct MatchingCase {
    // Used as the trace label, so a failing row names itself in the output.
    const char* story;
    const char* bundleIdentifier;
    const char* name;
    const char* executableName;
    const char* blocksAs; // nullptr: does not block
};

const MatchingCase matchingCases[] = {
    // Bundle identifiers: lower-cased, then equal to one of three or beginning with a prefix.
    {"the product's own application", "de.varnelaudio.varnelsynthesizer", "Synth", nullptr,
     "Synth"},
    {"bundle identifiers ignore case", "COM.Apple.Logic10", "Logic", nullptr, "Logic"},
    {"REAPER by bundle identifier", "com.cockos.reaper", "Cockos", nullptr, "Cockos"},
    {"an exact identifier is no prefix", "com.cockos.reaper64", "Cockos", nullptr, nullptr},
    {"Cubase by prefix with a version", "com.steinberg.cubase13", "Host", nullptr, "Host"},
    {"the prefix alone, in capitals", "COM.STEINBERG.CUBASE", "Host", nullptr, "Host"},
    {"Ableton Live by prefix", "com.ableton.live11", "Host", nullptr, "Host"},
    {"Studio One by prefix", "com.presonus.studioone.6", "Host", nullptr, "Host"},
    {"another Steinberg host", "com.steinberg.nuendo", "Nuendo", nullptr, nullptr},
    {"a prefix that does not begin the identifier", "org.com.ableton.live", "Host", nullptr,
     nullptr},
    {"a leading space", " com.apple.logic10", "Logic", nullptr, nullptr},
    // Names, case-sensitive, in table order.
    {"the product's name", "com.example.other", "Varnel Synthesizer", nullptr,
     "Varnel Synthesizer"},
    {"the product's name with more after it", nullptr, "Varnel Synthesizer Demo", nullptr, nullptr},
    {"Cubase", nullptr, "Cubase", nullptr, "Cubase"},
    {"Cubase, a space and a version", nullptr, "Cubase 13", nullptr, "Cubase 13"},
    {"Cubase and only the space", nullptr, "Cubase ", nullptr, "Cubase "},
    {"Cubase followed directly by letters", nullptr, "CubaseLE", nullptr, nullptr},
    {"Cubase in lower case", nullptr, "cubase 13", nullptr, nullptr},
    {"Live", nullptr, "Live", nullptr, "Live"},
    {"Live with a space after it", nullptr, "Live ", nullptr, nullptr},
    {"Ableton Live", nullptr, "Ableton Live", nullptr, "Ableton Live"},
    {"Ableton Live and an edition", nullptr, "Ableton Live 12 Suite", nullptr,
     "Ableton Live 12 Suite"},
    {"Ableton without Live", nullptr, "Ableton", nullptr, nullptr},
    {"Logic Pro", nullptr, "Logic Pro", nullptr, "Logic Pro"},
    {"Logic Pro with a suffix", nullptr, "Logic Pro X", nullptr, nullptr},
    {"REAPER", nullptr, "REAPER", nullptr, "REAPER"},
    {"REAPER in lower case", nullptr, "reaper", nullptr, nullptr},
    {"Studio One", nullptr, "Studio One", nullptr, "Studio One"},
    {"Studio One with a version", nullptr, "Studio One 6", nullptr, nullptr},
    // The executable name is tested like the name; the shown name stays the first present.
    {"the executable name only", nullptr, nullptr, "REAPER", "REAPER"},
    {"a name that does not match, an executable that does", nullptr, "Reaper Launcher", "REAPER",
     "Reaper Launcher"},
    {"an executable name that does not match", nullptr, nullptr, "reaper", nullptr},
    {"no bundle match falls through to the name", "com.example.daw", "Live", nullptr, "Live"},
    {"a bundle identifier only, shown as reported", "COM.Cockos.Reaper", nullptr, nullptr,
     "COM.Cockos.Reaper"},
    // Empty texts are absent: never shown, never matched.
    {"an empty name is not shown", nullptr, "", "REAPER", "REAPER"},
    {"empty names fall back to the bundle identifier", "com.cockos.reaper", "", "",
     "com.cockos.reaper"},
    {"all three empty", "", "", "", nullptr},
    {"nothing reported", nullptr, nullptr, nullptr, nullptr},
};

TEST(ProductRemovalHostPreflightTest, MatchesEachRuleAndNoNearMiss) {
    for (const MatchingCase& row : matchingCases) {
        SCOPED_TRACE(row.story);
        // Every row uses process identifier 42; only the three texts vary from row to row.
        const RunningApplicationDescriptor application{42, text(row.bundleIdentifier),
                                                       text(row.name), text(row.executableName)};
        std::vector<BlockingHostProcess> expected;
        if (row.blocksAs != nullptr) {
            expected.push_back({42, QString::fromUtf8(row.blocksAs)});
        }
        // The expected list holds zero or one entry, so a row fails on a missed match, on an extra
        // match, and on a wrong shown name alike.
        EXPECT_EQ(ProductRemovalHostPreflight().blockers(productId, {application}), expected);
    }
}

TEST(ProductRemovalHostPreflightTest, OnlyTheManagedProductIsSupported) {
    // This descriptor blocks for the managed product, so any refusal below can only come from the
    // identifier.
    const RunningApplicationDescriptor reaper{7, std::nullopt, QStringLiteral("REAPER"),
                                              std::nullopt};
    // Another identifier, the managed one in capitals, the managed one with a trailing space, and
    // an empty one are all refused, so the identifier is compared exactly.
    for (const QString& other : {QStringLiteral("de.varnelaudio.other"),
                                 QStringLiteral("DE.VARNELAUDIO.VARNELSYNTHESIZER"),
                                 QStringLiteral("de.varnelaudio.varnelsynthesizer "), QString()}) {
        SCOPED_TRACE(other.toStdString());
        // The identifier is refused both with nothing running and with a blocking application
        // running, so the refusal does not depend on the snapshot.
        for (const auto& snapshot : {std::vector<RunningApplicationDescriptor>{},
                                     std::vector<RunningApplicationDescriptor>{reaper}}) {
            EXPECT_EQ(errorCodeOf<ProductRemovalHostPreflightError>(
                          [&] { ProductRemovalHostPreflight().blockers(other, snapshot); }),
                      ProductRemovalHostPreflightErrorCode::unsupportedProduct);
        }
    }
    // For the managed product, an empty snapshot gives an empty list, not an error.
    EXPECT_TRUE(ProductRemovalHostPreflight().blockers(productId, {}).empty());
}

TEST(ProductRemovalHostPreflightTest, ALaterDescriptorOfTheSameProcessReplacesTheEarlier) {
    // Process 9 first blocks under its name alone, then again by bundle identifier with a longer
    // name, which replaces the first entry. Its last descriptor matches no rule and changes
    // nothing. Process 4 never blocks, so the result is a single entry.
    const std::vector<RunningApplicationDescriptor> snapshot{
        {9, std::nullopt, QStringLiteral("Live"), std::nullopt},
        {4, std::nullopt, QStringLiteral("Other"), std::nullopt},
        {9, QStringLiteral("com.ableton.live"), QStringLiteral("Ableton Live 12"), std::nullopt},
        // Does not block, so it replaces nothing.
        {9, std::nullopt, QStringLiteral("Other"), std::nullopt},
    };
    EXPECT_EQ(ProductRemovalHostPreflight().blockers(productId, snapshot),
              (std::vector<BlockingHostProcess>{{9, QStringLiteral("Ableton Live 12")}}));
}

// Makes the current locale German for one test, as the user's own locale would be.
class GermanLocale {
public:
    // previous_ is default-constructed before this body runs, so it already holds the default
    // locale that was in effect; only then is the default changed.
    GermanLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    // Puts the earlier default back when the scope ends, also when an assertion leaves the test
    // early.
    ~GermanLocale() { QLocale::setDefault(previous_); }
    // Not copyable, so the restore runs exactly once.
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

private:
    // Constructed before the constructor body runs, so it captures whatever default locale was set
    // before the test.
    QLocale previous_;
};

// Names that collate alike ignoring case are told apart by their exact text, identical names
// by the process identifier, so every order of the snapshot gives one list. Under German
// collation "Ärger" sorts among the a-words, not after "Zulu" as code units would put it, and
// a lower-case "beta" among the capitals.
TEST(ProductRemovalHostPreflightTest, AnyInputOrderGivesOneOrderUnderTheLocalesCollation) {
    const GermanLocale german;
    // The three spellings of alpha tie when case is ignored and then follow their exact text:
    // ALPHA, Alpha, alpha. The two entries with the same name are ordered by process identifier, 3
    // before 5.
    const std::vector<BlockingHostProcess> expected{
        {11, QStringLiteral("ALPHA")}, {12, QStringLiteral("Alpha")}, {10, QStringLiteral("alpha")},
        {20, QStringLiteral("Ärger")}, {30, QStringLiteral("beta")},  {3, QStringLiteral("REAPER")},
        {5, QStringLiteral("REAPER")}, {40, QStringLiteral("Zulu")},
    };
    std::vector<RunningApplicationDescriptor> snapshot;
    for (const BlockingHostProcess& host : expected) {
        // Every descriptor carries a matching bundle identifier, so all eight block and each is
        // shown under its own name.
        snapshot.push_back({host.processIdentifier, QStringLiteral("com.cockos.reaper"),
                            host.displayName, std::nullopt});
    }
    // A fixed seed makes every round's order repeatable. ASSERT stops at the first round that
    // differs, and the message names that round.
    std::mt19937 random(16);
    for (int round = 0; round < 200; ++round) {
        std::ranges::shuffle(snapshot, random);
        ASSERT_EQ(ProductRemovalHostPreflight().blockers(productId, snapshot), expected)
            << "round " << round;
    }
}

// Records and errors that are equal hash alike, so a hashed set keeps one of each.
TEST(ProductRemovalHostPreflightTest, EqualRecordsAndErrorsHashAlike) {
    // The two identical records collapse into one. The same process under another name, and the
    // same name under another process, stay apart, which gives three.
    const std::unordered_set<BlockingHostProcess> hosts{
        {3, QStringLiteral("REAPER")},
        {3, QStringLiteral("REAPER")},
        {3, QStringLiteral("Live")},
        {4, QStringLiteral("REAPER")},
    };
    EXPECT_EQ(hosts.size(), 3u);
    // A record built anew finds its equal; a record that shares only its name with a stored one is
    // not found.
    EXPECT_TRUE(hosts.contains({3, QStringLiteral("Live")}));
    EXPECT_FALSE(hosts.contains({4, QStringLiteral("Live")}));

    const ProductRemovalHostPreflightError unsupported(
        ProductRemovalHostPreflightErrorCode::unsupportedProduct);
    // The same error inserted twice collapses to one element as well.
    const std::unordered_set<ProductRemovalHostPreflightError> errors{unsupported, unsupported};
    EXPECT_EQ(errors.size(), 1u);
}

} // namespace
} // namespace varnel
