/*
 * Names the installation states and release dispositions for JSON, decides what installing an
 * available release would mean for a local installation, and writes and reads the status and the
 * assessment as JSON objects. Each enumeration goes through one lookup table in both directions,
 * so the name toString writes is the only text its FromString reads back. Every version check goes
 * through Version with three runs. ProductReleaseAssessment takes its disposition once, at
 * construction, from the status's releaseDisposition.
 */
#include "product/LocalProductInstallationStatus.h"

#include "common/JSONForm.h"
#include "common/Version.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace varnel {

namespace {

constexpr qsizetype versionRuns = 3;

constexpr std::array<std::pair<LocalProductInstallationState, QStringView>, 3> stateNames{{
    {LocalProductInstallationState::notInstalled, u"not_installed"},
    {LocalProductInstallationState::incomplete, u"incomplete"},
    {LocalProductInstallationState::installed, u"installed"},
}};

constexpr std::array<std::pair<LocalProductReleaseDisposition, QStringView>, 5> dispositionNames{{
    {LocalProductReleaseDisposition::install, u"install"},
    {LocalProductReleaseDisposition::repair, u"repair"},
    {LocalProductReleaseDisposition::update, u"update"},
    {LocalProductReleaseDisposition::current, u"current"},
    {LocalProductReleaseDisposition::newerInstalled, u"newer_installed"},
}};

// Linear search; an enumerator missing from the table yields an empty string instead of failing.
template <typename Value, std::size_t size>
QString nameOf(const std::array<std::pair<Value, QStringView>, size>& names, Value value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) {
            return name.toString();
        }
    }
    return {};
}

