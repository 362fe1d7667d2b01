#pragma once

#include "ManagerViewModel.h"
#include "product/LocalProductInstallationStatus.h"
#include "signin/ManagerAPIClient.h"

#include <QString>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace varnel {

// The colours a card's texts and icons take beyond the card's own text colour.
enum class CardTone { standard, secondary, green, orange };

struct FormatBadgePresentation {
    QString label;
    QString icon; // "exclamation-circle", "checkmark-circle-fill" or "minus-circle"
    CardTone tone = CardTone::secondary;
    QString accessibleName;
    QString toolTip;
};

// Everything a product card shows and which of its buttons work, from the card's inputs alone.
struct ProductCardPresentation {
    QString productId;
    QString title;
    QString subtitle;
    QString localStatusText;
    bool localStatusIsWarning = false;           // orange
    std::vector<FormatBadgePresentation> badges; // VST3, Audio Unit, Standalone
    QString releaseStatusText;
    bool releaseStatusIsEmphasized = false; // semibold
    QString localSectionTitle;              // "AUF DIESEM MAC"
    QString releaseSectionTitle;            // "VERFÜGBARES RELEASE"
    QString installActionTitle;
    QString removeActionTitle;
    bool installEnabled = false;
    bool removeEnabled = false;
    bool busy = false;
    QString busyText;

    // Keys named as the fields; tones as "standard", "secondary", "green", "orange".
    QVariantMap toVariantMap() const;
};

// The release is none while its assessment is pending.
ProductCardPresentation
presentProductCard(const LibraryProduct& product,
                   const std::optional<LocalProductInstallationStatus>& installationStatus,
                   const std::optional<ProductReleaseDisplayStatus>& releaseStatus, bool locked,
                   bool busy);

QString productTitle(const QString& productId);
QString localStatusText(const std::optional<LocalProductInstallationStatus>& status);
FormatBadgePresentation formatBadge(const QString& displayName, const QString& kind,
                                    const std::optional<LocalProductInstallationStatus>& status);
QString releaseStatusText(const std::optional<ProductReleaseDisplayStatus>& release);
QString installActionTitle(const std::optional<ProductReleaseDisplayStatus>& release,
                           const std::optional<LocalProductInstallationStatus>& status);
bool installEnabled(const std::optional<ProductReleaseDisplayStatus>& release, bool locked);
bool removeEnabled(const std::optional<LocalProductInstallationStatus>& status, bool locked);

} // namespace varnel
