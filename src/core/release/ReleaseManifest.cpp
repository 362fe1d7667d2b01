/*
 * Checks a signed release manifest and turns it into a VerifiedRelease. verify runs a fixed
 * sequence: a size limit, a strict JSON parse, exact member sets, typed reading into
 * SignedDocument, schema, product and channel, the field rules, the key ring lookup, the Ed25519
 * signature over the re-serialized signed part, and the compatibility checks. Any refusal throws
 * ReleaseManifestError with the code of the first failed step, through fail. Each URL keeps its
 * raw text beside the parsed QUrl, so that the https rule judges the text as written.
 */
#include "release/ReleaseManifest.h"

#include "common/ASCII.h"
#include "common/Base64URL.h"
#include "common/InternetDateTime.h"
#include "common/JSONDocument.h"
#include "common/JSONInteger.h"
#include "common/ProductIdentifier.h"
#include "common/RawURL.h"
#include "common/StrictJSON.h"
#include "common/UUIDText.h"
#include "common/Version.h"

#include <QStringTokenizer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

namespace varnel {

namespace {

using Json = nlohmann::json;
using Code = ReleaseManifestErrorCode;

[[noreturn]] void fail(Code code) {
    throw ReleaseManifestError(code);
}

// maximumURLBytes counts UTF-8 bytes of the raw URL text. maximumArtifactSize is 10 × 1024³ =
// 10,737,418,240 bytes.
constexpr qsizetype maximumURLBytes = 2048;
constexpr std::int64_t maximumArtifactSize = 10LL * 1024 * 1024 * 1024;

// Every signed part must hold exactly these nine members; release_notes_url is the only extra
// allowed (see hasExactSignedKeys).
constexpr const char* signedKeys[] = {
    "key_id",
    "product_id",
    "version",
    "build",
    "channel",
    "published_at",
    "minimum_manager_version",
    "platform",
    "artifacts",
};
constexpr const char* releaseNotesKey = "release_notes_url";

// True when `value` is an object whose member names are exactly `keys`.
bool hasExactly(const Json& value, std::initializer_list<const char*> keys) {
    // The size check and the presence check together mean the names are exactly `keys`. Member
    // names are unique after the strict parse, so {"os", "minimum_version", "architectures", "x"}
    // fails on size 4 against 3.
    return value.is_object() && value.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(),
                       [&](const char* key) { return value.contains(key); });
}

// Typed reading: member sets are already exact, so a missing member cannot occur here, but the
// lookups stay checked rather than trusting that.
const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        fail(Code::malformed);
    }
    return *found;
}

QString toQString(const Json& value) {
    if (!value.is_string()) {
        fail(Code::malformed);
    }
    // Converting with an explicit length keeps any escaped NUL characters inside the text instead
    // of cutting it short.
    const auto& text = value.get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString readString(const Json& object, const char* key) {
    return toQString(member(object, key));
}

// Only an integer token that fits a signed 64-bit integer, never a narrowed number.
std::int64_t readInteger(const Json& object, const char* key) {
    const auto number = JSONInteger::signed64(member(object, key));
    if (!number) {
        fail(Code::malformed);
    }
    return *number;
}

bool readBoolean(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_boolean()) {
        fail(Code::malformed);
    }
    return value.get<bool>();
}

// A URL value: text that splits as a URI reference and that QUrl takes in strict mode. The
// raw text stays beside it, because the safety rule looks at the text as written.
struct URLText {
    QString raw;
    QUrl url;
};

URLText readURL(const Json& value) {
    // Only syntax is checked here. The https rule on the raw text is applied later, in
    // validateFields and validArtifact.
    URLText result{toQString(value), {}};
    const auto split = RawURL::parse(result.raw);
    if (!split) {
        fail(Code::malformed);
    }
    result.url = split->toQUrl();
    if (!result.url.isValid()) {
        fail(Code::malformed);
    }
    return result;
}

bool isLowercaseLetterOrDigit(QChar c) {
    return ascii::isLowercaseLetter(c) || ascii::isDigit(c);
}

// Allows 3 to 101 characters: the first must be a lowercase letter or digit, and the rest may also
// be "." or "-". So "1.x" is accepted and "-ab" is refused.
bool isValidArtifactId(QStringView id) {
    return id.size() >= 3 && id.size() <= 101 && isLowercaseLetterOrDigit(id.front()) &&
           std::all_of(id.begin(), id.end(), [](QChar c) {
               return isLowercaseLetterOrDigit(c) || c == u'.' || c == u'-';
           });
}

