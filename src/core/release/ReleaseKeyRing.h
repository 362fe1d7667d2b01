#pragma once

#include "common/Ed25519.h"
#include "common/PropertyList.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringView>

#include <map>
#include <set>

namespace varnel {

// The trusted release signing keys and the revoked key identifiers. Every identifier obeys the
// key-identifier rule and every key is a raw 32-byte Ed25519 public key; a ring that exists has
// passed these checks. An identifier both trusted and revoked counts as revoked. Built once per
// process; immutable, usable from any thread.
class ReleaseKeyRing {
public:
    // Throws ReleaseManifestError::malformed when an identifier breaks the key-identifier rule
    // or a key is not 32 bytes long.
    ReleaseKeyRing(const std::map<QString, QByteArray>& keys, std::set<QString> deniedKeyIds);

    // From the application's property list: "VarnelReleasePublicKeys" (identifier to unpadded
    // base64url key, required) and "VarnelReleaseDeniedKeyIDs" (a list of identifiers; absent
    // or of another type, no identifier is revoked). Throws ReleaseManifestError::malformed.
    static ReleaseKeyRing fromBundleInfo(const BundleInfo& info);

    // The factory of the composition root: the property list alone counts.
    static ReleaseKeyRing fromRuntime(const QProcessEnvironment& environment,
                                      const BundleInfo& bundleInfo);

    // From the process environment: "VARNEL_RELEASE_PUBLIC_KEYS_JSON" (a JSON object from
    // identifier to unpadded base64url key; "{}" when unset) and
    // "VARNEL_RELEASE_DENIED_KEY_IDS" (identifiers separated by ","). Throws
    // ReleaseManifestError::malformed. The program never calls it (its keys come from the
    // property list alone); only tests do.
    static ReleaseKeyRing fromEnvironment(const QProcessEnvironment& environment);

    // "rel-" followed by 3 to 48 lower-case ASCII letters, digits or "-".
    static bool isValidKeyId(QStringView keyId);

    const std::map<QString, Ed25519PublicKey>& keys() const { return keys_; }
    const std::set<QString>& deniedKeyIds() const { return deniedKeyIds_; }

    friend bool operator==(const ReleaseKeyRing&, const ReleaseKeyRing&) = default;

private:
    std::map<QString, Ed25519PublicKey> keys_;
    std::set<QString> deniedKeyIds_;
};

} // namespace varnel
