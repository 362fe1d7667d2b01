#pragma once

#include "common/OpenSSLPointers.h"
#include "package/PackageArchive.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <vector>

namespace varnel::tools {

// The two entries that seal a package; they are no part of its content, so an expansion leaves
// them out. The signature covers the content, the ticket the content and the signature.
inline constexpr char signatureEntryName[] = "varnel-signature.plist";
inline constexpr char ticketEntryName[] = "varnel-notarization-ticket.plist";
// The common name every installer signing certificate begins with.
inline constexpr char installerCertificatePrefix[] = "Developer ID Installer: ";

// Every certificate of a PEM file, in file order; every public key; the one private key.
std::vector<X509Pointer> readCertificates(const QString& path);
std::vector<KeyPointer> readPublicKeys(const QString& path);
KeyPointer readPrivateKey(const QString& path);

// One file or link of a package as sealed: its path and the SHA-256 of its bytes (of its
// target, for a link).
struct SealedEntry {
    QByteArray path;
    ArchiveEntryKind kind = ArchiveEntryKind::file;
    QByteArray digest;
};

// The text a seal covers: one line "<file|link> <SHA-256 in hex> <path>" per entry, sorted by
// path. Folders carry nothing and are not listed.
QByteArray sealedListing(std::vector<SealedEntry> entries);

// The signature entry over a listing: the signer's certificate chain (signer first) and its
// SHA-256 signature made with the signer's key.
QByteArray makeSignatureEntry(const QByteArray& listing,
                              const std::vector<X509Pointer>& certificates, EVP_PKEY* key);
// The notarization ticket over a package digest (the SHA-256 of the listing that includes the
// signature entry), signed with the notary's key.
QByteArray makeTicketEntry(const QByteArray& packageDigest, EVP_PKEY* notaryKey);

// What the stand-ins trust: the installer certificate authorities and the notary's public keys,
// settings of the install tree, never built into a program.
class PackageTrust {
public:
    // etc/varnel-software-manager/ of the tree whose libexec/varnel-software-manager/ holds the
    // tool.
    static QString folderForTool(const QString& toolDirectory);
    // installer-authorities.pem and notary-keys.pem in the folder; a missing file trusts nothing.
    static PackageTrust load(const QString& folder);

    std::vector<X509Pointer> authorities;
    std::vector<KeyPointer> notaryKeys;
};

enum class SignatureStatus { none, invalid, untrusted, trusted };

struct CertificateSummary {
    QString commonName;
    QDateTime expires;
    QByteArray sha256Fingerprint;
};

struct PackageAssessment {
    SignatureStatus signature = SignatureStatus::none;
    QString problem;                       // why the signature is not trusted
    std::vector<CertificateSummary> chain; // signer first, the trusted authority last
    bool notarized = false; // a trusted signature and a valid ticket over this package
};

// Reads the whole package (checking every entry as ArchiveReader does) and judges its seals.
// Throws PackageToolError for a package that cannot be read or holds unsafe entries.
PackageAssessment assessPackage(const QString& path, const PackageTrust& trust);

} // namespace varnel::tools
