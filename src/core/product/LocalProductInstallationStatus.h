#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>

namespace varnel {

enum class LocalProductInstallationState { notInstalled, incomplete, installed };

// "not_installed", "incomplete", "installed"; reading accepts exactly these.
QString toString(LocalProductInstallationState state);
std::optional<LocalProductInstallationState>
localProductInstallationStateFromString(QStringView text);

// What installing a given release would mean for the local installation.
enum class LocalProductReleaseDisposition {
    install,        // nothing installed
    repair,         // incomplete, or the installed version cannot be determined
    update,         // the installed version is lower than the release
    current,        // the installed version equals the release
    newerInstalled, // something installed is newer: installing would be a downgrade
};

// "install", "repair", "update", "current", "newer_installed"; reading accepts exactly these.
QString toString(LocalProductReleaseDisposition disposition);
std::optional<LocalProductReleaseDisposition>
localProductReleaseDispositionFromString(QStringView text);

// What is installed of one product: the one description of the local installation that the
// install run, the checkpoint, the diagnostics and the window share.
struct LocalProductInstallationStatus {
    static constexpr char schemaTag[] = "varnel-local-product-installation/v1";

    LocalProductInstallationStatus(QString productId, LocalProductInstallationState state,
                                   QStringList presentComponents, QStringList missingComponents,
                                   std::map<QString, QString> componentVersions,
                                   QStringList invalidComponents,
                                   std::optional<QString> installedVersion, bool versionsConsistent,
                                   std::optional<QStringList> expectedFormats);

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    LocalProductInstallationState state = LocalProductInstallationState::notInstalled;
    QStringList presentComponents;                // component order
    QStringList missingComponents;                // component order
    std::map<QString, QString> componentVersions; // kind to valid version
    QStringList invalidComponents;                // present bundles without a readable version
    std::optional<QString> installedVersion;      // the one version all readable bundles share
    bool versionsConsistent = true;
    std::optional<QStringList> expectedFormats; // remembered formats, sorted ascending

    // The version rule of the product's releases, bundles and receipts: exactly three decimal
    // runs (the rule of common/Version).
    static bool isValidVersion(QStringView version);
    // -1, 0 or 1; nothing when either side is not a valid version.
    static std::optional<int> compareVersions(QStringView a, QStringView b);

    // Never fails; see the rules in the implementation.
    LocalProductReleaseDisposition releaseDisposition(QStringView availableVersion) const;

    // Keys "schema", "product_id", "state", "present_components", "missing_components",
    // "component_versions", "invalid_components", "versions_consistent", and the optional
    // "installed_version" and "expected_formats" (left out when absent; null reads as absent).
    // Reading throws JSONFormError, ignores unknown keys and takes the schema as it stands.
    nlohmann::json toJSON() const;
    static LocalProductInstallationStatus fromJSON(const nlohmann::json& value);

    friend bool operator==(const LocalProductInstallationStatus&,
                           const LocalProductInstallationStatus&) = default;
};

// The verdict on one release for one product.
struct ProductReleaseAssessment {
    static constexpr char schemaTag[] = "varnel-product-release-assessment/v1";

    // Takes the product and the installed version from the status, and its disposition for the
    // available version.
    ProductReleaseAssessment(const LocalProductInstallationStatus& localStatus,
                             QString availableVersion);

    QString schema = QString::fromLatin1(schemaTag);
    QString productId;
    QString availableVersion;
    std::optional<QString> installedVersion;
    LocalProductReleaseDisposition disposition = LocalProductReleaseDisposition::install;

    // Keys "schema", "product_id", "available_version", "installed_version" (left out when
    // absent), "disposition"; read with the status's rules.
    nlohmann::json toJSON() const;
    static ProductReleaseAssessment fromJSON(const nlohmann::json& value);

    friend bool operator==(const ProductReleaseAssessment&,
                           const ProductReleaseAssessment&) = default;

private:
    ProductReleaseAssessment() = default;
};

} // namespace varnel
