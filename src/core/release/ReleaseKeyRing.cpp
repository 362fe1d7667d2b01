/*
 * Builds the ring of release signing keys from the application's property list or from the process
 * environment. Both factories collect an identifier-to-key map and a set of revoked identifiers,
 * decoding each key from base64url text, and then hand both to the constructor, which checks every
 * identifier and key length. Every refusal is ReleaseManifestError::malformed; a table value that
 * is not text or not a 32-byte key fails the whole ring rather than being skipped.
 */
#include "release/ReleaseKeyRing.h"

#include "common/ASCII.h"
#include "common/Base64URL.h"
#include "common/JSONDocument.h"
#include "common/StrictJSON.h"
#include "release/ReleaseManifest.h"

#include <QStringTokenizer>

#include <nlohmann/json.hpp>

namespace varnel {

using namespace Qt::Literals::StringLiterals;

namespace {

[[noreturn]] void throwMalformed() {
    throw ReleaseManifestError(ReleaseManifestErrorCode::malformed);
}

QByteArray decodeKey(QStringView text) {
    auto key = Base64URL::decode(text);
    if (!key || key->size() != Ed25519PublicKey::keySize) {
        throwMalformed();
    }
    // Moves the decoded bytes out of the optional instead of copying them.
    return *std::move(key);
}

} // namespace

ReleaseKeyRing::ReleaseKeyRing(const std::map<QString, QByteArray>& keys,
                               std::set<QString> deniedKeyIds)
    : deniedKeyIds_(std::move(deniedKeyIds)) {
    // The constructor checks key lengths again because callers may pass raw maps directly, not
    // only through decodeKey.
    for (const auto& [keyId, key] : keys) {
        if (!isValidKeyId(keyId) || key.size() != Ed25519PublicKey::keySize) {
            throwMalformed();
        }
        keys_.emplace(keyId, Ed25519PublicKey(key));
    }
    // Revoked identifiers obey the same rule as trusted ones, so a revoked text such as "REL-X"
    // throws rather than being ignored.
    for (const QString& keyId : deniedKeyIds_) {
        if (!isValidKeyId(keyId)) {
            throwMalformed();
        }
    }
}

ReleaseKeyRing ReleaseKeyRing::fromBundleInfo(const BundleInfo& info) {
    const PropertyListValue* table = dictionaryValue(info, u"VarnelReleasePublicKeys"_s);
    if (table == nullptr || !table->dictionary()) {
        throwMalformed();
    }
    std::map<QString, QByteArray> keys;
    for (const auto& [keyId, value] : *table->dictionary()) {
        if (!value.string()) {
            throwMalformed();
        }
        keys.emplace(keyId, decodeKey(*value.string()));
    }

    // A denied list of any other shape revokes nothing.
    std::set<QString> denied;
    const PropertyListValue* deniedEntry = dictionaryValue(info, u"VarnelReleaseDeniedKeyIDs"_s);
    if (deniedEntry != nullptr && deniedEntry->array()) {
        const PropertyListArray& list = *deniedEntry->array();
        // One non-text entry voids the whole list. A list made only of text still reaches the
        // constructor's identifier check, so one badly formed identifier there throws.
        if (std::all_of(list.begin(), list.end(), [](const auto& v) { return v.string(); })) {
            for (const PropertyListValue& keyId : list) {
                denied.insert(*keyId.string());
            }
        }
    }
    return ReleaseKeyRing(keys, std::move(denied));
}

ReleaseKeyRing ReleaseKeyRing::fromRuntime(const QProcessEnvironment& /*environment*/,
                                           const BundleInfo& bundleInfo) {
    return fromBundleInfo(bundleInfo);
}

ReleaseKeyRing ReleaseKeyRing::fromEnvironment(const QProcessEnvironment& environment) {
    // When the variable is unset, "{}" yields a ring with no keys.
    const QByteArray tableText =
        environment.value(u"VARNEL_RELEASE_PUBLIC_KEYS_JSON"_s, u"{}"_s).toUtf8();
    nlohmann::json table;
    try {
        // A key table with a repeated identifier is ambiguous: the strict check refuses it.
        table = JSONDocument::readStrict(tableText);
    } catch (const StrictJSONError&) {
        throwMalformed();
    }
    if (!table.is_object()) {
        throwMalformed();
    }
    std::map<QString, QByteArray> keys;
    for (const auto& [keyId, value] : table.items()) {
        if (!value.is_string()) {
            throwMalformed();
        }
        keys.emplace(QString::fromStdString(keyId),
                     decodeKey(QString::fromStdString(value.get_ref<const std::string&>())));
    }

    std::set<QString> denied;
    const QString deniedText = environment.value(u"VARNEL_RELEASE_DENIED_KEY_IDS"_s);
    // Empty parts are skipped, so "rel-abc,,rel-def," gives two identifiers; surrounding spaces
    // are kept, so " rel-abc" fails the constructor's rule.
    for (QStringView keyId : QStringView(deniedText).tokenize(u',', Qt::SkipEmptyParts)) {
        denied.insert(keyId.toString());
    }
    return ReleaseKeyRing(keys, std::move(denied));
}

bool ReleaseKeyRing::isValidKeyId(QStringView keyId) {
    constexpr QStringView prefix = u"rel-";
    // The 7 to 52 bounds include the 4-character prefix: "rel-ab" (6) is refused and "rel-abc" (7)
    // is accepted. Only the characters after the prefix are scanned, since the prefix is already
    // known to match.
    if (keyId.size() < 7 || keyId.size() > 52 || !keyId.startsWith(prefix)) {
        return false;
    }
    for (QChar c : keyId.sliced(prefix.size())) {
        if (!(ascii::isLowercaseLetter(c) || ascii::isDigit(c) || c == u'-')) {
            return false;
        }
    }
    return true;
}

} // namespace varnel
