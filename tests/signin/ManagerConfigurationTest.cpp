#include "signin/ManagerConfiguration.h"

#include "common/ApplicationBundle.h"

#include "ErrorOf.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using varnel::BundleInfo;
using varnel::ManagerConfiguration;
using varnel::ManagerConfigurationError;
using varnel::PropertyListValue;
using varnel::RawURL;
using Code = varnel::ManagerConfigurationErrorCode;

using varnel::test::errorCodeOf;

namespace {

QString text(const char16_t* value) {
    return QString::fromUtf16(value);
}

BundleInfo validBundle() {
    return {
        {text(u"VarnelConfigurationReady"), true},
        {text(u"VarnelAuth0Issuer"), text(u"https://tenant.example.com")},
        {text(u"VarnelAuth0ClientID"), text(u"client-123")},
        {text(u"VarnelAuth0Audience"), text(u"https://api.example.com/")},
        {text(u"VarnelBackendBaseURL"), text(u"https://backend.example.com")},
    };
}

// One change to the valid property list: a key set to a value, or removed.
struct Change {
    const char16_t* key;
    std::optional<PropertyListValue> value;
};

BundleInfo changed(const std::vector<Change>& changes) {
    BundleInfo info = validBundle();
    for (const Change& change : changes) {
        if (change.value) {
            info.insert_or_assign(text(change.key), *change.value);
        } else {
            info.erase(text(change.key));
        }
    }
    return info;
}

const PropertyListValue httpURL = text(u"http://tenant.example.com");
const PropertyListValue unparseableURL = text(u"https://exa mple.com");
const PropertyListValue badIdentifier = text(u"has space");
const PropertyListValue badScheme = text(u"1scheme");
const std::nullopt_t removed = std::nullopt;

struct OrderCase {
    const char* name;
    std::vector<Change> changes;
    std::optional<Code> expected;
};

// Every key is read before any is validated; validation then follows the field order.
TEST(ManagerConfiguration, ReadsAllKeysBeforeValidatingThemInOrder) {
    const OrderCase cases[] = {
        {"valid", {}, std::nullopt},
        {"plain HTTP issuer and missing client identifier",
         {{u"VarnelAuth0Issuer", httpURL}, {u"VarnelAuth0ClientID", removed}},
         Code::invalidClientID},
        {"unparseable issuer and missing client identifier",
         {{u"VarnelAuth0Issuer", unparseableURL}, {u"VarnelAuth0ClientID", removed}},
         Code::invalidIssuer},
        {"issuer that is no text and nothing else",
         {{u"VarnelAuth0Issuer", std::int64_t{1}},
          {u"VarnelAuth0ClientID", removed},
          {u"VarnelAuth0Audience", removed},
          {u"VarnelBackendBaseURL", removed}},
         Code::invalidIssuer},
        {"malformed client identifier and missing audience",
         {{u"VarnelAuth0ClientID", badIdentifier}, {u"VarnelAuth0Audience", removed}},
         Code::invalidAudience},
        {"client identifier that is no text",
         {{u"VarnelAuth0ClientID", true}},
         Code::invalidClientID},
        {"audience that is no text",
         {{u"VarnelAuth0Audience", QByteArray("aud")}},
         Code::invalidAudience},
        {"malformed audience and missing backend URL",
         {{u"VarnelAuth0Audience", badIdentifier}, {u"VarnelBackendBaseURL", removed}},
         Code::invalidBackendURL},
        {"unparseable backend URL and malformed scheme",
         {{u"VarnelBackendBaseURL", unparseableURL}, {u"VarnelCallbackScheme", badScheme}},
         Code::invalidBackendURL},
        {"plain HTTP issuer and malformed client identifier",
         {{u"VarnelAuth0Issuer", httpURL}, {u"VarnelAuth0ClientID", badIdentifier}},
         Code::invalidIssuer},
        {"malformed client identifier and audience",
         {{u"VarnelAuth0ClientID", badIdentifier}, {u"VarnelAuth0Audience", badIdentifier}},
         Code::invalidClientID},
        {"malformed audience and plain HTTP backend",
         {{u"VarnelAuth0Audience", badIdentifier}, {u"VarnelBackendBaseURL", httpURL}},
         Code::invalidAudience},
        {"plain HTTP backend and malformed scheme",
         {{u"VarnelBackendBaseURL", httpURL}, {u"VarnelCallbackScheme", badScheme}},
         Code::invalidBackendURL},
        {"malformed scheme", {{u"VarnelCallbackScheme", badScheme}}, Code::invalidCallbackScheme},
        {"scheme that is a number gives the default",
         {{u"VarnelCallbackScheme", std::int64_t{7}}},
         std::nullopt},
        {"readiness flag is not looked at here",
         {{u"VarnelConfigurationReady", removed}},
         std::nullopt},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleInfo info = changed(c.changes);
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromBundleInfo(info); }),
                  c.expected);
    }
}

