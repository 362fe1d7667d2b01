/*
 * Signs and checks packages with OpenSSL. A package's content is described by a listing, one line
 * per file or link with its SHA-256 in hex, sorted by path; the signature entry is a property list
 * holding the DER certificate chain and a signature over that listing, and the ticket entry holds
 * a digest and a notary key's signature over it. assessPackage reads the archive once, hashes
 * every entry that is not a seal and judges the signature; only a trusted signature lets it check
 * the ticket, whose digest covers the listing with the signature entry added. PackageTrust
 * supplies the authority certificates and notary public keys from PEM files.
 */
#include "package/PackageSigning.h"
#include "common/OpenSSLPointers.h"

#include "common/PropertyList.h"
#include "common/SHA256.h"
#include "package/PackageToolError.h"
#include "package/PropertyListWriter.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>
#include <optional>

namespace varnel::tools {

namespace {

// Limits on a PEM file, on each seal entry held in memory, and on the certificates of one
// signature entry.
constexpr qsizetype maximumPEMSize = 1024 * 1024;
constexpr qsizetype maximumSealSize = 1024 * 1024;
constexpr std::size_t maximumChainLength = 8;

// The bytes of a small settings or key file, or nothing when the file does not exist.
std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw PackageToolError(QStringLiteral("cannot read %1").arg(path));
    }
    // Reading one byte past the limit tells a file of exactly 1 MiB from a larger one.
    QByteArray bytes = file.read(maximumPEMSize + 1);
    if (bytes.size() > maximumPEMSize) {
        throw PackageToolError(QStringLiteral("%1 is too large").arg(path));
    }
    return bytes;
}

BIOPointer memoryBIO(const QByteArray& bytes) {
    // The memory BIO reads the bytes in place, so `bytes` must outlive the returned BIO, as it
    // does in each caller here.
    return BIOPointer(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// Ed25519 and Ed448 hash the message themselves; every other key signs its SHA-256.
const EVP_MD* digestFor(EVP_PKEY* key) {
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 || EVP_PKEY_get_id(key) == EVP_PKEY_ED448
               ? nullptr
               : EVP_sha256();
}

QByteArray sign(EVP_PKEY* key, const QByteArray& message) {
    // First EVP_DigestSign with a null buffer yields the maximum size; the second writes the
    // signature and sets its real size, to which the buffer is truncated.
    DigestContextPointer context(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, digestFor(key), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       std::size_t(message.size())) != 1) {
        throw PackageToolError(QStringLiteral("cannot sign with this key"));
    }
    QByteArray signature(qsizetype(size), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       std::size_t(message.size())) != 1) {
        throw PackageToolError(QStringLiteral("cannot sign with this key"));
    }
    signature.truncate(qsizetype(size));
    return signature;
}

bool verifies(EVP_PKEY* key, const QByteArray& message, const QByteArray& signature) {
    // Any failure, including a missing context or a key that cannot verify, counts as not verified
    // instead of throwing.
    DigestContextPointer context(EVP_MD_CTX_new());
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, digestFor(key), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            std::size_t(message.size())) == 1;
}

QByteArray derOf(X509* certificate) {
    // The first call only measures; the second writes through a cursor that i2d_X509 advances.
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) {
        throw PackageToolError(QStringLiteral("cannot encode a certificate"));
    }
    QByteArray der(size, Qt::Uninitialized);
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(certificate, &cursor);
    return der;
}

X509Pointer certificateFromDER(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509Pointer certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    // The buffer must be exactly one certificate: trailing bytes after the DER are rejected the
    // same way as a parse failure, with a null result.
    if (!certificate ||
        cursor != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) {
        return nullptr;
    }
    return certificate;
}

QString commonNameOf(X509* certificate) {
    // Only the first common-name entry of the subject is read; no entry or a failed UTF-8
    // conversion gives an empty name.
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    unsigned char* utf8 = nullptr;
    const int size =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (size < 0) {
        return {};
    }
    QString name = QString::fromUtf8(reinterpret_cast<const char*>(utf8), size);
    OPENSSL_free(utf8);
    return name;
}

