/*
 * Table-driven tests of the product card presentation. A helper builds local installation
 * statuses, and each is paired with a release display status, run through presentProductCard or
 * formatBadge, and compared with every expected text, flag, icon and tone of the row. The status
 * helper works out the missing formats and per-format versions from the present list, so each row
 * states only which formats exist. Verified releases are assessed against the same local status
 * they are shown with, so the card and the assessment see one installation. Further tests tie the
 * buttons to the lock alone and check the title, subtitle and badge order.
 */
#include "ProductCardPresentation.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;

using Icon = CardStyle::BadgeIcon;
using Tone = CardStyle::Tone;

using State = LocalProductInstallationState;
using Status = std::optional<LocalProductInstallationStatus>;
using Release = std::optional<ProductReleaseDisplayStatus>;

// The one product every status and card refers to; productTitle must turn it into the display
// title checked at the end.
const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");

// Builds a status from the present formats only: missing is each of the four known kinds absent
// from present, the notices kind included. For example, present {vst3} gives missing {audio-unit,
// standalone, third-party-notices}.
LocalProductInstallationStatus status(State state, QStringList present,
                                      std::optional<QString> version = std::nullopt,
                                      QStringList invalid = {},
                                      std::optional<QStringList> expected = std::nullopt) {
    QStringList missing;
    for (const auto& kind :
         {u"vst3"_s, u"audio-unit"_s, u"standalone"_s, u"third-party-notices"_s}) {
        if (!present.contains(kind))
            missing.append(kind);
    }
    // Versions are recorded only when a version is given, and only for present kinds that are
    // neither invalid nor the notices file. With present {vst3, third-party-notices}, version
    // nullopt and invalid {vst3}, the map stays empty.
    std::map<QString, QString> versions;
    if (version) {
        for (const auto& kind : present) {
            if (!invalid.contains(kind) && kind != u"third-party-notices"_s)
                versions[kind] = *version;
        }
    }
    // The brace order must follow the aggregate's field order. The last argument carries the
    // remembered formats that the badge rows rely on.
    return {productId,          state, present, missing, versions, invalid, version, true,
            std::move(expected)};
}

// No formats and no version: the plain not-installed case.
const auto notInstalled = status(State::notInstalled, {});
// installed100 and installed200 differ only in version, so the same release gives an update
// against one and a newer local version against the other.
const auto installed100 = status(
    State::installed, {u"vst3"_s, u"audio-unit"_s, u"standalone"_s, u"third-party-notices"_s},
    QStringLiteral("1.0.0"));
const auto installed200 = status(
    State::installed, {u"vst3"_s, u"audio-unit"_s, u"standalone"_s, u"third-party-notices"_s},
    QStringLiteral("2.0.0"));
// Only vst3 is present, so the other three kinds are missing and the state is incomplete.
const auto incomplete = status(State::incomplete, {u"vst3"_s}, QStringLiteral("1.0.0"));
// No version and vst3 marked invalid, so the card has no number to show and must say the version
// is unknown.
const auto installedWithoutVersion =
    status(State::installed, {u"vst3"_s, u"third-party-notices"_s}, std::nullopt, {u"vst3"_s});

// Wraps an assessment of the given local status against the available version string in a verified
// display status.
Release verified(const LocalProductInstallationStatus& local, const char* available) {
    return ProductReleaseDisplayStatus::verified(
        ProductReleaseAssessment(local, QString::fromLatin1(available)));
}

