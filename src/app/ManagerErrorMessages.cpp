#include "ManagerErrorMessages.h"

#include "common/ManagerLocalization.h"
#include "product/ProductUninstallPlanner.h"
#include "product/ProductUninstaller.h"
#include "release/PackageVerificationError.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"
#include "signin/ManagerAPIClient.h"

#include <QStringList>

namespace varnel {

QString hostDisplayNames(const std::vector<BlockingHostProcess>& hosts) {
    QStringList names;
    for (const BlockingHostProcess& host : hosts) {
        names.append(host.displayName);
    }
    return names.join(QStringLiteral(", "));
}

namespace {

QString text(const char16_t* key) {
    return managerText(QString::fromUtf16(key));
}

QString fallback() {
    return text(u"Der Vorgang konnte nicht abgeschlossen werden.");
}

QString messageOf(const InstallHostError& error) {
    return managerText(QString::fromUtf16(u"Bitte zuerst diese Audio-Anwendungen schließen: %@. "
                                          u"Das Paket wurde nicht geöffnet."),
                       {error.payload()});
}

QString messageOf(const ProductUninstallPlanError& error) {
    using enum ProductUninstallPlanErrorCode;
    switch (error.code()) {
    case unsafeAncestor:
    case unsafeTarget:
    case unsafeHome:
        return text(u"Die Installation enthält einen unerwarteten oder unsicheren Dateipfad. Es "
                    u"wurde nichts entfernt.");
    case fileSystem:
        return text(u"Die installierten Komponenten konnten nicht sicher geprüft werden.");
    case unsupportedProduct:
        return text(u"Dieses Produkt unterstützt die sichere Entfernung noch nicht.");
    }
    return fallback();
}

QString messageOf(const ProductUninstallExecutionError& error) {
    using enum ProductUninstallExecutionErrorCode;
    switch (error.code()) {
    case unsafeSource:
    case unsafeQuarantine:
        return text(u"Die Produktdateien haben sich während der Prüfung verändert. Es wurde "
                    u"nichts weiter entfernt.");
    case fileSystem:
        return text(u"Das Produkt konnte nicht sicher entfernt werden. Bereits bewegte "
                    u"Komponenten wurden zurückgesetzt.");
    case rollbackFailed:
        return text(u"Die Entfernung wurde unterbrochen und konnte nicht vollständig "
                    u"zurückgesetzt werden. Bitte den Support kontaktieren.");
    case recoveryConflict:
    case invalidJournal:
        return text(u"Eine unterbrochene frühere Entfernung konnte nicht sicher wiederhergestellt "
                    u"werden. Bitte den Support kontaktieren.");
    }
    return fallback();
}

QString messageOf(const ProductRemovalHostPreflightError& error) {
    switch (error.code()) {
    case ProductRemovalHostPreflightErrorCode::unsupportedProduct:
        return text(u"Dieses Produkt unterstützt die Host-Prüfung noch nicht.");
    }
    return fallback();
}

QString messageOf(const ReleaseManifestError& error) {
    using enum ReleaseManifestErrorCode;
    switch (error.code()) {
    case unknownKey:
        return text(u"Der Release-Schlüssel ist nicht als vertrauenswürdig hinterlegt.");
    case deniedKey:
        return text(u"Dieser Release-Schlüssel wurde gesperrt.");
    case invalidSignature:
        return text(u"Die Release-Signatur ist ungültig.");
    case incompatibleManager:
        return text(u"Für dieses Update wird ein neuerer Manager benötigt.");
    case incompatibleSystem:
        return text(u"Dieses Paket ist mit diesem Mac nicht kompatibel.");
    case documentTooLarge:
    case malformed:
    case duplicateKey:
    case unsupportedSchema:
    case wrongProduct:
    case wrongChannel:
        return text(u"Das Release-Manifest ist ungültig.");
    }
    return fallback();
}

QString messageOf(const ReleaseDownloadError& error) {
    using enum ReleaseDownloadErrorCode;
    switch (error.code()) {
    case sizeMismatch:
        return text(u"Der Download ist unvollständig. Er kann erneut fortgesetzt werden.");
    case hashMismatch:
        return text(u"Die Prüfsumme des Downloads stimmt nicht.");
    case fileSystem:
    case unsafeDirectory:
    case invalidResponse:
    case invalidRange:
        return text(u"Das Installationspaket konnte nicht sicher geladen werden.");
    }
    return fallback();
}

QString messageOf(const PackageVerificationError& error) {
    using enum PackageVerificationErrorCode;
    switch (error.code()) {
    case untrustedSignature:
        return text(u"Das Paket besitzt keine vertrauenswürdige Developer-ID-Signatur.");
    case notarizationMissing:
        return text(u"macOS hat das Paket nicht als notarisiertes Developer-ID-Paket bestätigt. "
                    u"Es wurde kein Installer geöffnet.");
    case installerIdentifierMismatch:
        return text(u"Die Paket-ID stimmt nicht mit dem Release überein.");
    case invalidPackage:
    case commandFailed:
        return text(u"Das Installationspaket konnte nicht verifiziert werden.");
    }
    return fallback();
}

QString messageOf(const ManagerAPIError& error) {
    switch (error.code()) {
    case ManagerAPIErrorCode::server:
        // The backend's code as exact text; its HTTP status plays no part.
        if (error.payload().code == u"authentication_required") {
            return text(u"Bitte erneut anmelden.");
        }
        if (error.payload().code == u"rate_limit_exceeded") {
            return text(u"Zu viele Anfragen. Bitte kurz warten.");
        }
        return text(u"Der Server hat die Anfrage abgelehnt.");
    case ManagerAPIErrorCode::invalidResponse:
    case ManagerAPIErrorCode::responseTooLarge:
        return fallback();
    }
    return fallback();
}

} // namespace

QString ManagerErrorMessages::message(const std::exception_ptr& error) noexcept {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const InstallHostError& e) {
        return messageOf(e);
    } catch (const ProductUninstallPlanError& e) {
        return messageOf(e);
    } catch (const ProductUninstallExecutionError& e) {
        return messageOf(e);
    } catch (const ProductRemovalHostPreflightError& e) {
        return messageOf(e);
    } catch (const ReleaseManifestError& e) {
        return messageOf(e);
    } catch (const ReleaseDownloadError& e) {
        return messageOf(e);
    } catch (const PackageVerificationError& e) {
        return messageOf(e);
    } catch (const ManagerAPIError& e) {
        return messageOf(e);
    } catch (...) {
    }
    return fallback();
}

} // namespace varnel