CertificateSummary summaryOf(X509* certificate) {
    // A field that cannot be read stays empty: the expiry when notAfter cannot be converted, the
    // fingerprint when hashing fails; timegm reads the broken-down time as UTC.
    CertificateSummary summary{commonNameOf(certificate), {}, {}};
    struct tm expiry {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) == 1) {
        summary.expires = QDateTime::fromSecsSinceEpoch(timegm(&expiry), QTimeZone::utc());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) == 1) {
        summary.sha256Fingerprint = QByteArray(reinterpret_cast<const char*>(digest), int(size));
    }
    return summary;
}

const QByteArray* dataOf(const PropertyListDictionary& dictionary, const char* key) {
    // Null when the key is missing or its value is not data.
    const PropertyListValue* value = dictionaryValue(dictionary, QString::fromLatin1(key));
    return value == nullptr ? nullptr : value->data();
}

std::optional<PropertyListDictionary> sealDictionary(const QByteArray& bytes) {
    // Malformed bytes or a root that is not a dictionary give nothing, so callers treat the seal
    // as damaged instead of throwing.
    try {
        PropertyListValue root = parsePropertyList(bytes);
        if (const PropertyListDictionary* dictionary = root.dictionary()) {
            return *dictionary;
        }
    } catch (const PropertyListError&) {
    }
    return std::nullopt;
}

// Judges the signature entry over the listing; fills the chain when it is trusted.
void judgeSignature(const QByteArray& entry, const QByteArray& listing, const PackageTrust& trust,
                    PackageAssessment& assessment) {
    // Starts as invalid so every return before the listing verifies reports invalid.
    assessment.signature = SignatureStatus::invalid;
    const std::optional<PropertyListDictionary> seal = sealDictionary(entry);
    const PropertyListValue* chainValue =
        seal ? dictionaryValue(*seal, QStringLiteral("certificates")) : nullptr;
    const QByteArray* signature = seal ? dataOf(*seal, "signature") : nullptr;
    // The entry needs 1 to 8 certificates and a data signature; a chain of 9, or none, is damaged.
    if (chainValue == nullptr || chainValue->array() == nullptr || signature == nullptr ||
        chainValue->array()->empty() || chainValue->array()->size() > maximumChainLength) {
        assessment.problem = QStringLiteral("the signature is damaged");
        return;
    }
    std::vector<X509Pointer> certificates;
    for (const PropertyListValue& value : *chainValue->array()) {
        X509Pointer certificate = value.data() ? certificateFromDER(*value.data()) : nullptr;
        if (!certificate) {
            assessment.problem = QStringLiteral("the signature is damaged");
            return;
        }
        certificates.push_back(std::move(certificate));
    }
    // The first certificate is the signer; its public key must verify the listing, otherwise some
    // content differs from what was signed.
    if (!verifies(X509_get0_pubkey(certificates.front().get()), listing, *signature)) {
        assessment.problem = QStringLiteral("the package was changed after it was signed");
        return;
    }

    // From here on the signature matches the content, so each later failure reports untrusted
    // rather than invalid.
    assessment.signature = SignatureStatus::untrusted;
    if (!commonNameOf(certificates.front().get())
             .startsWith(QString::fromLatin1(installerCertificatePrefix))) {
        assessment.problem = QStringLiteral("the signing certificate is no installer certificate");
        return;
    }
    X509StorePointer store(X509_STORE_new());
    const X509StackPointer untrusted(sk_X509_new_null());
    X509StoreContextPointer context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context) {
        throw std::bad_alloc();
    }
    // Only the loaded authorities are trust anchors; the certificates after the first in the entry
    // serve only as intermediates for building a path.
    for (const X509Pointer& authority : trust.authorities) {
        X509_STORE_add_cert(store.get(), authority.get());
    }
    for (std::size_t index = 1; index < certificates.size(); ++index) {
        sk_X509_push(untrusted.get(), certificates[index].get());
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), certificates.front().get(),
                            untrusted.get()) != 1) {
        // Setup failures here throw rather than becoming a judgement of the package.
        throw std::bad_alloc();
    }
    if (X509_verify_cert(context.get()) != 1) {
        assessment.problem = QStringLiteral("the signing certificate is not trusted (%1)")
                                 .arg(QString::fromUtf8(X509_verify_cert_error_string(
                                     X509_STORE_CTX_get_error(context.get()))));
        return;
    }
    // The chain OpenSSL built, from signer to anchor, is summarised into the assessment only on
    // success.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int index = 0; index < sk_X509_num(chain); ++index) {
        assessment.chain.push_back(summaryOf(sk_X509_value(chain, index)));
    }
    assessment.signature = SignatureStatus::trusted;
}

