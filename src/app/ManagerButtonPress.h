#pragma once

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqml.h>

namespace varnel {

// Presses a Qt Quick button as the Space key presses the focused one: Qt's whole click, the check
// state, the button's action, then clicked. Qt 6.4's Quick buttons have no method that clicks,
// and emitting `clicked` alone triggers no action and toggles nothing. The accessible "Press" and
// the views' Return and Enter press through here.
class ManagerButtonPress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    Q_INVOKABLE static void press(QQuickItem* button);
};

} // namespace varnel
