#pragma once

#include "product/ProductInstallController.h"
#include "release/ReleaseDownloader.h"

#include <QString>
#include <QVariantMap>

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

enum class InstallationActivityIcon { spinner, confirmed, info };
enum class InstallationActivityAction { none, cancel, dismiss };

// Everything the panel shows, computed from the controller's values alone.
struct InstallationActivityPresentation {
    bool visible = false; // nothing at all while idle
    QString title;
    InstallationActivityIcon icon = InstallationActivityIcon::info;
    InstallationActivityAction action = InstallationActivityAction::none;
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

    // Keys named as the fields; the icon and action as "spinner", "confirmed", "info" and
    // "none", "cancel", "dismiss".
    QVariantMap toVariantMap() const;
};

InstallationActivityPresentation
presentInstallationActivity(const InstallationActivitySnapshot& activity);

// The title of a phase; empty while idle.
QString installPhaseTitle(ProductInstallPhase phase);

// Whole percent received, truncated: 100 only once every byte is there; 0 for an empty total.
int downloadPercent(std::int64_t receivedBytes, std::int64_t totalBytes);

// A byte count in German file style (decimal units, as a file manager shows sizes).
QString byteCountText(std::int64_t bytes);

// "<received> von <total> · <percent> %".
QString downloadProgressText(const ReleaseDownloadProgress& progress);

} // namespace varnel
