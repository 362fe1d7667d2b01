#include "ManagerViewPresentation.h"

#include "common/ManagerLocalization.h"

namespace varnel {

QString ManagerViewPresentation::text(const QString& key) {
    return managerText(key);
}

SignInPresentation ManagerViewPresentation::signIn(bool canRetryRestore) {
    if (canRetryRestore) {
        return {managerText(QStringLiteral("Verbindung prüfen")),
                managerText(QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht "
                                           "geprüft werden. Bitte die Verbindung prüfen und "
                                           "erneut versuchen.")),
                managerText(QStringLiteral("Erneut versuchen")), SignInCard::Icon::arrowClockwise,
                true};
    }
    return {managerText(QStringLiteral("Willkommen")),
            managerText(QStringLiteral("Hier installieren und aktualisieren Sie Ihre Varnel-"
                                       "Produkte. Die Anmeldung öffnet den Browser des Systems.")),
            managerText(QStringLiteral("Anmelden")), SignInCard::Icon::personCircle, false};
}

QString ManagerViewPresentation::emptyLibraryTitle(bool isReloading) {
    return managerText(isReloading ? QStringLiteral("Produkte werden geladen …")
                                   : QStringLiteral("Noch keine Produkte"));
}

QString ManagerViewPresentation::removalTitle() {
    return managerText(QStringLiteral("Varnel Synthesizer entfernen?"));
}

QString ManagerViewPresentation::removalMessage(const QStringList& componentNames) {
    return managerText(QStringLiteral("Entfernt werden: %@. Ihre eigenen Presets bleiben "
                                      "erhalten."),
                       {componentNames.join(QStringLiteral(", "))});
}

} // namespace varnel
