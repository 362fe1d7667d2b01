#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace varnel {

// The sign-in card in its two wordings: a first sign-in, or a retry of a stored session that
// could not be checked.
struct SignInPresentation {
    QString title;
    QString introduction;
    QString mainActionTitle;
    QString mainActionIcon; // "arrow-clockwise" or "person-circle"
    bool showsNewSignIn = false;

    QVariantMap toVariantMap() const;
};

SignInPresentation presentSignIn(bool canRetryRestore);

// "Produkte werden geladen …" while the library reloads, else "Noch keine Produkte".
QString emptyLibraryTitle(bool isReloading);

// The removal dialog's message for the components of a pending removal, joined by ", " in their
// order; empty when no removal is pending.
QString removalConfirmationMessage(const std::optional<QStringList>& componentNames);

} // namespace varnel
