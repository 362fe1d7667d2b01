#pragma once

#include "common/Ed25519.h"
#include "common/Errors.h"
#include "common/PropertyList.h"
#include "http/HTTPClient.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>

// The manager's own small updater: it reads a signed feed that names the newest manager release
// and tells whether it is newer than the running one. It replaces no file; on this platform the
// package manager owns the program's files.
namespace varnel {

// Where the updater looks and which key it trusts, from the application's property list.
struct SoftwareUpdateSettings {
    static constexpr char feedURLKey[] = "VarnelUpdateFeedURL";
    static constexpr char publicKeyKey[] = "VarnelUpdatePublicKey";

    QUrl feedURL;
    Ed25519PublicKey publicKey;

    // Checks, in this order, and gives nothing at the first that fails: "VarnelConfigurationReady"
    // is the Boolean true; the feed address is a text, a URL, with the scheme exactly "https", a
    // host and no user part; the public key is a text in strict standard base64 of exactly 32
    // bytes.
    static std::optional<SoftwareUpdateSettings> fromBundleInfo(const BundleInfo& bundleInfo);
};

// What the feed says: the newest release and where to get it.
struct SoftwareUpdateOffer {
    QString version;
    QUrl downloadPage;
    // The feed's version is above the running manager's; false when either is no valid version.
    bool isNewer = false;

    friend bool operator==(const SoftwareUpdateOffer&, const SoftwareUpdateOffer&) = default;
};

enum class SoftwareUpdateErrorCode {
    unavailable,      // the feed answered with a status outside 200-299, or above its cap
    invalidFeed,      // not the feed document: JSON, keys, types, schema or field rules
    invalidSignature, // the signature does not verify under the configured key
};
using SoftwareUpdateError = ComponentError<SoftwareUpdateErrorCode>;

// The feed document, "varnel-manager-update-feed/v1" (see docs/software-update.md).
class SoftwareUpdater {
public:
    static constexpr char schemaTag[] = "varnel-manager-update-feed/v1";
    static constexpr qint64 maximumFeedSize = 64 * 1024;

    SoftwareUpdater(SoftwareUpdateSettings settings, std::shared_ptr<HTTPClient> http,
                    QString currentVersion);

    // Fetches and checks the feed. Throws SoftwareUpdateError; transport failures pass through
    // as UrlError.
    QCoro::Task<SoftwareUpdateOffer> check(std::stop_token stopToken = {}) const;

    // Checks a feed body against the key and compares its version with the running one.
    // Throws SoftwareUpdateError::invalidFeed or invalidSignature.
    static SoftwareUpdateOffer readFeed(QByteArrayView body, const Ed25519PublicKey& publicKey,
                                        QStringView currentVersion);

private:
    SoftwareUpdateSettings settings_;
    std::shared_ptr<HTTPClient> http_;
    QString currentVersion_;
};

} // namespace varnel
