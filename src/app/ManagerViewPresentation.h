#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqml.h>

namespace varnel {

// The symbol of the sign-in card's main button.
namespace SignInCard {
Q_NAMESPACE
QML_ELEMENT

enum class Icon { arrowClockwise, personCircle };
Q_ENUM_NS(Icon)

} // namespace SignInCard

// The sign-in card in its two wordings: a first sign-in, or a retry of a stored session that
// could not be checked. Its icon goes to QML as int, as the card's enumerations do.
struct SignInPresentation {
    Q_GADGET
    QML_VALUE_TYPE(signInPresentation)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString introduction MEMBER introduction CONSTANT)
    Q_PROPERTY(QString mainActionTitle MEMBER mainActionTitle CONSTANT)
    Q_PROPERTY(int mainActionIcon READ mainActionIconValue CONSTANT) // SignInCard::Icon
    Q_PROPERTY(bool showsNewSignIn MEMBER showsNewSignIn CONSTANT)

public:
    QString title;
    QString introduction;
    QString mainActionTitle;
    SignInCard::Icon mainActionIcon = SignInCard::Icon::personCircle;
    bool showsNewSignIn = false;

    int mainActionIconValue() const { return static_cast<int>(mainActionIcon); }

    friend bool operator==(const SignInPresentation&, const SignInPresentation&) = default;
};

// The window's own view rules, as QML calls them: each a function of what it is given alone.
// The card's and the activity panel's rules reach QML through the card list.
class ManagerViewPresentation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A fixed text of the window, looked up with its German text as the key.
    Q_INVOKABLE static QString text(const QString& key);
    Q_INVOKABLE static varnel::SignInPresentation signIn(bool canRetryRestore);
    // "Produkte werden geladen …" while the library reloads, else "Noch keine Produkte".
    Q_INVOKABLE static QString emptyLibraryTitle(bool isReloading);
    // One managed product, one title, whichever product the removal names.
    Q_INVOKABLE static QString removalTitle();
    // The components of the pending removal, joined by ", " in their order.
    Q_INVOKABLE static QString removalMessage(const QStringList& componentNames);
};

} // namespace varnel
