#pragma once

#include "ManagerViewModel.h"
#include "product/LocalProductInstallationStatus.h"
#include "signin/ManagerAPIClient.h"

#include <QList>
#include <QString>
#include <QtQml/qqml.h>

#include <optional>

namespace varnel {

// The colours and symbols of a card beyond its own text colour.
namespace CardStyle {
Q_NAMESPACE
QML_ELEMENT

enum class Tone { secondary, green, orange };
Q_ENUM_NS(Tone)

enum class BadgeIcon { exclamationCircle, checkmarkCircleFill, minusCircle };
Q_ENUM_NS(BadgeIcon)

} // namespace CardStyle

// Qt 6.4's compiled bindings cannot read an enumeration-typed property of a value type, so the
// presentations below hand their enumerations to QML as int.

struct FormatBadgePresentation {
    Q_GADGET
    QML_VALUE_TYPE(formatBadgePresentation)
    Q_PROPERTY(QString label MEMBER label CONSTANT)
    Q_PROPERTY(int icon READ iconValue CONSTANT) // CardStyle::BadgeIcon
    Q_PROPERTY(int tone READ toneValue CONSTANT) // CardStyle::Tone
    Q_PROPERTY(QString accessibleName MEMBER accessibleName CONSTANT)
    Q_PROPERTY(QString toolTip MEMBER toolTip CONSTANT)

public:
    QString label;
    CardStyle::BadgeIcon icon = CardStyle::BadgeIcon::minusCircle;
    CardStyle::Tone tone = CardStyle::Tone::secondary;
    QString accessibleName;
    QString toolTip;

    int iconValue() const { return static_cast<int>(icon); }
    int toneValue() const { return static_cast<int>(tone); }

    friend bool operator==(const FormatBadgePresentation&,
                           const FormatBadgePresentation&) = default;
};

// Everything a product card shows and which of its buttons work, from the card's inputs alone.
struct ProductCardPresentation {
    Q_GADGET
    QML_VALUE_TYPE(productCardPresentation)
    Q_PROPERTY(QString productId MEMBER productId CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString subtitle MEMBER subtitle CONSTANT)
    Q_PROPERTY(QString localStatusText MEMBER localStatusText CONSTANT)
    Q_PROPERTY(bool localStatusIsWarning MEMBER localStatusIsWarning CONSTANT)
    Q_PROPERTY(QList<varnel::FormatBadgePresentation> badges MEMBER badges CONSTANT)
    Q_PROPERTY(QString releaseStatusText MEMBER releaseStatusText CONSTANT)
    Q_PROPERTY(bool releaseStatusIsEmphasized MEMBER releaseStatusIsEmphasized CONSTANT)
    Q_PROPERTY(QString localSectionTitle MEMBER localSectionTitle CONSTANT)
    Q_PROPERTY(QString releaseSectionTitle MEMBER releaseSectionTitle CONSTANT)
    Q_PROPERTY(QString installActionTitle MEMBER installActionTitle CONSTANT)
    Q_PROPERTY(QString removeActionTitle MEMBER removeActionTitle CONSTANT)
    Q_PROPERTY(bool installEnabled MEMBER installEnabled CONSTANT)
    Q_PROPERTY(bool removeEnabled MEMBER removeEnabled CONSTANT)
    Q_PROPERTY(bool busy MEMBER busy CONSTANT)
    Q_PROPERTY(QString busyText MEMBER busyText CONSTANT)

public:
    QString productId;
    QString title;
    QString subtitle;
    QString localStatusText;
    bool localStatusIsWarning = false;     // orange
    QList<FormatBadgePresentation> badges; // VST3, Audio Unit, Standalone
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

    friend bool operator==(const ProductCardPresentation&,
                           const ProductCardPresentation&) = default;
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
