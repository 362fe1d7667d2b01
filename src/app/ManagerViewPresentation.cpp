#include "ManagerViewPresentation.h"

#include "common/ManagerLocalization.h"

namespace varnel {

SignInPresentation presentSignIn(bool canRetryRestore) {
    if (canRetryRestore) {
        return {managerText(QStringLiteral("Verbindung prüfen")),
                managerText(QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht "
                                           "geprüft werden. Bitte die Verbindung prüfen und "
                                           "erneut versuchen.")),
                managerText(QStringLiteral("Erneut versuchen")), QStringLiteral("arrow-clockwise"),
                true};
    }
    return {managerText(QStringLiteral("Willkommen")),
            managerText(QStringLiteral("Hier installieren und aktualisieren Sie Ihre Varnel-"
                                       "Produkte. Die Anmeldung öffnet den Browser des Systems.")),
            managerText(QStringLiteral("Anmelden")), QStringLiteral("person-circle"), false};
}

QVariantMap SignInPresentation::toVariantMap() const {
    return {
        {QStringLiteral("title"), title},
        {QStringLiteral("introduction"), introduction},
        {QStringLiteral("mainActionTitle"), mainActionTitle},
        {QStringLiteral("mainActionIcon"), mainActionIcon},
        {QStringLiteral("showsNewSignIn"), showsNewSignIn},
    };
}

QString emptyLibraryTitle(bool isReloading) {
    return managerText(isReloading ? QStringLiteral("Produkte werden geladen …")
                                   : QStringLiteral("Noch keine Produkte"));
}

QString removalConfirmationMessage(const std::optional<QStringList>& componentNames) {
    if (!componentNames)
        return {};
    return managerText(QStringLiteral("Entfernt werden: %@. Ihre eigenen Presets bleiben "
                                      "erhalten."),
                       {componentNames->join(QStringLiteral(", "))});
}

} // namespace varnel