// The card over every release status and each local state, whole rows of the card at once.
TEST(ProductCardPresentation, TextsAndButtonsFollowReleaseAndLocalState) {
    // Each row is a whole card: the inputs (local, release, locked) and then every expected text
    // and flag. Texts are UTF-8 literals because they hold umlauts and the ellipsis.
    const struct {
        const char* story;
        Status local;
        Release release;
        bool locked;
        const char* localText;
        bool localWarning;
        const char* releaseText;
        bool releaseEmphasized;
        const char* installTitle;
        bool installEnabled;
        bool removeEnabled;
    } rows[] = {
        {"nothing known: nothing can be removed, the install button looks again", std::nullopt,
         std::nullopt, false, "Status konnte nicht sicher geprüft werden", false,
         "Release wird geprüft …", false, "Erneut prüfen und laden", true, false},
        {"no status but a verified release", std::nullopt, verified(notInstalled, "1.2.0"), false,
         "Status konnte nicht sicher geprüft werden", false, "Version 1.2.0", false, "Installieren",
         true, false},
        {"pending release, not installed", notInstalled, std::nullopt, false,
         "Noch nicht installiert", false, "Release wird geprüft …", false, "Installieren", true,
         false},
        {"pending release, locked", notInstalled, std::nullopt, true, "Noch nicht installiert",
         false, "Release wird geprüft …", false, "Installieren", false, false},
        {"unavailable release, installed", installed100, ProductReleaseDisplayStatus::unavailable(),
         false, "Version 1.0.0 installiert", false,
         "Derzeit nicht erreichbar oder nicht verifiziert", false, "Erneut prüfen und laden", true,
         true},
        {"unavailable release, incomplete", incomplete, ProductReleaseDisplayStatus::unavailable(),
         false, "Installation unvollständig", true,
         "Derzeit nicht erreichbar oder nicht verifiziert", false, "Erneut prüfen und laden", true,
         true},
        {"unavailable release, not installed", notInstalled,
         ProductReleaseDisplayStatus::unavailable(), false, "Noch nicht installiert", false,
         "Derzeit nicht erreichbar oder nicht verifiziert", false, "Installieren", true, false},
        {"install", notInstalled, verified(notInstalled, "1.0.0"), false, "Noch nicht installiert",
         false, "Version 1.0.0", false, "Installieren", true, false},
        {"update, the only emphasized line", installed100, verified(installed100, "1.1.0"), false,
         "Version 1.0.0 installiert", false, "Update auf 1.1.0", true, "Update installieren", true,
         true},
        {"repair of an incomplete installation", incomplete, verified(incomplete, "1.0.0"), false,
         "Installation unvollständig", true, "1.0.0 · Reparatur verfügbar", false, "Reparieren",
         true, true},
        {"current", installed100, verified(installed100, "1.0.0"), false,
         "Version 1.0.0 installiert", false, "1.0.0 · aktuell", false, "Reparieren", true, true},
        {"newer installed: no downgrade, removal still possible", installed200,
         verified(installed200, "1.0.0"), false, "Version 2.0.0 installiert", false,
         "1.0.0 · lokale Version neuer", false, "Lokale Version neuer", false, true},
        {"locked: both buttons off", installed100, verified(installed100, "1.1.0"), true,
         "Version 1.0.0 installiert", false, "Update auf 1.1.0", true, "Update installieren", false,
         false},
        {"installed without a version says so", installedWithoutVersion,
         verified(installedWithoutVersion, "1.0.0"), false, "Version unbekannt installiert", false,
         "1.0.0 · Reparatur verfügbar", false, "Reparieren", true, true},
    };
    // SCOPED_TRACE names the failing row by its story.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        // Busy is always false here, so only the lock can turn the buttons off.
        const auto card =
            presentProductCard({productId, 1}, row.local, row.release, row.locked, false);
        // Each row is converted with fromUtf8 before comparing, since plain char literals would
        // lose the umlauts.
        EXPECT_EQ(card.localStatusText, QString::fromUtf8(row.localText));
        EXPECT_EQ(card.localStatusIsWarning, row.localWarning);
        EXPECT_EQ(card.releaseStatusText, QString::fromUtf8(row.releaseText));
        EXPECT_EQ(card.releaseStatusIsEmphasized, row.releaseEmphasized);
        EXPECT_EQ(card.installActionTitle, QString::fromUtf8(row.installTitle));
        EXPECT_EQ(card.installEnabled, row.installEnabled);
        EXPECT_EQ(card.removeEnabled, row.removeEnabled);
    }
}