TEST(ManagerConfiguration, RuntimeNeedsTheReadinessFlagToBeTheBooleanTrue) {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("VARNEL_AUTH0_ISSUER"), QStringLiteral("https://e.example"));
    environment.insert(QStringLiteral("VARNEL_AUTH0_CLIENT_ID"), QStringLiteral("client"));
    environment.insert(QStringLiteral("VARNEL_AUTH0_AUDIENCE"), QStringLiteral("audience"));
    environment.insert(QStringLiteral("VARNEL_BACKEND_BASE_URL"),
                       QStringLiteral("https://b.example"));
    const OrderCase cases[] = {
        {"absent", {{u"VarnelConfigurationReady", removed}}, Code::configurationNotReady},
        {"false", {{u"VarnelConfigurationReady", false}}, Code::configurationNotReady},
        {"the text YES",
         {{u"VarnelConfigurationReady", text(u"YES")}},
         Code::configurationNotReady},
        {"the text true",
         {{u"VarnelConfigurationReady", text(u"true")}},
         Code::configurationNotReady},
        {"the integer 1",
         {{u"VarnelConfigurationReady", std::int64_t{1}}},
         Code::configurationNotReady},
        {"false with every other key missing",
         {{u"VarnelConfigurationReady", false},
          {u"VarnelAuth0Issuer", removed},
          {u"VarnelAuth0ClientID", removed}},
         Code::configurationNotReady},
        {"true", {}, std::nullopt},
        {"true with a plain HTTP issuer", {{u"VarnelAuth0Issuer", httpURL}}, Code::invalidIssuer},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleInfo info = changed(c.changes);
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromRuntime(environment, info); }),
                  c.expected);
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromRuntime({}, info); }),
                  c.expected);
    }
    EXPECT_EQ(ManagerConfiguration::fromRuntime(environment, validBundle()),
              ManagerConfiguration::fromBundleInfo(validBundle()));
}

TEST(ManagerConfiguration, IssuerAndBackendMustBeHTTPSOrigins) {
    struct OriginCase {
        const char16_t* url;
        bool origin;
    };
    const OriginCase cases[] = {
        {u"https://tenant.example.com", true},
        {u"https://tenant.example.com/", true},
        {u"https://tenant.example.com:8443", true},
        {u"https://tenant.example.com:8443/", true},
        {u"https://127.0.0.1:443", true},
        {u"https://[::1]:8443", true},
        {u"https://Tenant.Example.COM", true},
        {u"HTTPS://tenant.example.com", false},
        {u"Https://tenant.example.com", false},
        {u"http://tenant.example.com", false},
        {u"https://tenant.example.com/tenant", false},
        {u"https://tenant.example.com//", false},
        {u"https://tenant.example.com/?", false},
        {u"https://tenant.example.com?a=1", false},
        {u"https://tenant.example.com#", false},
        {u"https://tenant.example.com#top", false},
        {u"https://user@tenant.example.com", false},
        {u"https://user:secret@tenant.example.com", false},
        {u"https://@tenant.example.com", false},
        {u"https://:secret@tenant.example.com", false},
        {u"https://", false},
        {u"https:///", false},
        {u"https://:443", false},
        {u"https:tenant.example.com", false},
        {u"//tenant.example.com", false},
        {u"tenant.example.com", false},
        {u"https://tenant.example.com:", false},
        {u"https://tenant.example.com:0", false},
        {u"https://tenant.example.com:65536", false},
        {u"https://exa mple.com", false},
        {u"https://bücher.example", false},
        {u"", false},
        // Hosts the grammar allows but no request can be made to: the URL would be unusable.
        {u"https://ex%61mple.com", false},
        {u"https://tenant!example.com", false},
        {u"https://tenant$example.com/", false},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(text(c.url).toStdString());
        const std::optional<RawURL> url = RawURL::parse(text(c.url));
        EXPECT_EQ(url && ManagerConfiguration::isHTTPSOrigin(*url), c.origin);

        const std::optional<Code> issuerError =
            c.origin ? std::nullopt : std::optional(Code::invalidIssuer);
        const std::optional<Code> backendError =
            c.origin ? std::nullopt : std::optional(Code::invalidBackendURL);
        const BundleInfo withIssuer = changed({{u"VarnelAuth0Issuer", text(c.url)}});
        const BundleInfo withBackend = changed({{u"VarnelBackendBaseURL", text(c.url)}});
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromBundleInfo(withIssuer); }),
                  issuerError);
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromBundleInfo(withBackend); }),
                  backendError);
    }
}