// Uppercase hexadecimal is refused, so the digest can be compared as plain text with the
// downloader's lowercase sha256 result.
bool isLowercaseSHA256(QStringView text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return ascii::isDigit(c) || (c >= u'a' && c <= u'f');
           });
}

} // namespace

// The signed part as read by type, before its field rules. URLs keep their raw text for the
// safety rule.
struct ReleaseManifestVerifier::SignedDocument {
    struct Artifact {
        ProductArtifact artifact;
        QString rawURL;
    };

    QString keyId;
    QString productId;
    QString version;
    // The zero default never survives: validateFields requires build > 0.
    std::int64_t build = 0;
    QString channel;
    QString publishedAt;
    QString minimumManagerVersion;
    std::optional<URLText> releaseNotesURL;
    ReleasePlatform platform;
    std::vector<Artifact> artifacts;

    static SignedDocument read(const Json& signedPart);
};

ReleaseManifestVerifier::SignedDocument
ReleaseManifestVerifier::SignedDocument::read(const Json& signedPart) {
    SignedDocument document;
    document.keyId = readString(signedPart, "key_id");
    document.productId = readString(signedPart, "product_id");
    document.version = readString(signedPart, "version");
    document.build = readInteger(signedPart, "build");
    document.channel = readString(signedPart, "channel");
    document.publishedAt = readString(signedPart, "published_at");
    document.minimumManagerVersion = readString(signedPart, "minimum_manager_version");
    // An absent member and a JSON null both mean no release notes. The key-set check has already
    // counted a null member as the allowed tenth member.
    if (const auto notes = signedPart.find(releaseNotesKey);
        notes != signedPart.end() && !notes->is_null()) {
        document.releaseNotesURL = readURL(*notes);
    }

    const Json& platform = member(signedPart, "platform");
    document.platform.os = readString(platform, "os");
    document.platform.minimumVersion = readString(platform, "minimum_version");
    const Json& architectures = member(platform, "architectures");
    if (!architectures.is_array()) {
        fail(Code::malformed);
    }
    // Each entry must be text. Duplicates and allowed names are checked in validateFields.
    for (const Json& architecture : architectures) {
        document.platform.architectures.append(toQString(architecture));
    }

    const Json& artifacts = member(signedPart, "artifacts");
    if (!artifacts.is_array()) {
        fail(Code::malformed);
    }
    document.artifacts.reserve(artifacts.size());
    // hasExactNestedKeys has already ensured each entry is an object with exactly these members,
    // so these lookups only fail on a wrong type.
    for (const Json& entry : artifacts) {
        URLText url = readURL(member(entry, "url"));
        const Json& notarization = member(entry, "notarization");
        // The parsed QUrl moves into the artifact and the raw text moves into rawURL, so both
        // survive for validArtifact.
        document.artifacts.push_back(
            {ProductArtifact{
                 .artifactId = readString(entry, "artifact_id"),
                 .kind = readString(entry, "kind"),
                 .url = std::move(url.url),
                 .sizeBytes = readInteger(entry, "size_bytes"),
                 .sha256 = readString(entry, "sha256"),
                 .installerId = readString(entry, "installer_id"),
                 .notarization = {.status = readString(notarization, "status"),
                                  .jobId = readString(notarization, "job_id"),
                                  .stapled = readBoolean(notarization, "stapled")},
                 .requiresUserAuthorization = readBoolean(entry, "requires_user_authorization"),
             },
             std::move(url.raw)});
    }
    return document;
}

bool ReleaseManifestVerifier::isSafeHTTPSURL(QStringView url) {
    // UTF-16 units never outnumber UTF-8 bytes, so the cheap test settles most texts.
    if (url.size() > maximumURLBytes || url.toUtf8().size() > maximumURLBytes) {
        return false;
    }
    const auto split = RawURL::parse(url);
    return split && split->scheme == u"https" && split->host && !split->host->isEmpty() &&
           !split->userInfo && !split->fragment;
}

bool ReleaseManifestVerifier::hasExactSignedKeys(const Json& signedPart) {
    const bool hasRequired = std::all_of(std::begin(signedKeys), std::end(signedKeys),
                                         [&](const char* key) { return signedPart.contains(key); });
    const std::size_t required = std::size(signedKeys);
    // For example, 10 members where the tenth is not release_notes_url are refused, and so are 9
    // members missing "build".
    return hasRequired && (signedPart.size() == required || (signedPart.size() == required + 1 &&
                                                             signedPart.contains(releaseNotesKey)));
}

