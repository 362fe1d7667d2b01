#include "InstallationActivityPresentation.h"

#include "common/ManagerLocalization.h"

#include <QLocale>

#include <algorithm>
#include <array>

namespace varnel {

namespace {

// Wide enough for any 64-bit count times 100.
__extension__ using Wide = unsigned __int128;

} // namespace

InstallationActivitySnapshot
InstallationActivitySnapshot::of(const ProductInstallController& controller) {
    return {controller.phase(),
            controller.progress(),
            controller.feedback(),
            controller.expectedVersion(),
            controller.isBusy(),
            controller.canCancel(),
            controller.hasPendingInstaller()};
}

QString installPhaseTitle(ProductInstallPhase phase) {
    switch (phase) {
    case ProductInstallPhase::idle:
        return {};
    case ProductInstallPhase::checkingRelease:
        return managerText(QStringLiteral("Release und lokalen Stand prüfen"));
    case ProductInstallPhase::downloading:
        return managerText(QStringLiteral("Installationspaket laden und prüfen"));
    case ProductInstallPhase::verifyingPackage:
        return managerText(QStringLiteral("Signatur und Notarisierung prüfen"));
    case ProductInstallPhase::openingInstaller:
        return managerText(QStringLiteral("Apple Installer öffnen"));
    case ProductInstallPhase::awaitingInstaller:
        return managerText(QStringLiteral("Im Apple Installer fortsetzen"));
    case ProductInstallPhase::checkingInstallation:
        return managerText(QStringLiteral("Installierte Formate und Version prüfen"));
    case ProductInstallPhase::confirmed:
        return managerText(QStringLiteral("Installation erkannt"));
    case ProductInstallPhase::unconfirmed:
        return managerText(QStringLiteral("Abschluss noch nicht bestätigt"));
    case ProductInstallPhase::failed:
        return managerText(QStringLiteral("Vorgang konnte nicht abgeschlossen werden"));
    case ProductInstallPhase::cancelled:
        return managerText(QStringLiteral("Vorgang abgebrochen"));
    }
    return {};
}

int downloadPercent(std::int64_t receivedBytes, std::int64_t totalBytes) {
    if (totalBytes <= 0 || receivedBytes <= 0)
        return 0;
    if (receivedBytes >= totalBytes)
        return 100;
    // received < total here, so received * 100 / total < 100. Splitting the product keeps it
    // from overflowing for any 64-bit count.
    const std::int64_t whole = receivedBytes / totalBytes * 100;
    const std::int64_t rest = receivedBytes % totalBytes;
    const auto partial = static_cast<std::int64_t>(Wide(rest) * 100 / Wide(totalBytes));
    return static_cast<int>(whole + partial);
}

namespace {

// Decimal units, as a file manager shows sizes: 1000 bytes are a kilobyte.
constexpr std::array<const char*, 7> byteUnits{"Bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
constexpr int largestUnit = static_cast<int>(byteUnits.size()) - 1;

Wide unitSize(int unit) {
    Wide size = 1;
    for (int step = 0; step < unit; ++step)
        size *= 1000;
    return size;
}

// The count in tenths of the unit, rounded half up; in integers, so that what is shown and what
// chooses the unit are the same number.
Wide tenthsOf(std::int64_t bytes, int unit) {
    const Wide size = unitSize(unit);
    return (Wide(bytes) * 10 + size / 2) / size;
}

// The smallest unit in which the count, once rounded, reads below 1000, so that 999,999 bytes
// read "1,0 MB" rather than "1.000,0 kB".
int unitFor(std::int64_t bytes) {
    int unit = 0;
    while (unit < largestUnit && tenthsOf(bytes, unit) >= 10'000)
        ++unit;
    return unit;
}

} // namespace

QString byteCountText(std::int64_t bytes, std::int64_t total) {
    const QLocale german(QLocale::German, QLocale::Germany);
    const int unit = unitFor(std::max<std::int64_t>(total, 0));
    bytes = std::max<std::int64_t>(bytes, 0);
    const QString name = QString::fromLatin1(byteUnits[static_cast<std::size_t>(unit)]);
    if (unit == 0)
        return german.toString(static_cast<qint64>(bytes)) + u' ' + name;
    const Wide tenths = tenthsOf(bytes, unit);
    return german.toString(static_cast<qint64>(tenths / 10)) + german.decimalPoint() +
           QString::number(static_cast<int>(tenths % 10)) + u' ' + name;
}

QString downloadProgressText(const ReleaseDownloadProgress& progress) {
    return managerText(
        QStringLiteral("%@ von %@ · %@ %%"),
        {byteCountText(progress.receivedBytes(), progress.totalBytes()),
         byteCountText(progress.totalBytes(), progress.totalBytes()),
         QString::number(downloadPercent(progress.receivedBytes(), progress.totalBytes()))});
}

InstallationActivityPresentation
presentInstallationActivity(const InstallationActivitySnapshot& activity) {
    InstallationActivityPresentation view;
    if (activity.phase == ProductInstallPhase::idle)
        return view;
    view.visible = true;
    view.title = installPhaseTitle(activity.phase);
    if (activity.isBusy)
        view.icon = ActivityPanel::Icon::spinner;
    else if (activity.phase == ProductInstallPhase::confirmed)
        view.icon = ActivityPanel::Icon::confirmed;
    else
        view.icon = ActivityPanel::Icon::info;

    if (activity.canCancel) {
        view.action = ActivityPanel::Action::cancel;
        view.actionTitle = managerText(QStringLiteral("Abbrechen"));
    } else if (!activity.isBusy) {
        view.action = ActivityPanel::Action::dismiss;
        view.actionTitle =
            managerText(activity.hasPendingInstaller ? QStringLiteral("Vorgang schließen")
                                                     : QStringLiteral("Schließen"));
        view.actionToolTip =
            managerText(QStringLiteral("Schließt nur die Rückmeldung im Manager. Der Apple "
                                       "Installer wird nicht beendet."));
    }

    if (activity.phase == ProductInstallPhase::downloading) {
        view.showsDownload = true;
        if (activity.progress) {
            view.hasProgress = true;
            view.progressFraction = activity.progress->fraction();
            view.progressText = downloadProgressText(*activity.progress);
        } else {
            view.progressText = managerText(QStringLiteral("Download wird vorbereitet …"));
        }
    }
    view.feedback = activity.feedback.value_or(QString());
    view.showsCheckInstallation = activity.hasPendingInstaller && !activity.isBusy;
    if (view.showsCheckInstallation) {
        view.checkInstallationTitle = managerText(QStringLiteral("Installation prüfen"));
        // A run blocked by an unusable checkpoint has nothing to check against.
        view.checkInstallationEnabled = activity.expectedVersion.has_value();
    }
    return view;
}

} // namespace varnel
