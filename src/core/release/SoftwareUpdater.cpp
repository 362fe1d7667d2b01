/*
 * Fetches and checks the manager's update feed. fetchAndRead sends one size-capped GET with a
 * 30-second timeout and hands the body to readFeed. readFeed parses strictly, demands exact member
 * sets and string types, matches the schema tag and verifies the Ed25519 signature; only then does
 * it judge the version and download page. fromBundleInfo builds the settings from the property
 * list, or gives nothing. Every refusal is a SoftwareUpdateError thrown through fail.
 */
#include "release/SoftwareUpdater.h"

#include "common/Base64.h"
#include "common/Base64URL.h"
#include "common/JSONDocument.h"
#include "common/RawURL.h"
#include "common/StrictJSON.h"
#include "common/Version.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>

namespace varnel {

namespace {

using Json = nlohmann::json;
using Code = SoftwareUpdateErrorCode;

// Marked noreturn so that callers such as textMember need no return after calling it.
[[noreturn]] void fail(Code code) {
    throw SoftwareUpdateError(code);
}

const QString* textValue(const BundleInfo& bundleInfo, const char* key) {
    const PropertyListValue* value = dictionaryValue(bundleInfo, QString::fromLatin1(key));
    return value != nullptr ? value->string() : nullptr;
}

// An https URL with a host and no user part, checked on its raw text.
std::optional<QUrl> httpsURL(const QString& text) {
    const std::optional<RawURL> url = RawURL::parse(text);
    // Only the presence of a user part is tested, so any user part is refused, and the host must
    // exist and be non-empty.
    if (!url || url->scheme != u"https" || !url->host || url->host->isEmpty() || url->userInfo) {
        return std::nullopt;
    }
    QUrl result = url->toQUrl();
    // The conversion can still yield an invalid QUrl, which also counts as no URL.
    if (!result.isValid()) {
        return std::nullopt;
    }
    return result;
}

// Takes the keys by value and erases each member's name from the set. For example,
// {"schema","signed","extra"} has the expected size of three, but erasing "extra" removes nothing,
// so the check fails. Equal sizes plus every erase succeeding means the two sets match exactly.
bool hasExactKeys(const Json& object, std::set<std::string> keys) {
    if (!object.is_object() || object.size() != keys.size()) {
        return false;
    }
    for (const auto& [key, value] : object.items()) {
        if (keys.erase(key) != 1) {
            return false;
        }
    }
    return true;
}

QString textMember(const Json& object, const char* key) {
    // Callers check the key sets first, so the member exists and only its type can still be wrong.
    const Json& value = object.at(key);
    if (!value.is_string()) {
        fail(Code::invalidFeed);
    }
    return QString::fromStdString(value.get<std::string>());
}

// The arguments are taken by value, so the coroutine frame holds its own copies and the task does
// not depend on the SoftwareUpdater that started it.
QCoro::Task<SoftwareUpdateOffer> fetchAndRead(SoftwareUpdateSettings settings,
                                              std::shared_ptr<HTTPClient> http,
                                              QString currentVersion, std::stop_token stopToken) {
    HTTPRequest request(settings.feedURL, SoftwareUpdater::maximumFeedSize);
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
    request.timeout = std::chrono::seconds(30);
    HTTPResult result;
    // A body over maximumFeedSize surfaces as HTTPResponseTooLarge and becomes unavailable; other
    // client exceptions pass through unchanged.
    try {
        result = co_await http->data(std::move(request), stopToken);
    } catch (const HTTPResponseTooLarge&) {
        fail(Code::unavailable);
    }
    if (result.response.statusCode < 200 || result.response.statusCode > 299) {
        fail(Code::unavailable);
    }
    co_return SoftwareUpdater::readFeed(result.body, settings.publicKey, currentVersion);
}

} // namespace

std::optional<SoftwareUpdateSettings>
SoftwareUpdateSettings::fromBundleInfo(const BundleInfo& bundleInfo) {
    const PropertyListValue* ready =
        dictionaryValue(bundleInfo, QStringLiteral("VarnelConfigurationReady"));
    // A missing key, a non-Boolean value or false all give no settings.
    if (ready == nullptr || ready->boolean() == nullptr || !*ready->boolean()) {
        return std::nullopt;
    }
    const QString* feed = textValue(bundleInfo, feedURLKey);
    const std::optional<QUrl> feedURL = feed != nullptr ? httpsURL(*feed) : std::nullopt;
    if (!feedURL) {
        return std::nullopt;
    }
    const QString* key = textValue(bundleInfo, publicKeyKey);
    const std::optional<QByteArray> keyBytes = key != nullptr ? Base64::decode(*key) : std::nullopt;
    // Decoding can succeed with any length, so the exact key size is required as well.
    if (!keyBytes || keyBytes->size() != Ed25519PublicKey::keySize) {
        return std::nullopt;
    }
    return SoftwareUpdateSettings{*feedURL, Ed25519PublicKey(*keyBytes)};
}

SoftwareUpdater::SoftwareUpdater(SoftwareUpdateSettings settings, std::shared_ptr<HTTPClient> http,
                                 QString currentVersion)
    : settings_(std::move(settings)), http_(std::move(http)),
      currentVersion_(std::move(currentVersion)) {}

QCoro::Task<SoftwareUpdateOffer> SoftwareUpdater::check(std::stop_token stopToken) const {
    return fetchAndRead(settings_, http_, currentVersion_, std::move(stopToken));
}

SoftwareUpdateOffer SoftwareUpdater::readFeed(QByteArrayView body,
                                              const Ed25519PublicKey& publicKey,
                                              QStringView currentVersion) {
    Json document;
    try {
        document = JSONDocument::readStrict(body);
    } catch (const StrictJSONError&) {
        fail(Code::invalidFeed);
    }
    // Both key sets are checked before any member is read, so textMember below has only types left
    // to reject.
    if (!hasExactKeys(document, {"schema", "signed", "signature"}) ||
        !hasExactKeys(document.at("signed"), {"version", "download_page"})) {
        fail(Code::invalidFeed);
    }
    const Json& signedPart = document.at("signed");
    const QString schema = textMember(document, "schema");
    const QString signature = textMember(document, "signature");
    const QString version = textMember(signedPart, "version");
    const QString downloadPage = textMember(signedPart, "download_page");
    if (schema != QLatin1StringView(schemaTag)) {
        fail(Code::invalidFeed);
    }

    // The signed bytes are the signed part written again compactly with sorted keys, as for the
    // release manifest, so that member order, whitespace and escapes of the text do not matter.
    const std::optional<QByteArray> signatureBytes = Base64URL::decode(signature);
    // A signature that does not decode as base64url and one that fails verification both give
    // invalidSignature.
    if (!signatureBytes || !publicKey.isValidSignature(*signatureBytes, signedPart.dump())) {
        fail(Code::invalidSignature);
    }
    // The version and the page are judged only once the signature holds, so a tampered feed
    // reports invalidSignature rather than invalidFeed.
    const std::optional<QUrl> page = httpsURL(downloadPage);
    if (!Version::parse(version, 3) || !page) {
        fail(Code::invalidFeed);
    }
    // Equal versions give isNewer false; only a strictly higher three-part feed version gives
    // true.
    return {version, *page, Version::compare(version, currentVersion, 3) > 0};
}

} // namespace varnel
