#pragma once

#include "common/Errors.h"
#include "release/ReleaseKeyRing.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace varnel {

enum class ReleaseManifestErrorCode {
    documentTooLarge,
    malformed,
    duplicateKey,
    unsupportedSchema,
    unknownKey,
    deniedKey,
    invalidSignature,
    wrongProduct,
    wrongChannel,
    incompatibleManager,
    incompatibleSystem,
};
using ReleaseManifestError = ComponentError<ReleaseManifestErrorCode>;

struct ReleaseNotarization {
    QString status;
    QString jobId;
    bool stapled = false;

    friend bool operator==(const ReleaseNotarization&, const ReleaseNotarization&) = default;
};

// One installer package of a release.
struct ProductArtifact {
    QString artifactId;
    QString kind;
    QUrl url;
    std::int64_t sizeBytes = 0;
    QString sha256;      // 64 lower-case hexadecimal characters
    QString installerId; // the package identifier expected inside the installer package
    ReleaseNotarization notarization;
    bool requiresUserAuthorization = false;

    const QString& id() const { return artifactId; }
    friend bool operator==(const ProductArtifact&, const ProductArtifact&) = default;
};

struct ReleasePlatform {
    QString os;
    QString minimumVersion; // major.minor
    QStringList architectures;

    friend bool operator==(const ReleasePlatform&, const ReleasePlatform&) = default;
};

// A release that passed every manifest check. It always has at least one artifact; the first
// is the one that is installed.
struct VerifiedRelease {
    QString productId;
    QString version;
    std::int64_t build = 0;
    QString channel;
    QString publishedAt; // as received
    std::optional<QUrl> releaseNotesURL;
    std::vector<ProductArtifact> artifacts;

    const ProductArtifact& primaryArtifact() const { return artifacts.front(); }
    friend bool operator==(const VerifiedRelease&, const VerifiedRelease&) = default;
};

// Decides whether the raw bytes of a release manifest describe a release this manager may
// install here. The checks run in one fixed order and a refusal names the first that failed:
// size, strict syntax, member sets, types, schema, product, channel, field rules, revoked and
// unknown key, Ed25519 signature over the compact key-sorted re-serialisation of the signed
// part, manager version, system version, architecture. An immutable value, usable from any
// thread.
class ReleaseManifestVerifier {
public:
    static constexpr qsizetype maximumDocumentSize = 1'048'576;
    static constexpr char schemaTag[] = "varnel-release-manifest/v1";

    explicit ReleaseManifestVerifier(ReleaseKeyRing keyRing) : keyRing_(std::move(keyRing)) {}

    // Throws ReleaseManifestError only.
    VerifiedRelease verify(QByteArrayView manifest, QStringView expectedProductId,
                           QStringView expectedChannel, QStringView managerVersion,
                           QStringView macOSVersion, QStringView architecture) const;

    friend bool operator==(const ReleaseManifestVerifier&,
                           const ReleaseManifestVerifier&) = default;

private:
    struct SignedDocument;

    static bool isSafeHTTPSURL(QStringView url);
    static bool hasExactSignedKeys(const nlohmann::json& signedPart);
    static bool hasExactNestedKeys(const nlohmann::json& signedPart);
    static bool validArtifact(const ProductArtifact& artifact, QStringView rawURL);
    static void validateFields(const SignedDocument& signedPart);
    static int compare(QStringView a, QStringView b, qsizetype count);
    static int compareMacOS(QStringView system, QStringView minimum);

    ReleaseKeyRing keyRing_;
};

} // namespace varnel
