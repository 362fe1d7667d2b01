/*
 * Checks how AuthenticationFailure turns a thrown error into a user-facing German message, a code
 * for the log and a cancellation flag, and how report logs it. The first test runs one table over
 * keychain, OAuth, browser, network and other errors, including a value that is no exception class
 * and a null pointer. The second test checks that cancellations return no message and log nothing.
 * It also checks that every other failure is logged once, with only its code.
 */
#include "AuthenticationFailure.h"
#include "QtPrinting.h"
#include "RecordingLogger.h"
#include "WebAuthenticationError.h"
#include "common/Errors.h"
#include "signin/KeychainRefreshTokenStore.h"
#include "signin/ManagerConfiguration.h"
#include "signin/OAuthTokenClient.h"
#include "signin/PKCE.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel {
namespace {

// The fallback text, expected for unknown errors, for a browser cancellation and for browser codes
// other than 2 and 3.
const QString general =
    QStringLiteral("Die Anmeldung konnte nicht abgeschlossen werden. Bitte erneut versuchen.");
// Shared by every network error; only the code tells them apart.
const QString network = QStringLiteral("Der Anmeldedienst ist momentan nicht erreichbar. Bitte die "
                                       "Internetverbindung prüfen und erneut versuchen.");
// Expected for both invalidCallback and stateMismatch, whose codes still differ.
const QString returnNotMatched = QStringLiteral("Die Rückkehr vom Browser konnte nicht sicher "
                                                "zugeordnet werden. Bitte die Anmeldung neu "
                                                "starten.");
// Expected for invalidRequest and also for refreshTokenRejected, which share the code
// oauth_invalid_request as well.
const QString notPrepared = QStringLiteral(
    "Die sichere Anmeldung konnte nicht vorbereitet werden. Bitte erneut versuchen.");
// Expected only for browser codes 2 and 3.
const QString browserWindow =
    QStringLiteral("Das Browser-Anmeldefenster konnte nicht geöffnet werden. Bitte den Manager in "
                   "den Vordergrund holen und erneut versuchen.");

// The expected text for a keychain status other than the not-available one, with the status number
// written out as given, negative or positive.
QString keychainFailure(const char* status) {
    return QStringLiteral("Die Anmeldung konnte nicht im Schlüsselbund (Secret Service) "
                          "gespeichert werden (Fehler ") +
           QLatin1String(status) + QStringLiteral(").");
}

// One table row; cancellation defaults to false, so only the two cancelling rows set it.
struct Case {
    const char* name;
    // Null in the last row, to check that an absent error also gets the fallback.
    std::exception_ptr error;
    QString message;
    QString code;
    bool cancellation = false;
};

// Wraps any value, exception class or not, as an exception_ptr, so the int row can be built too.
template <typename Error> std::exception_ptr failure(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// The status defaults to 0 for error codes that carry none.
std::exception_ptr keychain(KeychainStoreErrorCode code, std::int32_t status = 0) {
    return failure(KeychainStoreError(code, status));
}

// The payload defaults to the empty monostate alternative.
std::exception_ptr oauth(OAuthErrorCode code,
                         std::variant<std::monostate, QString, int> payload = {}) {
    return failure(OAuthError(code, std::move(payload)));
}

TEST(AuthenticationFailureTest, EveryErrorHasItsTextCodeAndCancellation) {
    using K = KeychainStoreErrorCode;
    using O = OAuthErrorCode;
    // A keychain status becomes "keychain_" followed by the number as given, so 7 gives
    // keychain_7. An HTTP status enters both the text and the code, so 503 gives oauth_http_503.
    // The runtime_error row checks that its text reaches neither the message nor the code.
    const Case cases[] = {
        {"keychain: token out of bounds", keychain(K::invalidToken),
         QStringLiteral("Die Anmeldung konnte nicht sicher gespeichert werden."),
         QStringLiteral("keychain_invalid_data")},
        {"keychain: stored item not text", keychain(K::unexpectedData),
         QStringLiteral("Die Anmeldung konnte nicht sicher gespeichert werden."),
         QStringLiteral("keychain_invalid_data")},
        {"keychain: no Secret Service", keychain(K::status, KeychainStatus::notAvailable),
         QStringLiteral("Dieser Manager kann die Anmeldung nicht sicher speichern (Schlüsselbund "
                        "-25291). Bitte einen Schlüsselbunddienst (Secret Service) wie GNOME "
                        "Keyring einrichten."),
         QStringLiteral("keychain_-25291")},
        {"keychain: locked", keychain(K::status, KeychainStatus::interactionNotAllowed),
         keychainFailure("-25308"), QStringLiteral("keychain_-25308")},
        {"keychain: other failure", keychain(K::status, KeychainStatus::internalError),
         keychainFailure("-26276"), QStringLiteral("keychain_-26276")},
        {"keychain: missing entitlement of the home platform", keychain(K::status, -34018),
         keychainFailure("-34018"), QStringLiteral("keychain_-34018")},
        {"keychain: positive status", keychain(K::status, 7), keychainFailure("7"),
         QStringLiteral("keychain_7")},
        // The identity service's error value is outside text: it never reaches the code.
        {"oauth: authorization denied",
         oauth(O::authorizationDenied, QStringLiteral("access_denied")),
         QStringLiteral("Der Anmeldedienst hat die Freigabe abgelehnt. Bitte die Anmeldung erneut "
                        "öffnen und die Freigabe prüfen."),
         QStringLiteral("oauth_authorization_denied")},
        {"oauth: token request refused with 401", oauth(O::tokenRequestFailed, 401),
         QStringLiteral("Der Anmeldedienst hat den Austausch der Anmeldebestätigung abgelehnt "
                        "(HTTP 401). Bitte die Anmeldung neu starten."),
         QStringLiteral("oauth_http_401")},
        {"oauth: token request refused with 503", oauth(O::tokenRequestFailed, 503),
         QStringLiteral("Der Anmeldedienst hat den Austausch der Anmeldebestätigung abgelehnt "
                        "(HTTP 503). Bitte die Anmeldung neu starten."),
         QStringLiteral("oauth_http_503")},
        {"oauth: invalid callback", oauth(O::invalidCallback), returnNotMatched,
         QStringLiteral("oauth_invalid_callback")},
        {"oauth: state mismatch", oauth(O::stateMismatch), returnNotMatched,
         QStringLiteral("oauth_state_mismatch")},
        {"oauth: invalid request", oauth(O::invalidRequest), notPrepared,
         QStringLiteral("oauth_invalid_request")},
        {"oauth: refresh token rejected", oauth(O::refreshTokenRejected), notPrepared,
         QStringLiteral("oauth_invalid_request")},
        {"oauth: invalid token response", oauth(O::invalidTokenResponse),
         QStringLiteral("Der Anmeldedienst hat eine ungültige Sitzungsantwort geliefert."),
         QStringLiteral("oauth_invalid_response")},
        {"oauth: no refresh token", oauth(O::noRefreshToken),
         QStringLiteral("Der Anmeldedienst hat keine dauerhafte Sitzung bereitgestellt. Die "
                        "Manager-Freigabe muss geprüft werden."),
         QStringLiteral("oauth_missing_refresh_token")},
        {"browser: cancelled by the user", failure(WebAuthenticationError(1)), general,
         QStringLiteral("browser_1"), true},
        {"browser: no presentation context", failure(WebAuthenticationError(2)), browserWindow,
         QStringLiteral("browser_2")},
        {"browser: invalid presentation context", failure(WebAuthenticationError(3)), browserWindow,
         QStringLiteral("browser_3")},
        {"browser: any other code", failure(WebAuthenticationError(4)), general,
         QStringLiteral("browser_4")},
        {"network: cancelled", failure(UrlError(UrlError::cancelled)), network,
         QStringLiteral("network_-999"), true},
        {"network: timed out", failure(UrlError(UrlError::timedOut)), network,
         QStringLiteral("network_-1001")},
        {"network: offline", failure(UrlError(UrlError::notConnectedToInternet)), network,
         QStringLiteral("network_-1009")},
        {"network: bad server response", failure(UrlError(UrlError::badServerResponse)), network,
         QStringLiteral("network_-1011")},
        {"network: TLS failure", failure(UrlError(UrlError::secureConnectionFailed)), network,
         QStringLiteral("network_-1200")},
        {"network: browser could not be opened", failure(UrlError(UrlError::cannotLoadFromNetwork)),
         network, QStringLiteral("network_-2000")},
        {"PKCE", failure(PKCEError(PKCEErrorCode::randomGenerationFailed)), general,
         QStringLiteral("authentication_unknown_error")},
        {"configuration", failure(ManagerConfigurationError(ManagerConfigurationErrorCode{})),
         general, QStringLiteral("authentication_unknown_error")},
        {"standard library", failure(std::runtime_error("token abc")), general,
         QStringLiteral("authentication_unknown_error")},
        {"not an exception class", failure(42), general,
         QStringLiteral("authentication_unknown_error")},
        {"no error at all", nullptr, general, QStringLiteral("authentication_unknown_error")},
    };
    // SCOPED_TRACE names the failing row, since every row shares these three expectations.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AuthenticationFailure::message(c.error), c.message);
        EXPECT_EQ(AuthenticationFailure::safeCode(c.error), c.code);
        EXPECT_EQ(AuthenticationFailure::isCancellation(c.error), c.cancellation);
    }
}

// One recording logger serves all calls, so the final comparison also proves that no extra entries
// were written.
TEST(AuthenticationFailureTest, AFailureIsLoggedOnceWithItsCodeAndACancellationNotAtAll) {
    test::RecordingLogger log;
    // A browser cancellation and a network cancellation must both give no message.
    for (const auto& cancellation :
         {failure(WebAuthenticationError(1)), failure(UrlError(UrlError::cancelled))}) {
        EXPECT_EQ(AuthenticationFailure::report(cancellation, log), std::nullopt);
    }
    // Checked before any failure is reported, so an entry here could only have come from a
    // cancellation.
    EXPECT_TRUE(log.errors.isEmpty());

    // report returns the same text that message gives for this error.
    EXPECT_EQ(AuthenticationFailure::report(oauth(OAuthErrorCode::stateMismatch), log),
              returnNotMatched);
    // The payload of an authorizationDenied error must reach neither the returned text nor the log
    // line.
    EXPECT_EQ(
        AuthenticationFailure::report(
            oauth(OAuthErrorCode::authorizationDenied, QStringLiteral("user@example.org")), log),
        QStringLiteral("Der Anmeldedienst hat die Freigabe abgelehnt. Bitte die Anmeldung "
                       "erneut öffnen und die Freigabe prüfen."));
    // Exactly two entries, in reporting order, each holding only the prefix and the code.
    EXPECT_EQ(log.errors,
              (QStringList{QStringLiteral("Sign-in failed: oauth_state_mismatch"),
                           QStringLiteral("Sign-in failed: oauth_authorization_denied")}));
}

} // namespace
} // namespace varnel
