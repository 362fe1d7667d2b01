/*
 * Builds a product's installation status from the removal planner's managed paths. Absent paths
 * count as missing and present ones as present. Each present bundle other than the third-party
 * notices has its property list read for a version, through a chain of descriptors opened without
 * following links; a bundle whose list cannot be read, names another identifier or holds an
 * invalid version counts as invalid. The distinct versions, the invalid components and the
 * remembered format selection then decide the state and the single installed version.
 */
#include "product/ProductInstallationInspector.h"

#include "common/FileOperations.h"
#include "common/PropertyList.h"
#include "product/ProductFormatSelectionStore.h"
#include "product/ProductUninstallPlanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace varnel {

namespace {

// The bundle's property list, read through one descriptor: every folder from the home
// directory down is opened without following a link, and the file itself without following
// a link or blocking (a FIFO planted there must not hang the inspection), then checked with
// fstat to be a regular file within the cap. Nothing when any of that fails.
std::optional<QByteArray> readBundleInfo(const QString& homeDirectory,
                                         QStringView relativeBundlePath) {
    try {
        // Empty segments are dropped, so "a//b/" opens the same chain as "a/b"; the property list
        // is then opened from the bundle's Contents folder.
        QStringList folders = relativeBundlePath.toString().split(u'/', Qt::SkipEmptyParts);
        folders.push_back(QStringLiteral("Contents"));
        const UniqueFd home = files::openDirectory(homeDirectory);
        const auto contents =
            files::openDirectoryChain(home.get(), folders, files::MissingFolders::absent);
        // An empty chain result means no version for this bundle, not an error.
        if (!contents) {
            return std::nullopt;
        }
        const UniqueFd file = files::openAt(contents->get(), "Info.plist", O_RDONLY | O_NONBLOCK);
        const struct stat status = files::fileStatus(file.get());
        constexpr qsizetype cap = maximumBundleInfoSize;
        // An empty file is rejected as well as one over the cap; a file of exactly
        // maximumBundleInfoSize bytes passes.
        if (!S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > cap) {
            return std::nullopt;
        }
        // Capped again while reading: the file may have grown since fstat.
        auto bytes = files::readAtMost(file.get(), cap);
        // Empty bytes can still arrive here if the file shrank after fstat.
        if (!bytes || bytes->isEmpty()) {
            return std::nullopt;
        }
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<QString> ProductInstallationInspector::readVersion(QStringView relativeBundlePath,
                                                                 const QString& productId) const {
    const auto bytes = readBundleInfo(homeDirectory_, relativeBundlePath);
    if (!bytes) {
        return std::nullopt;
    }
    PropertyListValue document;
    try {
        // A malformed property list makes the component invalid rather than failing the
        // inspection.
        document = parsePropertyList(*bytes);
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
    const PropertyListDictionary* info = document.dictionary();
    if (!info) {
        return std::nullopt;
    }
    const PropertyListValue* identifier =
        dictionaryValue(*info, QStringLiteral("CFBundleIdentifier"));
    // The identifier must equal productId exactly, so another product's bundle at the same path
    // counts as invalid.
    if (!identifier || !identifier->string() || *identifier->string() != productId) {
        return std::nullopt;
    }
    const PropertyListValue* version =
        dictionaryValue(*info, QStringLiteral("CFBundleShortVersionString"));
    if (!version || !version->string() ||
        !LocalProductInstallationStatus::isValidVersion(*version->string())) {
        return std::nullopt;
    }
    return *version->string();
}

LocalProductInstallationStatus
ProductInstallationInspector::inspect(const QString& productId) const {
    using State = LocalProductInstallationState;
    // The planner's errors leave inspect unchanged; nothing below catches them.
    const ProductUninstallPlan plan = ProductUninstallPlanner(homeDirectory_).makePlan(productId);

    QStringList present;
    QStringList missing;
    std::map<QString, QString> versions;
    QStringList invalid;
    for (const ManagedProductPath& path : plan.managedPaths) {
        if (path.state == ManagedProductPathState::absent) {
            missing.push_back(path.kind);
            continue;
        }
        present.push_back(path.kind);
        // The notices are counted as present but carry no version, so they never reach versions or
        // invalid.
        if (path.kind == ProductComponentKind::thirdPartyNotices) {
            continue;
        }
        if (const auto version = readVersion(path.relativePath, productId)) {
            versions.emplace(path.kind, *version);
        } else {
            invalid.push_back(path.kind);
        }
    }

    // For example, vst3 at 1.2.0 and au at 1.2.0 give one distinct version, while 1.2.0 and 1.3.0
    // give two and make the versions inconsistent.
    std::set<QString> distinct;
    for (const auto& [kind, version] : versions) {
        distinct.insert(version);
    }
    const std::optional<std::set<QString>> selection =
        ProductFormatSelectionStore(homeDirectory_).read(productId);
    // False without a stored selection; with a selection of vst3 and au but only vst3 present, it
    // is true.
    const bool expectedFormatsMissing =
        selection && !std::all_of(selection->begin(), selection->end(),
                                  [&](const QString& format) { return present.contains(format); });

    const bool versionsConsistent = invalid.isEmpty() && distinct.size() <= 1;
    std::optional<QString> installedVersion;
    // With only the notices present there are no versions, so no installed version is set even
    // though the versions count as consistent.
    if (versionsConsistent && distinct.size() == 1) {
        installedVersion = *distinct.begin();
    }

    // Installed needs the notices, consistent versions, every selected format present and at least
    // one version; anything else present is incomplete, for example the notices alone.
    State state = State::incomplete;
    if (present.isEmpty()) {
        state = State::notInstalled;
    } else if (present.contains(ProductComponentKind::thirdPartyNotices) && versionsConsistent &&
               !expectedFormatsMissing && !versions.empty()) {
        state = State::installed;
    }

    std::optional<QStringList> expectedFormats;
    if (selection) {
        // A std::set is already in ascending order.
        expectedFormats = QStringList(selection->begin(), selection->end());
    }
    return LocalProductInstallationStatus(productId, state, present, missing, versions, invalid,
                                          installedVersion, versionsConsistent, expectedFormats);
}

} // namespace varnel