bool ReleaseManifestVerifier::hasExactNestedKeys(const Json& signedPart) {
    const auto platform = signedPart.find("platform");
    if (platform == signedPart.end() ||
        !hasExactly(*platform, {"os", "minimum_version", "architectures"})) {
        return false;
    }
    const auto artifacts = signedPart.find("artifacts");
    // An empty artifacts array is refused already here, as malformed.
    if (artifacts == signedPart.end() || !artifacts->is_array() || artifacts->empty()) {
        return false;
    }
    return std::all_of(artifacts->begin(), artifacts->end(), [](const Json& artifact) {
        // Because && stops early, at("notarization") only runs once the artifact's member set is
        // known to contain it.
        return hasExactly(artifact,
                          {"artifact_id", "kind", "url", "size_bytes", "sha256", "installer_id",
                           "notarization", "requires_user_authorization"}) &&
               hasExactly(artifact.at("notarization"), {"status", "job_id", "stapled"});
    });
}

bool ReleaseManifestVerifier::validArtifact(const ProductArtifact& artifact, QStringView rawURL) {
    // All of these rules must hold: kind "pkg", size from 1 byte to the 10 GiB limit, notarization
    // "accepted" with a UUID job id and stapled, and requiresUserAuthorization true.
    return isValidArtifactId(artifact.artifactId) && artifact.kind == u"pkg" &&
           isSafeHTTPSURL(rawURL) && artifact.sizeBytes >= 1 &&
           artifact.sizeBytes <= maximumArtifactSize && isLowercaseSHA256(artifact.sha256) &&
           ProductIdentifier::isValid(artifact.installerId) &&
           artifact.notarization.status == u"accepted" &&
           UUIDText::isValid(artifact.notarization.jobId) && artifact.notarization.stapled &&
           artifact.requiresUserAuthorization;
}

void ReleaseManifestVerifier::validateFields(const SignedDocument& signedPart) {
    // Every broken rule is the same error; the order only decides how much work a refusal costs.
    const auto require = [](bool rule) {
        if (!rule) {
            fail(Code::malformed);
        }
    };
    require(ReleaseKeyRing::isValidKeyId(signedPart.keyId));
    require(ProductIdentifier::isValid(signedPart.productId));
    // The count argument is 3 for the manager and release versions and 2 for the platform minimum;
    // compare and compareMacOS use the same counts later.
    require(Version::parse(signedPart.version, 3).has_value());
    require(signedPart.build > 0);
    require(signedPart.channel == u"stable" || signedPart.channel == u"beta");
    require(InternetDateTime::parse(signedPart.publishedAt).has_value());
    require(Version::parse(signedPart.minimumManagerVersion, 3).has_value());
    require(signedPart.platform.os == u"macos");
    require(Version::parse(signedPart.platform.minimumVersion, 2).has_value());

    const QStringList& architectures = signedPart.platform.architectures;
    require(!architectures.isEmpty());
    // A duplicate shrinks the set: ["arm64", "arm64"] gives set size 1 against list size 2, and is
    // refused.
    require(std::set<QStringView>(architectures.begin(), architectures.end()).size() ==
            static_cast<std::size_t>(architectures.size()));
    require(std::all_of(architectures.begin(), architectures.end(),
                        [](const QString& name) { return name == u"arm64" || name == u"x86_64"; }));

    // The set holds views into signedPart's strings, which outlive it. Duplicate artifact ids are
    // found the same way as duplicate architectures.
    std::set<QStringView> artifactIds;
    for (const auto& entry : signedPart.artifacts) {
        artifactIds.insert(entry.artifact.artifactId);
    }
    require(!signedPart.artifacts.empty() && artifactIds.size() == signedPart.artifacts.size());
    for (const auto& entry : signedPart.artifacts) {
        require(validArtifact(entry.artifact, entry.rawURL));
    }
    require(!signedPart.releaseNotesURL || isSafeHTTPSURL(signedPart.releaseNotesURL->raw));
}

int ReleaseManifestVerifier::compare(QStringView a, QStringView b, qsizetype count) {
    // An unreadable version counts as older (-1). So an unparsable manager or macOS version fails
    // with incompatibleManager or incompatibleSystem rather than passing.
    return Version::compare(a, b, count).value_or(-1);
}

int ReleaseManifestVerifier::compareMacOS(QStringView system, QStringView minimum) {
    // "13.4.1 (22F82)" reads as 13.4: the first word, then its first two numbers.
    QStringView version = system;
    for (QStringView word : system.tokenize(u' ', Qt::SkipEmptyParts)) {
        version = word;
        break;
    }
    QString majorMinor;
    int taken = 0;
    // At most two dot-separated numbers are joined back: "15.0.1" gives "15.0", and "14" stays
    // "14".
    for (QStringView number : version.tokenize(u'.', Qt::SkipEmptyParts)) {
        if (taken == 2) {
            break;
        }
        if (taken++ > 0) {
            majorMinor += u'.';
        }
        majorMinor += number;
    }
    return compare(majorMinor, minimum, 2);
}

