#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace varnel::tools {

// One component package of a product package: the choice that offers it in the "Distribution",
// and what its "PackageInfo" says.
struct ComponentPackage {
    QString choice;         // "vst3", "audio-unit", "standalone", "third-party-notices"
    QString title;          // what the Installer shows, "VST3"
    bool selectable = true; // false: always installed
    QString identifier;     // package identifier, "<product>.installer.vst3"
    QString version;
    QString installLocation; // "/" or a folder path below the volume, "/Library/Audio"
    std::int64_t installKBytes = 0;
    std::int64_t numberOfFiles = 0;

    // The component's folder inside the package: "<identifier>.pkg".
    QString folderName() const { return identifier + QStringLiteral(".pkg"); }
};

// The product package's "Distribution": its title, the product's installer package identifier
// and version, and the components in the order they are offered.
struct ProductDistribution {
    QString title;
    QString productId;
    QString version;
    std::vector<ComponentPackage> components;
};

QByteArray writeDistribution(const ProductDistribution& distribution);
QByteArray writePackageInfo(const ComponentPackage& component);

// Reads what the stand-ins rely on and checks it: valid identifiers and versions, one package
// per choice, each in its own "<identifier>.pkg" folder, install locations without "..". Throws
// PackageToolError.
ProductDistribution readDistribution(const QByteArray& document);

// The identifier, version and install location of a "PackageInfo".
struct PackageInfo {
    QString identifier;
    QString version;
    QString installLocation;
};
PackageInfo readPackageInfo(const QByteArray& document);

// "/" or "/" followed by plain folder names: where a component goes below its volume.
bool isSafeInstallLocation(const QString& location);

} // namespace varnel::tools
