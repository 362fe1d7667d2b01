#include "signin/ManagerConfiguration.h"

#include <functional>
#include <optional>

namespace varnel {

namespace {

using Code = ManagerConfigurationErrorCode;

[[noreturn]] void fail(Code code) {
    throw ManagerConfigurationError(code);
}

std::optional<QString> textValue(const BundleInfo& bundleInfo, const QString& key) {
    const PropertyListValue* value = dictionaryValue(bundleInfo, key);
    if (value == nullptr || value->string() == nullptr) {
        return std::nullopt;
    }
    return *value->string();
}

std::optional<QString> environmentValue(const QProcessEnvironment& environment,
                                        const QString& name) {
    if (!environment.contains(name)) {
        return std::nullopt;
    }
    return environment.value(name);
}

// A text that parses as a URL, or the error of its setting.
RawURL requiredURL(const std::optional<QString>& text, Code error) {
    std::optional<RawURL> url = text ? RawURL::parse(*text) : std::nullopt;
    if (!url) {
        fail(error);
    }
    return std::move(*url);
}

QString requiredText(std::optional<QString> text, Code error) {
    if (!text) {
        fail(error);
    }
    return std::move(*text);
}

struct SettingNames {
    const char16_t* issuer;
    const char16_t* clientID;
    const char16_t* audience;
    const char16_t* backendBaseURL;
};

// Reads the four settings in field order, each missing or unparseable one failing with its own
// error, and only then validates all five.
ManagerConfiguration
readSettings(const std::function<std::optional<QString>(const QString&)>& value,
             const SettingNames& names, QString callbackScheme) {
    const auto read = [&](const char16_t* name) { return value(QString::fromUtf16(name)); };
    RawURL issuer = requiredURL(read(names.issuer), Code::invalidIssuer);
    QString clientID = requiredText(read(names.clientID), Code::invalidClientID);
    QString audience = requiredText(read(names.audience), Code::invalidAudience);
    RawURL backendBaseURL = requiredURL(read(names.backendBaseURL), Code::invalidBackendURL);
    return ManagerConfiguration(std::move(issuer), std::move(clientID), std::move(audience),
                                std::move(backendBaseURL), std::move(callbackScheme));
}

QUrl appendingPathComponent(RawURL url, QStringView component) {
    if (!url.path.endsWith(u'/')) {
        url.path += u'/';
    }
    url.path += component;
    return url.toQUrl();
}

} // namespace

ManagerConfiguration::ManagerConfiguration(RawURL issuer, QString clientID, QString audience,
                                           RawURL backendBaseURL, QString callbackScheme)
    : issuer_(std::move(issuer)), clientID_(std::move(clientID)), audience_(std::move(audience)),
      backendBaseURL_(std::move(backendBaseURL)), callbackScheme_(std::move(callbackScheme)) {
    if (!isHTTPSOrigin(issuer_)) {
        fail(Code::invalidIssuer);
    }
    if (!isOpaqueIdentifier(clientID_, maximumClientIDSize)) {
        fail(Code::invalidClientID);
    }
    if (!isOpaqueIdentifier(audience_, maximumAudienceSize)) {
        fail(Code::invalidAudience);
    }
    if (!isHTTPSOrigin(backendBaseURL_)) {
        fail(Code::invalidBackendURL);
    }
    if (!isCallbackScheme(callbackScheme_)) {
        fail(Code::invalidCallbackScheme);
    }
}

ManagerConfiguration ManagerConfiguration::fromRuntime(const QProcessEnvironment& environment,
                                                       const BundleInfo& bundleInfo) {
    // Only the property list configures the manager at start-up.
    Q_UNUSED(environment);
    const PropertyListValue* ready =
        dictionaryValue(bundleInfo, QStringLiteral("VarnelConfigurationReady"));
    if (ready == nullptr || ready->boolean() == nullptr || !*ready->boolean()) {
        fail(Code::configurationNotReady);
    }
    return fromBundleInfo(bundleInfo);
}

ManagerConfiguration ManagerConfiguration::fromBundleInfo(const BundleInfo& bundleInfo) {
    const auto value = [&](const QString& key) { return textValue(bundleInfo, key); };
    // Absent or not a text: the default; the scheme never fails the reading.
    QString scheme =
        value(QStringLiteral("VarnelCallbackScheme")).value_or(defaultCallbackScheme.toString());
    return readSettings(value,
                        {u"VarnelAuth0Issuer", u"VarnelAuth0ClientID", u"VarnelAuth0Audience",
                         u"VarnelBackendBaseURL"},
                        std::move(scheme));
}

ManagerConfiguration ManagerConfiguration::fromEnvironment(const QProcessEnvironment& environment) {
    const auto value = [&](const QString& name) { return environmentValue(environment, name); };
    return readSettings(value,
                        {u"VARNEL_AUTH0_ISSUER", u"VARNEL_AUTH0_CLIENT_ID",
                         u"VARNEL_AUTH0_AUDIENCE", u"VARNEL_BACKEND_BASE_URL"},
                        defaultCallbackScheme.toString());
}

QUrl ManagerConfiguration::authorizationEndpoint() const {
    return appendingPathComponent(issuer_, u"authorize");
}

QUrl ManagerConfiguration::tokenEndpoint() const {
    return appendingPathComponent(issuer_, u"oauth/token");
}

QString ManagerConfiguration::redirectURI() const {
    return callbackScheme_ + QStringLiteral("://auth/callback");
}

bool ManagerConfiguration::isHTTPSOrigin(const RawURL& url) {
    // The grammar lets a host hold escapes and sub-delimiters that no host name has; QUrl
    // refuses those, and the endpoints made from such a URL would be empty.
    return url.scheme == u"https" && url.host && !url.host->isEmpty() && !url.userInfo &&
           !url.query && !url.fragment && (url.path.isEmpty() || url.path == u"/") &&
           (!url.port || url.portNumber()) && url.toQUrl().isValid();
}

bool ManagerConfiguration::isOpaqueIdentifier(QStringView text, qsizetype maximum) {
    // Every accepted character is one UTF-8 byte, so the count of UTF-16 units is the byte
    // count of any text that passes the character rule.
    if (text.isEmpty() || text.size() > maximum) {
        return false;
    }
    for (QChar c : text) {
        if (c < u'\x21' || c > u'\x7E') {
            return false;
        }
    }
    return true;
}

bool ManagerConfiguration::isCallbackScheme(QStringView scheme) {
    // Every character a scheme may hold is one UTF-8 byte.
    return scheme.size() <= maximumCallbackSchemeSize && RawURL::isScheme(scheme);
}

} // namespace varnel
