#pragma once

#include "product/ProductInstallController.h"
#include "release/ReleaseDownloader.h"

#include <QString>
#include <QtQml/qqml.h>

#include <cstdint>
#include <optional>

namespace varnel {

// What the activity panel of a product card reads of its install controller.
struct InstallationActivitySnapshot {
    ProductInstallPhase phase = ProductInstallPhase::idle;
    std::optional<ReleaseDownloadProgress> progress;
    std::optional<QString> feedback;
    std::optional<QString> expectedVersion;
    bool isBusy = false;
    bool canCancel = false;
    bool hasPendingInstaller = false;

    static InstallationActivitySnapshot of(const ProductInstallController& controller);
};

// The header's icon and its one button.
namespace ActivityPanel {
Q_NAMESPACE
QML_ELEMENT

enum class Icon { spinner, confirmed, info };
Q_ENUM_NS(Icon)

enum class Action { none, cancel, dismiss };
Q_ENUM_NS(Action)

} // namespace ActivityPanel

// Everything the panel shows, computed from the controller's values alone. Its enumerations go
// to QML as int, as the card's do (ProductCardPresentation.h).
struct InstallationActivityPresentation {
    Q_GADGET
    QML_VALUE_TYPE(installationActivityPresentation)
    Q_PROPERTY(bool visible MEMBER visible CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(int icon READ iconValue CONSTANT)     // ActivityPanel::Icon
    Q_PROPERTY(int action READ actionValue CONSTANT) // ActivityPanel::Action
    Q_PROPERTY(QString actionTitle MEMBER actionTitle CONSTANT)
    Q_PROPERTY(QString actionToolTip MEMBER actionToolTip CONSTANT)
    Q_PROPERTY(bool showsDownload MEMBER showsDownload CONSTANT)
    Q_PROPERTY(bool hasProgress MEMBER hasProgress CONSTANT)
    Q_PROPERTY(double progressFraction MEMBER progressFraction CONSTANT)
    Q_PROPERTY(QString progressText MEMBER progressText CONSTANT)
    Q_PROPERTY(QString feedback MEMBER feedback CONSTANT)
    Q_PROPERTY(bool showsCheckInstallation MEMBER showsCheckInstallation CONSTANT)
    Q_PROPERTY(bool checkInstallationEnabled MEMBER checkInstallationEnabled CONSTANT)
    Q_PROPERTY(QString checkInstallationTitle MEMBER checkInstallationTitle CONSTANT)

public:
    bool visible = false; // nothing at all while idle
    QString title;
    ActivityPanel::Icon icon = ActivityPanel::Icon::info;
    ActivityPanel::Action action = ActivityPanel::Action::none;
    QString actionTitle;   // empty without an action
    QString actionToolTip; // only for closing
    bool showsDownload = false;
    bool hasProgress = false;
    double progressFraction = 0;
    QString progressText; // the byte counts and percentage, or the preparing text
    QString feedback;     // empty without feedback
    bool showsCheckInstallation = false;
    bool checkInstallationEnabled = false;
    QString checkInstallationTitle;

    int iconValue() const { return static_cast<int>(icon); }
    int actionValue() const { return static_cast<int>(action); }

    friend bool operator==(const InstallationActivityPresentation&,
                           const InstallationActivityPresentation&) = default;
};

InstallationActivityPresentation
presentInstallationActivity(const InstallationActivitySnapshot& activity);

// The title of a phase; empty while idle.
QString installPhaseTitle(ProductInstallPhase phase);

// Whole percent received, truncated: 100 only once every byte is there; 0 for an empty total.
int downloadPercent(std::int64_t receivedBytes, std::int64_t totalBytes);

// A byte count in German file style (decimal units, one decimal place above bytes), written in
// the unit that fits `total`, so that both counts of one line share their unit.
QString byteCountText(std::int64_t bytes, std::int64_t total);

// "<received> von <total> · <percent> %".
QString downloadProgressText(const ReleaseDownloadProgress& progress);

} // namespace varnel