bool ticketHolds(const QByteArray& entry, const QByteArray& packageDigest,
                 const PackageTrust& trust) {
    // The ticket's digest must equal the expected one byte for byte, and at least one notary key
    // must verify the signature over it; with no notary keys no ticket holds.
    const std::optional<PropertyListDictionary> ticket = sealDictionary(entry);
    const QByteArray* digest = ticket ? dataOf(*ticket, "package-digest") : nullptr;
    const QByteArray* signature = ticket ? dataOf(*ticket, "signature") : nullptr;
    if (digest == nullptr || signature == nullptr || *digest != packageDigest) {
        return false;
    }
    return std::any_of(
        trust.notaryKeys.begin(), trust.notaryKeys.end(),
        [&](const KeyPointer& key) { return verifies(key.get(), packageDigest, *signature); });
}

} // namespace

std::vector<X509Pointer> readCertificates(const QString& path) {
    std::vector<X509Pointer> certificates;
    // A missing file gives an empty list; reading stops at the end or at the first block that is
    // not a certificate.
    const std::optional<QByteArray> bytes = readSmallFile(path);
    if (!bytes) {
        return certificates;
    }
    BIOPointer bio = memoryBIO(*bytes);
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    return certificates;
}

std::vector<KeyPointer> readPublicKeys(const QString& path) {
    std::vector<KeyPointer> keys;
    // A missing file gives an empty list; reading stops at the end or at the first block that is
    // not a public key.
    const std::optional<QByteArray> bytes = readSmallFile(path);
    if (!bytes) {
        return keys;
    }
    BIOPointer bio = memoryBIO(*bytes);
    while (EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) {
        keys.emplace_back(key);
    }
    return keys;
}

KeyPointer readPrivateKey(const QString& path) {
    // Unlike the public-key and certificate files, a missing or unreadable key file throws.
    const std::optional<QByteArray> bytes = readSmallFile(path);
    KeyPointer key;
    if (bytes) {
        BIOPointer bio = memoryBIO(*bytes);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!key) {
        throw PackageToolError(QStringLiteral("%1 holds no private key").arg(path));
    }
    return key;
}

QByteArray sealedListing(std::vector<SealedEntry> entries) {
    // Entries are taken by value and sorted by path, so the listing does not depend on archive
    // order; each line reads "file <hex digest> <path>" or, for a link hashed by its target, "link
    // <hex digest> <path>".
    std::sort(entries.begin(), entries.end(),
              [](const SealedEntry& a, const SealedEntry& b) { return a.path < b.path; });
    QByteArray listing;
    for (const SealedEntry& entry : entries) {
        listing += entry.kind == ArchiveEntryKind::symbolicLink ? "link " : "file ";
        listing += entry.digest.toHex() + ' ' + entry.path + '\n';
    }
    return listing;
}

