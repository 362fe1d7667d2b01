#include "AuthenticationFailure.h"

#include "WebAuthenticationError.h"
#include "common/Errors.h"
#include "common/Logger.h"
#include "common/ManagerLocalization.h"
#include "signin/KeychainRefreshTokenStore.h"
#include "signin/OAuthTokenClient.h"

namespace varnel::AuthenticationFailure {

namespace {

struct Description {
    QString message;
    QString code;
};

QString number(int value) {
    return QString::number(value);
}

QString generalText() {
    return managerText(
        QStringLiteral("Die Anmeldung konnte nicht abgeschlossen werden. Bitte erneut versuchen."));
}

Description describe(const KeychainStoreError& error) {
    switch (error.code()) {
    case KeychainStoreErrorCode::invalidToken:
    case KeychainStoreErrorCode::unexpectedData:
        return {
            managerText(QStringLiteral("Die Anmeldung konnte nicht sicher gespeichert werden.")),
            QStringLiteral("keychain_invalid_data")};
    case KeychainStoreErrorCode::status:
        break;
    }
    const QString code = QStringLiteral("keychain_") + number(error.payload());
    // No Secret Service at all: the one way this installation cannot keep a sign-in.
    if (error.payload() == KeychainStatus::notAvailable) {
        return {managerText(QStringLiteral(
                    "Dieser Manager kann die Anmeldung nicht sicher speichern (Schlüsselbund "
                    "-25291). Bitte einen Schlüsselbunddienst (Secret Service) wie GNOME Keyring "
                    "einrichten.")),
                code};
    }
    return {managerText(QStringLiteral("Die Anmeldung konnte nicht im Schlüsselbund (Secret "
                                       "Service) gespeichert werden (Fehler %@)."),
                        {number(error.payload())}),
            code};
}

Description describe(const OAuthError& error) {
    const QString invalidCallback = QStringLiteral(
        "Die Rückkehr vom Browser konnte nicht sicher zugeordnet werden. Bitte die Anmeldung neu "
        "starten.");
    const QString invalidRequest = QStringLiteral(
        "Die sichere Anmeldung konnte nicht vorbereitet werden. Bitte erneut versuchen.");
    switch (error.code()) {
    case OAuthErrorCode::authorizationDenied:
        return {managerText(QStringLiteral(
                    "Der Anmeldedienst hat die Freigabe abgelehnt. Bitte die Anmeldung erneut "
                    "öffnen und die Freigabe prüfen.")),
                QStringLiteral("oauth_authorization_denied")};
    case OAuthErrorCode::tokenRequestFailed: {
        const auto* status = std::get_if<int>(&error.payload());
        const QString statusText = status ? number(*status) : QString();
        return {managerText(QStringLiteral("Der Anmeldedienst hat den Austausch der "
                                           "Anmeldebestätigung abgelehnt (HTTP %@). Bitte die "
                                           "Anmeldung neu starten."),
                            {statusText}),
                QStringLiteral("oauth_http_") + statusText};
    }
    case OAuthErrorCode::invalidCallback:
        return {managerText(invalidCallback), QStringLiteral("oauth_invalid_callback")};
    case OAuthErrorCode::stateMismatch:
        return {managerText(invalidCallback), QStringLiteral("oauth_state_mismatch")};
    case OAuthErrorCode::invalidRequest:
    case OAuthErrorCode::refreshTokenRejected:
        return {managerText(invalidRequest), QStringLiteral("oauth_invalid_request")};
    case OAuthErrorCode::invalidTokenResponse:
        return {managerText(QStringLiteral(
                    "Der Anmeldedienst hat eine ungültige Sitzungsantwort geliefert.")),
                QStringLiteral("oauth_invalid_response")};
    case OAuthErrorCode::noRefreshToken:
        return {managerText(QStringLiteral(
                    "Der Anmeldedienst hat keine dauerhafte Sitzung bereitgestellt. Die "
                    "Manager-Freigabe muss geprüft werden.")),
                QStringLiteral("oauth_missing_refresh_token")};
    }
    return {generalText(), QStringLiteral("authentication_unknown_error")};
}

Description describe(const WebAuthenticationError& error) {
    const QString code = QStringLiteral("browser_") + number(error.code());
    if (error.code() == WebAuthenticationError::presentationContextNotProvided ||
        error.code() == WebAuthenticationError::presentationContextInvalid) {
        return {managerText(QStringLiteral(
                    "Das Browser-Anmeldefenster konnte nicht geöffnet werden. Bitte den Manager in "
                    "den Vordergrund holen und erneut versuchen.")),
                code};
    }
    return {generalText(), code};
}

Description describe(const UrlError& error) {
    return {managerText(QStringLiteral("Der Anmeldedienst ist momentan nicht erreichbar. Bitte die "
                                       "Internetverbindung prüfen und erneut versuchen.")),
            QStringLiteral("network_") + number(error.code())};
}

// The first type that matches decides, in this order.
Description describe(const std::exception_ptr& error) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const KeychainStoreError& failure) {
            return describe(failure);
        } catch (const OAuthError& failure) {
            return describe(failure);
        } catch (const WebAuthenticationError& failure) {
            return describe(failure);
        } catch (const UrlError& failure) {
            return describe(failure);
        } catch (...) {
        }
    }
    return {generalText(), QStringLiteral("authentication_unknown_error")};
}

} // namespace

bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const WebAuthenticationError& failure) {
        return failure.code() == WebAuthenticationError::canceledLogin;
    } catch (const UrlError& failure) {
        return failure.code() == UrlError::cancelled;
    } catch (...) {
    }
    return false;
}

QString message(const std::exception_ptr& error) {
    return describe(error).message;
}

QString safeCode(const std::exception_ptr& error) {
    return describe(error).code;
}

std::optional<QString> report(const std::exception_ptr& error, Logger& log) {
    if (isCancellation(error)) {
        return std::nullopt;
    }
    const Description description = describe(error);
    log.error(QStringLiteral("Sign-in failed: ") + description.code);
    return description.message;
}

} // namespace varnel::AuthenticationFailure
