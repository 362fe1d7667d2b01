#pragma once

#include "common/Errors.h"
#include "common/PropertyList.h"
#include "common/RawURL.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringView>
#include <QUrl>

namespace varnel {

enum class ManagerConfigurationErrorCode {
    configurationNotReady,
    invalidIssuer,
    invalidClientID,
    invalidAudience,
    invalidBackendURL,
    invalidCallbackScheme,
};
using ManagerConfigurationError = ComponentError<ManagerConfigurationErrorCode>;

// The settings of sign-in and backend access. Every way to make one validates all five
// settings, so a value of this type is always usable.
class ManagerConfiguration {
public:
    static constexpr QStringView defaultCallbackScheme = u"de.varnelaudio.softwaremanager";
    static constexpr qsizetype maximumClientIDSize = 256;
    static constexpr qsizetype maximumAudienceSize = 1024;
    static constexpr qsizetype maximumCallbackSchemeSize = 128;

    // Validates in this order and throws ManagerConfigurationError for the first setting that
    // fails: issuer, client identifier, audience, backend base URL, callback scheme.
    ManagerConfiguration(RawURL issuer, QString clientID, QString audience, RawURL backendBaseURL,
                         QString callbackScheme);

    // The production entry: the property list alone decides; the environment has no influence.
    // Throws configurationNotReady unless "VarnelConfigurationReady" is the Boolean true.
    static ManagerConfiguration fromRuntime(const QProcessEnvironment& environment,
                                            const BundleInfo& bundleInfo);

    // Reads every key first, then validates, so a missing later key is reported before a
    // malformed earlier one.
    static ManagerConfiguration fromBundleInfo(const BundleInfo& bundleInfo);

    // From VARNEL_AUTH0_ISSUER, VARNEL_AUTH0_CLIENT_ID, VARNEL_AUTH0_AUDIENCE and
    // VARNEL_BACKEND_BASE_URL with the default callback scheme. Validates as the other
    // factories do. The program never calls it (its settings come from the property list alone);
    // only tests do.
    static ManagerConfiguration fromEnvironment(const QProcessEnvironment& environment);

    QUrl issuer() const { return issuer_.toQUrl(); }
    const QString& clientID() const { return clientID_; }
    const QString& audience() const { return audience_; }
    QUrl backendBaseURL() const { return backendBaseURL_.toQUrl(); }
    const QString& callbackScheme() const { return callbackScheme_; }

    // The issuer with "authorize" and "oauth/token" appended, one slash after the origin.
    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;
    // The callback scheme followed by "://auth/callback".
    QString redirectURI() const;

    // Scheme exactly "https", a non-empty host that QUrl accepts, no user part, query or
    // fragment (empty ones count), a path that is empty or "/", and a port only as a number
    // from 1 to 65535.
    static bool isHTTPSOrigin(const RawURL& url);
    // 1 to maximum UTF-8 bytes, each character printable ASCII other than space (0x21-0x7E).
    static bool isOpaqueIdentifier(QStringView text, qsizetype maximum);
    // 1 to 128 UTF-8 bytes: an ASCII letter, then ASCII letters, digits, "+", "-" or ".".
    static bool isCallbackScheme(QStringView scheme);

    friend bool operator==(const ManagerConfiguration&, const ManagerConfiguration&) = default;

private:
    RawURL issuer_;
    QString clientID_;
    QString audience_;
    RawURL backendBaseURL_;
    QString callbackScheme_;
};

} // namespace varnel