// A badge depends only on the format's name, its kind and the local status. The rows separate
// damaged (present but invalid), missing (remembered while the product is still there) and merely
// not installed (absent and not remembered, or the product is removed).
TEST(ProductCardPresentation, FormatBadges) {
    const struct {
        const char* story;
        Status local;
        const char* name;
        QString kind;
        const char* label;
        Icon icon;
        Tone tone;
        const char* accessibleName;
        const char* toolTip;
    } rows[] = {
        {"no status", std::nullopt, "VST3", u"vst3"_s, "VST3", Icon::minusCircle, Tone::secondary,
         "VST3: Status unbekannt", "Status unbekannt"},
        {"present", installed100, "Audio Unit", u"audio-unit"_s, "Audio Unit",
         Icon::checkmarkCircleFill, Tone::green, "Audio Unit: installiert", "Installiert"},
        {"present but damaged keeps its plain name",
         status(State::incomplete, {u"vst3"_s}, std::nullopt, {u"vst3"_s}), "VST3", u"vst3"_s,
         "VST3", Icon::exclamationCircle, Tone::orange, "VST3: beschädigt", "Beschädigt"},
        {"remembered and gone while the product is there",
         status(State::incomplete, {u"audio-unit"_s}, QStringLiteral("1.0.0"), {},
                QStringList{u"audio-unit"_s, u"vst3"_s}),
         "VST3", u"vst3"_s, "VST3 fehlt", Icon::exclamationCircle, Tone::orange,
         "VST3: fehlt, zuvor installiert", "Zuvor installiertes Format fehlt. Bitte reparieren."},
        {"absent and not remembered",
         status(State::installed, {u"vst3"_s}, QStringLiteral("1.0.0"), {}, QStringList{u"vst3"_s}),
         "Standalone", u"standalone"_s, "Standalone", Icon::minusCircle, Tone::secondary,
         "Standalone: nicht installiert", "Optionales Format nicht installiert"},
        {"removed: the remembered selection outlives it, but nothing is missing",
         status(State::notInstalled, {}, std::nullopt, {},
                QStringList{u"audio-unit"_s, u"standalone"_s, u"vst3"_s}),
         "Standalone", u"standalone"_s, "Standalone", Icon::minusCircle, Tone::secondary,
         "Standalone: nicht installiert", "Optionales Format nicht installiert"},
        {"without remembered formats an absent one never counts as missing", notInstalled, "VST3",
         u"vst3"_s, "VST3", Icon::minusCircle, Tone::secondary, "VST3: nicht installiert",
         "Optionales Format nicht installiert"},
    };
    // Every row checks label, icon, tone, accessible name and tool tip, so a change to any one of
    // them shows up.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        // The name is converted with fromLatin1, since the names in the rows are plain ASCII.
        const auto badge = formatBadge(QString::fromLatin1(row.name), row.kind, row.local);
        EXPECT_EQ(badge.label, QString::fromUtf8(row.label));
        EXPECT_EQ(badge.icon, row.icon);
        EXPECT_EQ(badge.tone, row.tone);
        EXPECT_EQ(badge.accessibleName, QString::fromUtf8(row.accessibleName));
        EXPECT_EQ(badge.toolTip, QString::fromUtf8(row.toolTip));
    }
}

// The busy line shows work on the product's files; whether the buttons work is the lock's alone.
TEST(ProductCardPresentation, ButtonsFollowTheLockNotTheBusyLine) {
    // All four combinations of locked and busy. An update case is used so that the install button
    // would otherwise be on.
    const struct {
        bool locked;
        bool busy;
    } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& row : rows) {
        // The message names both flags so a failure points at one combination.
        SCOPED_TRACE(testing::Message() << "locked " << row.locked << ", busy " << row.busy);
        const auto card = presentProductCard({productId, 1}, installed100,
                                             verified(installed100, "1.1.0"), row.locked, row.busy);
        // Busy is passed through unchanged, while both buttons are exactly the negation of locked.
        EXPECT_EQ(card.busy, row.busy);
        EXPECT_EQ(card.installEnabled, !row.locked);
        EXPECT_EQ(card.removeEnabled, !row.locked);
    }
}

// Nothing known, locked and busy at once; the layout parts checked here do not depend on the
// release or the lock.
TEST(ProductCardPresentation, TitleBadgeOrderAndBusyLine) {
    const auto card = presentProductCard({productId, 3}, notInstalled, std::nullopt, true, true);
    EXPECT_EQ(card.title, QStringLiteral("Varnel Synthesizer - Vesko"));
    // The number passed with the product id is expected to appear in the subtitle.
    EXPECT_TRUE(card.subtitle.contains(QStringLiteral("3")));
    // Exactly three badges in a fixed order; the notices kind gets no badge.
    ASSERT_EQ(card.badges.size(), 3U);
    EXPECT_EQ(card.badges[0].label, QStringLiteral("VST3"));
    EXPECT_EQ(card.badges[1].label, QStringLiteral("Audio Unit"));
    EXPECT_EQ(card.badges[2].label, QStringLiteral("Standalone"));
    EXPECT_TRUE(card.busy);
    EXPECT_FALSE(card.busyText.isEmpty());
    // An id without a known title falls back to the id itself.
    EXPECT_EQ(productTitle(QStringLiteral("de.varnelaudio.other")),
              QStringLiteral("de.varnelaudio.other"));
}

} // namespace
} // namespace varnel
