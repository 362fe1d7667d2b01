#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace varnel::tools {

// Receipts lie in "Library/Receipts/<package identifier>.plist" below the volume the package
// was installed on: the user's home directory for the stand-in Installer.
inline const QStringList receiptFolder{QStringLiteral("Library"), QStringLiteral("Receipts")};
inline constexpr qsizetype maximumReceiptSize = 64 * 1024;

// Letters, digits, ".", "-" and "_", not beginning with ".": an identifier that is also a safe
// file name.
bool isReceiptIdentifier(const QString& identifier);

struct InstallerReceipt {
    QString identifier;           // "pkgid"
    QString version;              // "pkg-version"
    std::int64_t installTime = 0; // "install-time", seconds since 1970
    QString volume;               // "volume", the volume's path ending in "/"
    QString installLocation;      // "install-location", "/" for the volume's root
};

// Writes the receipt atomically (temporary file, flush, rename) below the volume's folder,
// making the receipt folder when missing. Throws PackageToolError or std::system_error.
void writeReceipt(int volume, const InstallerReceipt& receipt);

// The receipt's property list as XML, or nothing when the volume holds no receipt for the
// identifier. A receipt that is a link, too large, no property list dictionary or for another
// package throws PackageToolError.
std::optional<QByteArray> readReceipt(const QString& volume, const QString& identifier);

} // namespace varnel::tools
