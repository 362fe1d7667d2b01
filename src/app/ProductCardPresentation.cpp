#include "ProductCardPresentation.h"

#include "common/ManagerLocalization.h"

namespace varnel {

namespace {

using Disposition = LocalProductReleaseDisposition;
using State = LocalProductInstallationState;

std::optional<Disposition>
verifiedDisposition(const std::optional<ProductReleaseDisplayStatus>& release) {
    if (!release || !release->assessment)
        return std::nullopt;
    return release->assessment->disposition;
}

} // namespace

QString productTitle(const QString& productId) {
    if (productId == QStringLiteral("de.varnelaudio.varnelsynthesizer"))
        return QStringLiteral("Varnel Synthesizer - Vesko");
    return productId;
}

QString localStatusText(const std::optional<LocalProductInstallationStatus>& status) {
    if (!status)
        return managerText(QStringLiteral("Status konnte nicht sicher geprüft werden"));
    switch (status->state) {
    case State::notInstalled:
        return managerText(QStringLiteral("Noch nicht installiert"));
    case State::incomplete:
        return managerText(QStringLiteral("Installation unvollständig"));
    case State::installed:
        return managerText(
            QStringLiteral("Version %@ installiert"),
            {status->installedVersion.value_or(managerText(QStringLiteral("unbekannt")))});
    }
    return {};
}

FormatBadgePresentation formatBadge(const QString& displayName, const QString& kind,
                                    const std::optional<LocalProductInstallationStatus>& status) {
    const bool present = status && status->presentComponents.contains(kind);
    const bool damaged = status && status->invalidComponents.contains(kind);
    // A format installed before and remembered, now gone from a product that is still there.
    // Once nothing of the product is left it was removed, and the remembered selection only
    // waits for the next install: nothing is missing then.
    const bool missing = status && status->state != State::notInstalled && !present &&
                         status->expectedFormats && status->expectedFormats->contains(kind);

    FormatBadgePresentation badge;
    badge.label = missing ? displayName + managerText(QStringLiteral(" fehlt")) : displayName;
    if (damaged || missing) {
        badge.icon = CardStyle::BadgeIcon::exclamationCircle;
        badge.tone = CardStyle::Tone::orange;
    } else if (present) {
        badge.icon = CardStyle::BadgeIcon::checkmarkCircleFill;
        badge.tone = CardStyle::Tone::green;
    } else {
        badge.icon = CardStyle::BadgeIcon::minusCircle;
        badge.tone = CardStyle::Tone::secondary;
    }
    QString suffix;
    if (!status) {
        suffix = QStringLiteral(": Status unbekannt");
        badge.toolTip = QStringLiteral("Status unbekannt");
    } else if (damaged) {
        suffix = QStringLiteral(": beschädigt");
        badge.toolTip = QStringLiteral("Beschädigt");
    } else if (present) {
        suffix = QStringLiteral(": installiert");
        badge.toolTip = QStringLiteral("Installiert");
    } else if (missing) {
        suffix = QStringLiteral(": fehlt, zuvor installiert");
        badge.toolTip = QStringLiteral("Zuvor installiertes Format fehlt. Bitte reparieren.");
    } else {
        suffix = QStringLiteral(": nicht installiert");
        badge.toolTip = QStringLiteral("Optionales Format nicht installiert");
    }
    // Built from the plain name, never from the visible label.
    badge.accessibleName = displayName + managerText(suffix);
    badge.toolTip = managerText(badge.toolTip);
    return badge;
}

QString releaseStatusText(const std::optional<ProductReleaseDisplayStatus>& release) {
    if (!release)
        return managerText(QStringLiteral("Release wird geprüft …"));
    if (!release->assessment)
        return managerText(QStringLiteral("Derzeit nicht erreichbar oder nicht verifiziert"));
    const QStringList version{release->assessment->availableVersion};
    switch (release->assessment->disposition) {
    case Disposition::install:
        return managerText(QStringLiteral("Version %@"), version);
    case Disposition::repair:
        return managerText(QStringLiteral("%@ · Reparatur verfügbar"), version);
    case Disposition::update:
        return managerText(QStringLiteral("Update auf %@"), version);
    case Disposition::current:
        return managerText(QStringLiteral("%@ · aktuell"), version);
    case Disposition::newerInstalled:
        return managerText(QStringLiteral("%@ · lokale Version neuer"), version);
    }
    return {};
}

QString installActionTitle(const std::optional<ProductReleaseDisplayStatus>& release,
                           const std::optional<LocalProductInstallationStatus>& status) {
    if (const auto disposition = verifiedDisposition(release)) {
        switch (*disposition) {
        case Disposition::install:
            return managerText(QStringLiteral("Installieren"));
        case Disposition::update:
            return managerText(QStringLiteral("Update installieren"));
        case Disposition::repair:
        case Disposition::current:
            return managerText(QStringLiteral("Reparieren"));
        case Disposition::newerInstalled:
            return managerText(QStringLiteral("Lokale Version neuer"));
        }
    }
    // Pending or unavailable: the controller fetches and checks the release itself.
    if (status && status->state == State::notInstalled)
        return managerText(QStringLiteral("Installieren"));
    return managerText(QStringLiteral("Erneut prüfen und laden"));
}

bool installEnabled(const std::optional<ProductReleaseDisplayStatus>& release, bool locked) {
    return !locked && verifiedDisposition(release) != Disposition::newerInstalled;
}

bool removeEnabled(const std::optional<LocalProductInstallationStatus>& status, bool locked) {
    return !locked && status && status->state != State::notInstalled;
}

ProductCardPresentation
presentProductCard(const LibraryProduct& product,
                   const std::optional<LocalProductInstallationStatus>& installationStatus,
                   const std::optional<ProductReleaseDisplayStatus>& releaseStatus, bool locked,
                   bool busy) {
    ProductCardPresentation card;
    card.productId = product.productId;
    card.title = productTitle(product.productId);
    card.subtitle = managerText(QStringLiteral("Hauptversion %@ · Installation und Updates"),
                                {QString::number(product.majorVersion)});
    card.localStatusText = localStatusText(installationStatus);
    card.localStatusIsWarning =
        installationStatus && installationStatus->state == State::incomplete;
    card.badges = {
        formatBadge(QStringLiteral("VST3"), QStringLiteral("vst3"), installationStatus),
        formatBadge(QStringLiteral("Audio Unit"), QStringLiteral("audio-unit"), installationStatus),
        formatBadge(QStringLiteral("Standalone"), QStringLiteral("standalone"), installationStatus),
    };
    card.releaseStatusText = releaseStatusText(releaseStatus);
    card.releaseStatusIsEmphasized = verifiedDisposition(releaseStatus) == Disposition::update;
    card.localSectionTitle = managerText(QStringLiteral("AUF DIESEM MAC"));
    card.releaseSectionTitle = managerText(QStringLiteral("VERFÜGBARES RELEASE"));
    card.installActionTitle = installActionTitle(releaseStatus, installationStatus);
    card.removeActionTitle = managerText(QStringLiteral("Entfernen"));
    card.installEnabled = installEnabled(releaseStatus, locked);
    card.removeEnabled = removeEnabled(installationStatus, locked);
    card.busy = busy;
    card.busyText = managerText(QStringLiteral("Lokale Dateien werden bearbeitet …"));
    return card;
}

} // namespace varnel