VerifiedRelease
ReleaseManifestVerifier::verify(QByteArrayView manifest, QStringView expectedProductId,
                                QStringView expectedChannel, QStringView managerVersion,
                                QStringView macOSVersion, QStringView architecture) const {
    // 1. Size, before anything is parsed.
    if (manifest.size() > maximumDocumentSize) {
        fail(Code::documentTooLarge);
    }

    // 2. Strict syntax.
    Json document;
    try {
        document = JSONDocument::readStrict(manifest);
    } catch (const StrictJSONError& error) {
        // Only a repeated member name gets its own code; every other syntax failure is malformed.
        fail(error.code() == StrictJSONErrorCode::duplicateKey ? Code::duplicateKey
                                                               : Code::malformed);
    }

    // 3. Member sets.
    if (!hasExactly(document, {"schema", "signed", "signature"})) {
        fail(Code::malformed);
    }
    const Json& signedPart = document.at("signed");
    if (!signedPart.is_object() || !hasExactSignedKeys(signedPart) ||
        !hasExactNestedKeys(signedPart)) {
        fail(Code::malformed);
    }

    // 4. Types.
    const QString schema = readString(document, "schema");
    const QString signature = readString(document, "signature");
    SignedDocument release = SignedDocument::read(signedPart);

    // 5.-7. Schema, product and channel, before the field rules.
    if (schema != QLatin1StringView(schemaTag)) {
        fail(Code::unsupportedSchema);
    }
    if (release.productId != expectedProductId) {
        fail(Code::wrongProduct);
    }
    if (release.channel != expectedChannel) {
        fail(Code::wrongChannel);
    }

    // 8. Field rules.
    validateFields(release);

    // 9.-10. Revoked, then unknown key.
    if (keyRing_.deniedKeyIds().contains(release.keyId)) {
        fail(Code::deniedKey);
    }
    const auto key = keyRing_.keys().find(release.keyId);
    if (key == keyRing_.keys().end()) {
        fail(Code::unknownKey);
    }

    // 11. Signature bytes.
    const auto signatureBytes = Base64URL::decode(signature);
    // The signature text must decode and have the exact Ed25519 length before any signature work.
    if (!signatureBytes || signatureBytes->size() != Ed25519PublicKey::signatureSize) {
        fail(Code::invalidSignature);
    }

    // 12. Signed bytes: the parsed signed part written again, compactly with sorted keys, so
    // that neither member order, whitespace nor escapes of the received text matter.
    std::string signedBytes;
    try {
        // dump() with defaults writes compactly, and nlohmann's object type keeps member names
        // sorted. It throws on a string that is not valid UTF-8, and that case is reported as
        // invalidSignature.
        signedBytes = signedPart.dump();
    } catch (const Json::exception&) {
        fail(Code::invalidSignature);
    }

    // 13. Signature.
    if (!key->second.isValidSignature(*signatureBytes, signedBytes)) {
        fail(Code::invalidSignature);
    }

    // 14.-16. Compatibility with this manager, system and architecture.
    if (compare(managerVersion, release.minimumManagerVersion, 3) < 0) {
        fail(Code::incompatibleManager);
    }
    if (compareMacOS(macOSVersion, release.platform.minimumVersion) < 0) {
        fail(Code::incompatibleSystem);
    }
    // The architecture must equal a listed entry exactly, for example "arm64".
    if (!release.platform.architectures.contains(architecture)) {
        fail(Code::incompatibleSystem);
    }

    // 17. The release.
    VerifiedRelease result{
        .productId = std::move(release.productId),
        .version = std::move(release.version),
        .build = release.build,
        .channel = std::move(release.channel),
        .publishedAt = std::move(release.publishedAt),
        .releaseNotesURL = std::nullopt,
        .artifacts = {},
    };
    if (release.releaseNotesURL) {
        // Only the parsed URL reaches the result; the raw text is dropped.
        result.releaseNotesURL = std::move(release.releaseNotesURL->url);
    }
    result.artifacts.reserve(release.artifacts.size());
    // Artifacts keep the order in which the manifest lists them.
    for (auto& entry : release.artifacts) {
        result.artifacts.push_back(std::move(entry.artifact));
    }
    return result;
}

} // namespace varnel
