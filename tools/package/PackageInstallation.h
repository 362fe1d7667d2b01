#pragma once

#include "common/UniqueFd.h"
#include "package/PackageDescription.h"
#include "package/PackageSigning.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace varnel::tools {

// One package opened by the stand-in Installer. The package is copied into a private staging
// folder below the home directory ("Library/Caches/Varnel Installer/staging-<UUID>", mode
// 0700) and checked there again, so what is checked is what gets installed; the staging folder
// goes with the object.
class PackageInstallation {
public:
    // Copies, checks (a trusted installer signature and a valid notarization ticket), expands and
    // reads the package. Throws PackageToolError or std::system_error.
    PackageInstallation(const QString& package, const QString& homeDirectory,
                        const PackageTrust& trust);
    ~PackageInstallation();
    PackageInstallation(const PackageInstallation&) = delete;
    PackageInstallation& operator=(const PackageInstallation&) = delete;

    // The components in the order the package offers them; the version of each is its
    // PackageInfo's.
    const ProductDistribution& distribution() const { return distribution_; }

    // Installs the components whose choices are named, and every one that is always installed:
    // each payload is extracted into the staging folder first (a refused payload changes
    // nothing), then moved into place below the home directory (a bundle is swapped as a
    // whole, other folders are merged), then a receipt is written per component with
    // installTime (seconds since 1970). A name the package does not offer throws.
    void install(const QStringList& choices, std::int64_t installTime);

private:
    void open(const QString& package, const PackageTrust& trust);
    void removeStaging() noexcept;

    QString home_;
    UniqueFd homeFolder_;
    UniqueFd stagingParent_;
    QByteArray stagingName_;
    UniqueFd staging_;
    ProductDistribution distribution_;
};

// The user's home directory: $HOME when it is set and absolute, else the password database's.
QString userHomeDirectory();

} // namespace varnel::tools
