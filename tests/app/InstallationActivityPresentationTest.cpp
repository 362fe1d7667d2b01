#include "InstallationActivityPresentation.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel {
namespace {

using Phase = ProductInstallPhase;
using Icon = ActivityPanel::Icon;
using Action = ActivityPanel::Action;

// The panel over the controller's states as a run goes through them.
TEST(InstallationActivityPresentation, HeaderActionAndCheckButtonFollowTheController) {
    const struct {
        const char* story;
        InstallationActivitySnapshot activity;
        bool visible;
        const char* title;
        Icon icon;
        Action action;
        const char* actionTitle;
        bool showsCheck;
        bool checkEnabled;
    } rows[] = {
        {"idle shows nothing", {}, false, "", Icon::info, Action::none, "", false, false},
        {"checking the release can be cancelled",
         {Phase::checkingRelease, {}, {}, {}, true, true, false},
         true,
         "Release und lokalen Stand prüfen",
         Icon::spinner,
         Action::cancel,
         "Abbrechen",
         false,
         false},
        {"opening the Installer: spinner, no button",
         {Phase::openingInstaller, {}, {}, QStringLiteral("1.0.0"), true, false, false},
         true,
         "Apple Installer öffnen",
         Icon::spinner,
         Action::none,
         "",
         false,
         false},
        {"checking the installation: spinner, no button",
         {Phase::checkingInstallation, {}, {}, QStringLiteral("1.0.0"), true, false, true},
         true,
         "Installierte Formate und Version prüfen",
         Icon::spinner,
         Action::none,
         "",
         false,
         false},
        {"awaiting the Installer",
         {Phase::awaitingInstaller, {}, {}, QStringLiteral("1.0.0"), false, false, true},
         true,
         "Im Apple Installer fortsetzen",
         Icon::info,
         Action::dismiss,
         "Vorgang schließen",
         true,
         true},
        {"blocked by an unusable checkpoint",
         {Phase::failed,
          {},
          QStringLiteral("Gespeicherter Vorgang ist unbrauchbar."),
          {},
          false,
          false,
          true},
         true,
         "Vorgang konnte nicht abgeschlossen werden",
         Icon::info,
         Action::dismiss,
         "Vorgang schließen",
         true,
         false},
        {"confirmed",
         {Phase::confirmed,
          {},
          QStringLiteral("Version 1.0.0 ist installiert."),
          {},
          false,
          false,
          false},
         true,
         "Installation erkannt",
         Icon::confirmed,
         Action::dismiss,
         "Schließen",
         false,
         false},
        {"unconfirmed",
         {Phase::unconfirmed, {}, {}, QStringLiteral("1.0.0"), false, false, true},
         true,
         "Abschluss noch nicht bestätigt",
         Icon::info,
         Action::dismiss,
         "Vorgang schließen",
         true,
         true},
        {"cancelled",
         {Phase::cancelled, {}, {}, {}, false, false, false},
         true,
         "Vorgang abgebrochen",
         Icon::info,
         Action::dismiss,
         "Schließen",
         false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        const auto view = presentInstallationActivity(row.activity);
        EXPECT_EQ(view.visible, row.visible);
        EXPECT_EQ(view.title, QString::fromUtf8(row.title));
        EXPECT_EQ(view.icon, row.icon);
        EXPECT_EQ(view.action, row.action);
        EXPECT_EQ(view.actionTitle, QString::fromUtf8(row.actionTitle));
        EXPECT_EQ(view.actionToolTip.isEmpty(), row.action != Action::dismiss);
        EXPECT_EQ(view.showsCheckInstallation, row.showsCheck);
        EXPECT_EQ(view.checkInstallationEnabled, row.checkEnabled);
        EXPECT_EQ(view.feedback, row.activity.feedback.value_or(QString()));
        EXPECT_FALSE(view.showsDownload);
    }
}

TEST(InstallationActivityPresentation, DownloadRow) {
    const struct {
        const char* story;
        std::optional<ReleaseDownloadProgress> progress;
        bool hasProgress;
        double fraction;
        const char* text;
    } rows[] = {
        {"before the first byte count", std::nullopt, false, 0, "Download wird vorbereitet …"},
        {"empty total", ReleaseDownloadProgress(0, 0), true, 0, "0 Bytes von 0 Bytes · 0 %"},
        {"42 percent", ReleaseDownloadProgress(42'000'000, 100'000'000), true, 0.42,
         "42,0 MB von 100,0 MB · 42 %"},
        {"one byte short is 99", ReleaseDownloadProgress(999, 1000), true, 0.999,
         "1,0 kB von 1,0 kB · 99 %"},
        {"all bytes are 100", ReleaseDownloadProgress(1000, 1000), true, 1,
         "1,0 kB von 1,0 kB · 100 %"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        const auto view = presentInstallationActivity(
            {Phase::downloading, row.progress, {}, {}, true, true, false});
        EXPECT_TRUE(view.showsDownload);
        EXPECT_EQ(view.hasProgress, row.hasProgress);
        EXPECT_DOUBLE_EQ(view.progressFraction, row.fraction);
        EXPECT_EQ(view.progressText, QString::fromUtf8(row.text));
    }
}

// Both counts of a line are written in the unit the total takes once rounded, at every unit
// boundary, in German number format.
TEST(InstallationActivityPresentation, ByteCountsShareTheUnitOfTheTotal) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t received;
        std::int64_t total;
        const char* text;
    } rows[] = {
        {0, 0, "0 Bytes von 0 Bytes · 0 %"},
        {500, 999, "500 Bytes von 999 Bytes · 50 %"},
        {999, 999, "999 Bytes von 999 Bytes · 100 %"},
        {0, 1000, "0,0 kB von 1,0 kB · 0 %"},
        {999, 1000, "1,0 kB von 1,0 kB · 99 %"},
        {1000, 1000, "1,0 kB von 1,0 kB · 100 %"},
        {949, 999'949, "0,9 kB von 999,9 kB · 0 %"},
        {999'949, 999'949, "999,9 kB von 999,9 kB · 100 %"},
        {0, 999'950, "0,0 MB von 1,0 MB · 0 %"},
        {999'999, 1'000'000, "1,0 MB von 1,0 MB · 99 %"},
        {1'000'000, 1'000'000, "1,0 MB von 1,0 MB · 100 %"},
        {42'000'000, 999'949'999, "42,0 MB von 999,9 MB · 4 %"},
        {42'000'000, 1'500'000'000, "0,0 GB von 1,5 GB · 2 %"},
        {999'999'999, 1'000'000'000, "1,0 GB von 1,0 GB · 99 %"},
        {1'234'567'890'123, 2'000'000'000'000, "1,2 TB von 2,0 TB · 61 %"},
        {most, most, "9,2 EB von 9,2 EB · 100 %"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(downloadProgressText(ReleaseDownloadProgress(row.received, row.total)),
                  QString::fromUtf8(row.text))
            << row.received << " of " << row.total;
    }
}

TEST(InstallationActivityPresentation, PercentIsTruncatedAndNeverOverflows) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t received;
        std::int64_t total;
        int percent;
    } rows[] = {
        {0, 0, 0},
        {5, 0, 0},
        {5, -1, 0},
        {0, 1000, 0},
        {9, 1000, 0},
        {10, 1000, 1},
        {999, 1000, 99},
        {1000, 1000, 100},
        {most - 1, most, 99},
        {most, most, 100},
        {most / 2, most, 49},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(downloadPercent(row.received, row.total), row.percent)
            << row.received << " of " << row.total;
    }
}

} // namespace
} // namespace varnel