TEST(ManagerConfiguration, IdentifiersAndSchemeKeepTheirLimitsOnBothSides) {
    struct LimitCase {
        const char* name;
        const char16_t* key;
        QString value;
        std::optional<Code> expected;
    };
    const QString a = QStringLiteral("a");
    const LimitCase cases[] = {
        {"client identifier of 256 bytes", u"VarnelAuth0ClientID", a.repeated(256), std::nullopt},
        {"client identifier of 257 bytes", u"VarnelAuth0ClientID", a.repeated(257),
         Code::invalidClientID},
        {"empty client identifier", u"VarnelAuth0ClientID", QString(), Code::invalidClientID},
        {"client identifier with a space", u"VarnelAuth0ClientID", text(u"a b"),
         Code::invalidClientID},
        {"client identifier with a non-ASCII letter", u"VarnelAuth0ClientID", text(u"clienté"),
         Code::invalidClientID},
        {"client identifier with DEL", u"VarnelAuth0ClientID", text(u"a\u007f"),
         Code::invalidClientID},
        {"client identifier with a tab", u"VarnelAuth0ClientID", text(u"a\tb"),
         Code::invalidClientID},
        {"client identifier of the printable extremes", u"VarnelAuth0ClientID", text(u"!~+&=#"),
         std::nullopt},
        {"audience of 1024 bytes", u"VarnelAuth0Audience", a.repeated(1024), std::nullopt},
        {"audience of 1025 bytes", u"VarnelAuth0Audience", a.repeated(1025), Code::invalidAudience},
        {"empty audience", u"VarnelAuth0Audience", QString(), Code::invalidAudience},
        {"audience with a space", u"VarnelAuth0Audience", text(u"my api"), Code::invalidAudience},
        {"audience with a non-ASCII letter", u"VarnelAuth0Audience", text(u"api-ü"),
         Code::invalidAudience},
        {"scheme of 128 bytes", u"VarnelCallbackScheme", a.repeated(128), std::nullopt},
        {"scheme of 129 bytes", u"VarnelCallbackScheme", a.repeated(129),
         Code::invalidCallbackScheme},
        {"empty scheme", u"VarnelCallbackScheme", QString(), Code::invalidCallbackScheme},
        {"scheme starting with a digit", u"VarnelCallbackScheme", text(u"1app"),
         Code::invalidCallbackScheme},
        {"scheme starting with a dot", u"VarnelCallbackScheme", text(u".app"),
         Code::invalidCallbackScheme},
        {"scheme with an underscore", u"VarnelCallbackScheme", text(u"my_app"),
         Code::invalidCallbackScheme},
        {"scheme with a non-ASCII letter", u"VarnelCallbackScheme", text(u"äpp"),
         Code::invalidCallbackScheme},
        {"scheme with every allowed character", u"VarnelCallbackScheme", text(u"Ab9+-.z"),
         std::nullopt},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleInfo info = changed({{c.key, c.value}});
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromBundleInfo(info); }),
                  c.expected);
    }
}

TEST(ManagerConfiguration, DerivesEndpointsAndRedirectURI) {
    for (const char16_t* issuer : {u"https://tenant.example.com", u"https://tenant.example.com/"}) {
        SCOPED_TRACE(text(issuer).toStdString());
        const ManagerConfiguration configuration =
            ManagerConfiguration::fromBundleInfo(changed({{u"VarnelAuth0Issuer", text(issuer)}}));
        EXPECT_EQ(configuration.authorizationEndpoint(),
                  QUrl(QStringLiteral("https://tenant.example.com/authorize")));
        EXPECT_EQ(configuration.tokenEndpoint(),
                  QUrl(QStringLiteral("https://tenant.example.com/oauth/token")));
        EXPECT_EQ(configuration.issuer(), QUrl(text(issuer)));
        EXPECT_EQ(configuration.redirectURI(),
                  QStringLiteral("de.varnelaudio.softwaremanager://auth/callback"));
    }
    const ManagerConfiguration withPort = ManagerConfiguration::fromBundleInfo(
        changed({{u"VarnelAuth0Issuer", text(u"https://tenant.example.com:8443")},
                 {u"VarnelCallbackScheme", text(u"com.example.app")}}));
    EXPECT_EQ(withPort.tokenEndpoint().toEncoded(),
              QByteArray("https://tenant.example.com:8443/oauth/token"));
    EXPECT_EQ(withPort.redirectURI(), QStringLiteral("com.example.app://auth/callback"));
    EXPECT_EQ(withPort.callbackScheme(), QStringLiteral("com.example.app"));
    EXPECT_EQ(withPort.backendBaseURL(), QUrl(QStringLiteral("https://backend.example.com")));
}

