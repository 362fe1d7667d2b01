/*
 * Checks that ManagerErrorMessages::message turns each exception an operation can raise into the
 * German text the user sees, and that hostDisplayNames joins host names. Each Case row pairs a
 * label, an exception_ptr built by the failure helper and the expected UTF-16 text. One loop
 * checks every row under SCOPED_TRACE, so a mismatch names its row. Many codes share one of the
 * texts declared at the top, so the table also fixes which codes are grouped together. Errors
 * without a text of their own, a thrown non-exception value and an empty exception_ptr must all
 * fall back to the general text.
 */
#include "ManagerErrorMessages.h"

#include "common/StrictJSON.h"
#include "product/InstallerLaunchError.h"
#include "product/ProductInstallCheckpoint.h"
#include "product/ProductInstallerReceiptReader.h"
#include "product/ProductUninstallPlanner.h"
#include "product/ProductUninstaller.h"
#include "release/PackageVerificationError.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"
#include "signin/KeychainRefreshTokenStore.h"
#include "signin/ManagerAPIClient.h"
#include "signin/ManagerConfiguration.h"
#include "signin/OAuthTokenClient.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

#include <system_error>

using namespace varnel;

namespace {

// The fallback text. It is expected for every error without a text of its own, for a thrown int
// and for an empty exception_ptr.
const char16_t* const general = u"Der Vorgang konnte nicht abgeschlossen werden.";
// Shared by the three planner rows that reject a path or the home folder, whether or not a path
// comes with the error.
const char16_t* const unsafePath =
    u"Die Installation enthält einen unerwarteten oder unsicheren Dateipfad. Es wurde nichts "
    u"entfernt.";
// Shared by the two execution codes that find the source or quarantine changed during the check.
const char16_t* const filesChanged = u"Die Produktdateien haben sich während der Prüfung "
                                     u"verändert. Es wurde nichts weiter entfernt.";
// Shared by a recovery conflict and an invalid journal, the two ways a leftover removal cannot be
// undone.
const char16_t* const recoveryFailed =
    u"Eine unterbrochene frühere Entfernung konnte nicht sicher wiederhergestellt werden. Bitte "
    u"den Support kontaktieren.";
// Expected for six manifest codes: too large, malformed, duplicate key, unsupported schema, wrong
// product and wrong channel. Only key, signature and compatibility problems get their own text.
const char16_t* const invalidManifest = u"Das Release-Manifest ist ungültig.";
// Expected for four download codes: fileSystem, unsafeDirectory, invalidResponse and invalidRange.
// A size or hash mismatch has its own text.
const char16_t* const unsafeDownload =
    u"Das Installationspaket konnte nicht sicher geladen werden.";
// Expected for an invalid package and a failed check command alike.
const char16_t* const unverifiedPackage =
    u"Das Installationspaket konnte nicht verifiziert werden.";

// Takes the error by value and moves it into an exception_ptr, so rows of different exception
// types fit in one Case field. Rethrowing is the only way to read the type back out of the
// pointer.
template <typename Error> std::exception_ptr failure(Error error) {
    return std::make_exception_ptr(std::move(error));
}

// Builds a backend error with both an HTTP status and the server's error code. The backend rows
// vary the two separately to show which one picks the text.
ManagerAPIError serverError(int status, const char* code) {
    return ManagerAPIError(ManagerAPIErrorCode::server,
                           ManagerAPIServerStatus{status, QString::fromUtf8(code)});
}

// One table row. name feeds SCOPED_TRACE, and message is converted with QString::fromUtf16 only at
// comparison time.
struct Case {
    const char* name;
    std::exception_ptr error;
    const char16_t* message;
};

TEST(ManagerErrorMessages, EveryErrorHasItsText) {
    using Plan = ProductUninstallPlanErrorCode;
    using Removal = ProductUninstallExecutionErrorCode;
    using Manifest = ReleaseManifestErrorCode;
    using Download = ReleaseDownloadErrorCode;
    using Package = PackageVerificationErrorCode;
    // In the backend rows the code decides, not the status: rate_limit_exceeded gives the
    // rate-limit text under 429 and under 500 alike. The same code in capitals, or any other code,
    // gives the generic refused text, so the comparison is case-sensitive. The last two rows cover
    // a value that is not an exception and an exception_ptr holding nothing.
    const Case cases[] = {
        {"running hosts",
         failure(
             InstallHostError(InstallHostErrorCode::running, QStringLiteral("Logic Pro, REAPER"))),
         u"Bitte zuerst diese Audio-Anwendungen schließen: Logic Pro, REAPER. Das Paket wurde "
         u"nicht geöffnet."},
        {"plan: unsafe ancestor",
         failure(ProductUninstallPlanError(Plan::unsafeAncestor, QStringLiteral("Library"))),
         unsafePath},
        {"plan: unsafe target",
         failure(ProductUninstallPlanError(Plan::unsafeTarget,
                                           QStringLiteral("Library/Audio/Plug-Ins/VST3/x.vst3"))),
         unsafePath},
        {"plan: unsafe home", failure(ProductUninstallPlanError(Plan::unsafeHome)), unsafePath},
        {"plan: file system",
         failure(ProductUninstallPlanError(Plan::fileSystem, std::int32_t{EACCES})),
         u"Die installierten Komponenten konnten nicht sicher geprüft werden."},
        {"plan: unsupported product", failure(ProductUninstallPlanError(Plan::unsupportedProduct)),
         u"Dieses Produkt unterstützt die sichere Entfernung noch nicht."},
        {"removal: unsafe source",
         failure(ProductUninstallExecutionError(Removal::unsafeSource, QStringLiteral("x"))),
         filesChanged},
        {"removal: unsafe quarantine",
         failure(ProductUninstallExecutionError(Removal::unsafeQuarantine)), filesChanged},
        {"removal: file system",
         failure(ProductUninstallExecutionError(Removal::fileSystem, std::int32_t{EIO})),
         u"Das Produkt konnte nicht sicher entfernt werden. Bereits bewegte Komponenten wurden "
         u"zurückgesetzt."},
        {"removal: rollback failed",
         failure(ProductUninstallExecutionError(Removal::rollbackFailed, QStringLiteral("x"))),
         u"Die Entfernung wurde unterbrochen und konnte nicht vollständig zurückgesetzt werden. "
         u"Bitte den Support kontaktieren."},
        {"removal: recovery conflict",
         failure(ProductUninstallExecutionError(Removal::recoveryConflict, QStringLiteral("x"))),
         recoveryFailed},
        {"removal: invalid journal",
         failure(ProductUninstallExecutionError(Removal::invalidJournal)), recoveryFailed},
        {"host check: unsupported product",
         failure(ProductRemovalHostPreflightError(
             ProductRemovalHostPreflightErrorCode::unsupportedProduct)),
         u"Dieses Produkt unterstützt die Host-Prüfung noch nicht."},
        {"manifest: unknown key", failure(ReleaseManifestError(Manifest::unknownKey)),
         u"Der Release-Schlüssel ist nicht als vertrauenswürdig hinterlegt."},
        {"manifest: denied key", failure(ReleaseManifestError(Manifest::deniedKey)),
         u"Dieser Release-Schlüssel wurde gesperrt."},
        {"manifest: invalid signature", failure(ReleaseManifestError(Manifest::invalidSignature)),
         u"Die Release-Signatur ist ungültig."},
        {"manifest: incompatible manager",
         failure(ReleaseManifestError(Manifest::incompatibleManager)),
         u"Für dieses Update wird ein neuerer Manager benötigt."},
        {"manifest: incompatible system",
         failure(ReleaseManifestError(Manifest::incompatibleSystem)),
         u"Dieses Paket ist mit diesem Mac nicht kompatibel."},
        {"manifest: too large", failure(ReleaseManifestError(Manifest::documentTooLarge)),
         invalidManifest},
        {"manifest: malformed", failure(ReleaseManifestError(Manifest::malformed)),
         invalidManifest},
        {"manifest: duplicate key", failure(ReleaseManifestError(Manifest::duplicateKey)),
         invalidManifest},
        {"manifest: unsupported schema", failure(ReleaseManifestError(Manifest::unsupportedSchema)),
         invalidManifest},
        {"manifest: wrong product", failure(ReleaseManifestError(Manifest::wrongProduct)),
         invalidManifest},
        {"manifest: wrong channel", failure(ReleaseManifestError(Manifest::wrongChannel)),
         invalidManifest},
        {"download: size mismatch", failure(ReleaseDownloadError(Download::sizeMismatch)),
         u"Der Download ist unvollständig. Er kann erneut fortgesetzt werden."},
        {"download: hash mismatch", failure(ReleaseDownloadError(Download::hashMismatch)),
         u"Die Prüfsumme des Downloads stimmt nicht."},
        {"download: file system", failure(ReleaseDownloadError(Download::fileSystem, ENOSPC)),
         unsafeDownload},
        {"download: unsafe directory", failure(ReleaseDownloadError(Download::unsafeDirectory)),
         unsafeDownload},
        {"download: invalid response", failure(ReleaseDownloadError(Download::invalidResponse)),
         unsafeDownload},
        {"download: invalid range", failure(ReleaseDownloadError(Download::invalidRange)),
         unsafeDownload},
        {"package: untrusted signature",
         failure(PackageVerificationError(Package::untrustedSignature)),
         u"Das Paket besitzt keine vertrauenswürdige Developer-ID-Signatur."},
        {"package: no notarization",
         failure(PackageVerificationError(Package::notarizationMissing)),
         u"macOS hat das Paket nicht als notarisiertes Developer-ID-Paket bestätigt. Es wurde "
         u"kein Installer geöffnet."},
        {"package: identifier mismatch",
         failure(PackageVerificationError(Package::installerIdentifierMismatch)),
         u"Die Paket-ID stimmt nicht mit dem Release überein."},
        {"package: invalid", failure(PackageVerificationError(Package::invalidPackage)),
         unverifiedPackage},
        {"package: command failed", failure(PackageVerificationError(Package::commandFailed)),
         unverifiedPackage},
        {"backend: authentication required", failure(serverError(401, "authentication_required")),
         u"Bitte erneut anmelden."},
        {"backend: rate limit", failure(serverError(429, "rate_limit_exceeded")),
         u"Zu viele Anfragen. Bitte kurz warten."},
        {"backend: rate limit whatever the status",
         failure(serverError(500, "rate_limit_exceeded")),
         u"Zu viele Anfragen. Bitte kurz warten."},
        {"backend: rate limit in capitals", failure(serverError(429, "RATE_LIMIT_EXCEEDED")),
         u"Der Server hat die Anfrage abgelehnt."},
        {"backend: another code", failure(serverError(403, "forbidden")),
         u"Der Server hat die Anfrage abgelehnt."},
        {"backend: invalid response",
         failure(ManagerAPIError(ManagerAPIErrorCode::invalidResponse)), general},
        {"backend: response too large",
         failure(ManagerAPIError(ManagerAPIErrorCode::responseTooLarge)), general},
        {"sign-in", failure(OAuthError(OAuthErrorCode::refreshTokenRejected)), general},
        {"keychain", failure(KeychainStoreError(KeychainStoreErrorCode::status, -25300)), general},
        {"configuration",
         failure(ManagerConfigurationError(ManagerConfigurationErrorCode::configurationNotReady)),
         general},
        {"checkpoint store",
         failure(ProductInstallCheckpointError(ProductInstallCheckpointErrorCode::io)), general},
        {"receipt reader",
         failure(ProductInstallerReceiptError(ProductInstallerReceiptErrorCode::queryFailed)),
         general},
        {"Installer launch",
         failure(InstallerLaunchError(InstallerLaunchErrorCode::installerUnavailable)), general},
        {"strict JSON check", failure(StrictJSONError(StrictJSONErrorCode::duplicateKey)), general},
        {"URL loading", failure(UrlError(UrlError::notConnectedToInternet)), general},
        {"file system", failure(std::system_error(EACCES, std::generic_category())), general},
        {"cancellation", failure(OperationCancelled()), general},
        {"no exception type", std::make_exception_ptr(42), general},
        {"no error", std::exception_ptr(), general},
    };
    // Each row goes through message separately. A failing row is reported on its own and does not
    // stop the loop.
    for (const Case& c : cases) {
        // Adds the row's label to any failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        // The expected text is built from UTF-16 here, so the umlauts compare exactly.
        EXPECT_EQ(ManagerErrorMessages::message(c.error), QString::fromUtf16(c.message));
    }
}

// The process ids (101, 7, 55) play no part. Names are joined with ", " in list order, and a
// repeated name stays repeated.
TEST(ManagerErrorMessages, HostNamesAreJoinedInTheirOrder) {
    EXPECT_EQ(hostDisplayNames({{101, QStringLiteral("Logic Pro")},
                                {7, QStringLiteral("REAPER")},
                                {55, QStringLiteral("Logic Pro")}}),
              QStringLiteral("Logic Pro, REAPER, Logic Pro"));
    // An empty list gives an empty string. There is no separator and no placeholder.
    EXPECT_EQ(hostDisplayNames({}), QString());
}

} // namespace
