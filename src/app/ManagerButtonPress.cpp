#include "ManagerButtonPress.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

namespace varnel {

void ManagerButtonPress::press(QQuickItem* button) {
    if (button == nullptr)
        return;
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(button, &down);
    QCoreApplication::sendEvent(button, &up);
}

} // namespace varnel