TEST(ManagerConfiguration, EnvironmentFactoryReadsFourVariablesWithTheDefaultScheme) {
    const auto environmentWith =
        [](const std::vector<std::pair<const char16_t*, const char16_t*>>& variables) {
            QProcessEnvironment environment;
            environment.insert(QStringLiteral("VARNEL_AUTH0_ISSUER"),
                               QStringLiteral("https://tenant.example.com"));
            environment.insert(QStringLiteral("VARNEL_AUTH0_CLIENT_ID"),
                               QStringLiteral("client-123"));
            environment.insert(QStringLiteral("VARNEL_AUTH0_AUDIENCE"),
                               QStringLiteral("https://api.example.com/"));
            environment.insert(QStringLiteral("VARNEL_BACKEND_BASE_URL"),
                               QStringLiteral("https://backend.example.com"));
            for (const auto& [name, value] : variables) {
                if (value == nullptr) {
                    environment.remove(text(name));
                } else {
                    environment.insert(text(name), text(value));
                }
            }
            return environment;
        };
    EXPECT_EQ(ManagerConfiguration::fromEnvironment(environmentWith({})),
              ManagerConfiguration::fromBundleInfo(validBundle()));

    struct EnvironmentCase {
        std::vector<std::pair<const char16_t*, const char16_t*>> variables;
        Code expected;
    };
    const EnvironmentCase cases[] = {
        {{{u"VARNEL_AUTH0_ISSUER", nullptr}}, Code::invalidIssuer},
        {{{u"VARNEL_AUTH0_ISSUER", u"https://exa mple.com"}, {u"VARNEL_AUTH0_CLIENT_ID", nullptr}},
         Code::invalidIssuer},
        {{{u"VARNEL_AUTH0_ISSUER", u"http://tenant.example.com"},
          {u"VARNEL_AUTH0_CLIENT_ID", nullptr}},
         Code::invalidClientID},
        {{{u"VARNEL_AUTH0_CLIENT_ID", u""}}, Code::invalidClientID},
        {{{u"VARNEL_AUTH0_AUDIENCE", nullptr}}, Code::invalidAudience},
        {{{u"VARNEL_AUTH0_AUDIENCE", u"a b"}, {u"VARNEL_BACKEND_BASE_URL", nullptr}},
         Code::invalidBackendURL},
        {{{u"VARNEL_BACKEND_BASE_URL", u"https://backend.example.com/v1"}},
         Code::invalidBackendURL},
    };
    for (const EnvironmentCase& c : cases) {
        const QProcessEnvironment environment = environmentWith(c.variables);
        EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                      [&] { ManagerConfiguration::fromEnvironment(environment); }),
                  c.expected);
    }
}

TEST(ManagerConfiguration, ConstructorValidatesTheSameWay) {
    const auto make = [](const char16_t* issuer, const char16_t* scheme) {
        return ManagerConfiguration(*RawURL::parse(text(issuer)), QStringLiteral("client"),
                                    QStringLiteral("audience"),
                                    *RawURL::parse(u"https://backend.example.com"), text(scheme));
    };
    EXPECT_EQ(make(u"https://tenant.example.com", u"app"),
              make(u"https://tenant.example.com", u"app"));
    EXPECT_FALSE(make(u"https://tenant.example.com", u"app") ==
                 make(u"https://tenant.example.com/", u"app"));
    EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                  [&] { make(u"https://tenant.example.com/x", u"app"); }),
              Code::invalidIssuer);
    EXPECT_EQ(errorCodeOf<ManagerConfigurationError>(
                  [&] { make(u"https://tenant.example.com", u"a_b"); }),
              Code::invalidCallbackScheme);
}

// The shipped property list keeps an unconfigured build unconfigured, and only its readiness
// flag stands between it and a usable configuration.
TEST(ManagerConfiguration, ShippedPropertyListIsNotReady) {
    BundleInfo shipped = varnel::loadBundleInfo(varnel::applicationPropertyListPath(
        qEnvironmentVariable("VARNEL_BUILD_DIR") + QStringLiteral("/bin")));
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(errorCodeOf<ManagerConfigurationError>([&] {
                  ManagerConfiguration::fromRuntime(QProcessEnvironment::systemEnvironment(),
                                                    shipped);
              }),
              Code::configurationNotReady);

    shipped.insert_or_assign(QStringLiteral("VarnelConfigurationReady"), true);
    const ManagerConfiguration placeholder = ManagerConfiguration::fromRuntime({}, shipped);
    EXPECT_EQ(placeholder.redirectURI(),
              QStringLiteral("de.varnelaudio.softwaremanager://auth/callback"));
}

} // namespace