// Exact, case-sensitive match: "Installed" or " installed" gives nothing.
template <typename Value, std::size_t size>
std::optional<Value> valueOf(const std::array<std::pair<Value, QStringView>, size>& names,
                             QStringView text) {
    for (const auto& [value, name] : names) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

QString toString(LocalProductInstallationState state) {
    return nameOf(stateNames, state);
}

std::optional<LocalProductInstallationState>
localProductInstallationStateFromString(QStringView text) {
    return valueOf(stateNames, text);
}

QString toString(LocalProductReleaseDisposition disposition) {
    return nameOf(dispositionNames, disposition);
}

std::optional<LocalProductReleaseDisposition>
localProductReleaseDispositionFromString(QStringView text) {
    return valueOf(dispositionNames, text);
}

LocalProductInstallationStatus::LocalProductInstallationStatus(
    QString productId, LocalProductInstallationState state, QStringList presentComponents,
    QStringList missingComponents, std::map<QString, QString> componentVersions,
    QStringList invalidComponents, std::optional<QString> installedVersion, bool versionsConsistent,
    std::optional<QStringList> expectedFormats)
    : productId(std::move(productId)), state(state),
      presentComponents(std::move(presentComponents)),
      missingComponents(std::move(missingComponents)),
      componentVersions(std::move(componentVersions)),
      invalidComponents(std::move(invalidComponents)),
      installedVersion(std::move(installedVersion)), versionsConsistent(versionsConsistent),
      expectedFormats(std::move(expectedFormats)) {}

bool LocalProductInstallationStatus::isValidVersion(QStringView version) {
    return Version::parse(version, versionRuns).has_value();
}

std::optional<int> LocalProductInstallationStatus::compareVersions(QStringView a, QStringView b) {
    return Version::compare(a, b, versionRuns);
}

LocalProductReleaseDisposition
LocalProductInstallationStatus::releaseDisposition(QStringView availableVersion) const {
    using Disposition = LocalProductReleaseDisposition;
    // Anything installed that is newer than the release makes installing it a downgrade, even
    // in an incomplete installation; an invalid version on either side is never newer.
    const auto newer = [&](QStringView version) {
        // Only a strict 1 counts; a nullopt from an invalid side never equals 1. For example,
        // installed "2.0.0" against available "1.9.9" gives 1, so it is newer.
        return compareVersions(version, availableVersion) == 1;
    };
    // Checked before the state, so for example a "2.0.0" bundle in an incomplete installation,
    // against release "1.5.0", gives newerInstalled rather than repair.
    for (const auto& [kind, version] : componentVersions) {
        if (newer(version)) {
            return Disposition::newerInstalled;
        }
    }
    if (installedVersion && newer(*installedVersion)) {
        return Disposition::newerInstalled;
    }
    // Reached only when nothing installed is newer than the release.
    if (state == LocalProductInstallationState::notInstalled) {
        return Disposition::install;
    }
    // An installation reported as installed but without one shared installedVersion is also
    // treated as a repair.
    if (state == LocalProductInstallationState::incomplete || !installedVersion) {
        return Disposition::repair;
    }
    // value_or(2) sends an invalid version on either side to the default branch, repair. Runs
    // compare as numbers: installed "1.2.3" against available "1.10.0" compares 2 with 10, gives
    // -1 and so update.
    switch (compareVersions(*installedVersion, availableVersion).value_or(2)) {
    case -1:
        return Disposition::update;
    case 0:
        return Disposition::current;
    case 1:
        return Disposition::newerInstalled;
    default:
        return Disposition::repair;
    }
}

// The optional members are left out of the object when absent instead of being written as null.
nlohmann::json LocalProductInstallationStatus::toJSON() const {
    nlohmann::json result = {
        {"schema", JSONForm::text(schema)},
        {"product_id", JSONForm::text(productId)},
        {"state", JSONForm::text(toString(state))},
        {"present_components", JSONForm::textList(presentComponents)},
        {"missing_components", JSONForm::textList(missingComponents)},
        {"component_versions", JSONForm::textMap(componentVersions)},
        {"invalid_components", JSONForm::textList(invalidComponents)},
        {"versions_consistent", versionsConsistent},
    };
    if (installedVersion) {
        result["installed_version"] = JSONForm::text(*installedVersion);
    }
    if (expectedFormats) {
        result["expected_formats"] = JSONForm::textList(*expectedFormats);
    }
    return result;
}

LocalProductInstallationStatus
LocalProductInstallationStatus::fromJSON(const nlohmann::json& value) {
    LocalProductInstallationStatus status(
        JSONForm::readText(value, "product_id"),
        JSONForm::readEnumeration(value, "state", localProductInstallationStateFromString),
        JSONForm::readTextList(value, "present_components"),
        JSONForm::readTextList(value, "missing_components"),
        JSONForm::readTextMap(value, "component_versions"),
        JSONForm::readTextList(value, "invalid_components"),
        JSONForm::readOptionalText(value, "installed_version"),
        JSONForm::readBoolean(value, "versions_consistent"),
        JSONForm::readOptionalTextList(value, "expected_formats"));
    // Assigned after construction because the constructor takes no schema; the text is kept as
    // read and not compared with schemaTag.
    status.schema = JSONForm::readText(value, "schema");
    return status;
}

// disposition reads this->availableVersion, not the moved-from parameter. This relies on
// availableVersion being declared before disposition, so that it is already set.
ProductReleaseAssessment::ProductReleaseAssessment(
    const LocalProductInstallationStatus& localStatus, QString availableVersion)
    : productId(localStatus.productId), availableVersion(std::move(availableVersion)),
      installedVersion(localStatus.installedVersion),
      disposition(localStatus.releaseDisposition(this->availableVersion)) {}

nlohmann::json ProductReleaseAssessment::toJSON() const {
    nlohmann::json result = {
        {"schema", JSONForm::text(schema)},
        {"product_id", JSONForm::text(productId)},
        {"available_version", JSONForm::text(availableVersion)},
        {"disposition", JSONForm::text(toString(disposition))},
    };
    if (installedVersion) {
        result["installed_version"] = JSONForm::text(*installedVersion);
    }
    return result;
}

// Uses the private default constructor so each field can be read in turn; a read that throws
// leaves the caller no partly filled assessment.
ProductReleaseAssessment ProductReleaseAssessment::fromJSON(const nlohmann::json& value) {
    ProductReleaseAssessment assessment;
    assessment.schema = JSONForm::readText(value, "schema");
    assessment.productId = JSONForm::readText(value, "product_id");
    assessment.availableVersion = JSONForm::readText(value, "available_version");
    assessment.installedVersion = JSONForm::readOptionalText(value, "installed_version");
    assessment.disposition =
        JSONForm::readEnumeration(value, "disposition", localProductReleaseDispositionFromString);
    return assessment;
}

} // namespace varnel