QByteArray makeSignatureEntry(const QByteArray& listing,
                              const std::vector<X509Pointer>& certificates, EVP_PKEY* key) {
    // judgeSignature verifies with the first certificate's public key, so the first certificate
    // must belong to `key`.
    if (certificates.empty()) {
        throw PackageToolError(QStringLiteral("no signing certificate"));
    }
    PropertyListArray chain;
    for (const X509Pointer& certificate : certificates) {
        chain.emplace_back(derOf(certificate.get()));
    }
    return writePropertyList(PropertyListDictionary{
        {QStringLiteral("certificates"), std::move(chain)},
        {QStringLiteral("signature"), sign(key, listing)},
    });
}

QByteArray makeTicketEntry(const QByteArray& packageDigest, EVP_PKEY* notaryKey) {
    // The ticket signs the package digest itself; ticketHolds checks the same bytes against each
    // notary key.
    return writePropertyList(PropertyListDictionary{
        {QStringLiteral("package-digest"), packageDigest},
        {QStringLiteral("signature"), sign(notaryKey, packageDigest)},
    });
}

QString PackageTrust::folderForTool(const QString& toolDirectory) {
    // Two folders above the tool's folder: "/opt/x/bin" resolves to
    // "/opt/etc/varnel-software-manager".
    return QDir::cleanPath(toolDirectory + QStringLiteral("/../../etc/varnel-software-manager"));
}

PackageTrust PackageTrust::load(const QString& folder) {
    // Missing files leave the lists empty; then no signature can be trusted and no ticket holds.
    PackageTrust trust;
    trust.authorities = readCertificates(folder + QStringLiteral("/installer-authorities.pem"));
    trust.notaryKeys = readPublicKeys(folder + QStringLiteral("/notary-keys.pem"));
    return trust;
}

PackageAssessment assessPackage(const QString& path, const PackageTrust& trust) {
    ArchiveReader reader = ArchiveReader::openPackage(path);
    std::vector<SealedEntry> content;
    std::optional<QByteArray> signatureEntry;
    std::optional<QByteArray> ticketEntry;
    while (const std::optional<ArchiveEntry> entry = reader.next()) {
        // Folders do not enter the listing; links are sealed by the hash of their target.
        if (entry->kind == ArchiveEntryKind::directory) {
            continue;
        }
        if (entry->kind == ArchiveEntryKind::symbolicLink) {
            content.push_back({entry->path, entry->kind, SHA256::hash(entry->linkTarget)});
            continue;
        }
        // Seal entries are buffered, at most 1 MiB each, and kept out of the listing; every other
        // file is only hashed as it streams.
        const bool isSeal = entry->path == signatureEntryName || entry->path == ticketEntryName;
        SHA256 hash;
        QByteArray bytes;
        reader.readData([&](const char* data, std::size_t size) {
            if (!isSeal) {
                hash.update(QByteArrayView(data, qsizetype(size)));
            } else if (bytes.size() + qsizetype(size) > maximumSealSize) {
                throw PackageToolError(QStringLiteral("%1: seal too large").arg(path));
            } else {
                bytes.append(data, qsizetype(size));
            }
        });
        // A later entry with the same seal name replaces the earlier one.
        if (entry->path == signatureEntryName) {
            signatureEntry = bytes;
        } else if (entry->path == ticketEntryName) {
            ticketEntry = bytes;
        } else {
            content.push_back({entry->path, entry->kind, hash.finish()});
        }
    }

    PackageAssessment assessment;
    // Without a signature entry the ticket is not looked at and the default status is returned.
    if (!signatureEntry) {
        assessment.problem = QStringLiteral("the package is not signed");
        return assessment;
    }
    const QByteArray listing = sealedListing(content);
    judgeSignature(*signatureEntry, listing, trust, assessment);
    // The ticket is checked only after a trusted signature; its digest covers the listing plus the
    // signature entry itself, so one ticket binds both content and signature.
    if (assessment.signature == SignatureStatus::trusted && ticketEntry) {
        content.push_back(
            {signatureEntryName, ArchiveEntryKind::file, SHA256::hash(*signatureEntry)});
        assessment.notarized =
            ticketHolds(*ticketEntry, SHA256::hash(sealedListing(content)), trust);
    }
    return assessment;
}

} // namespace varnel::tools
