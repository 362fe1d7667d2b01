#include "ManagerAccessibleButton.h"

#include "ManagerButtonPress.h"

#include <QQuickItem>

namespace varnel {

ManagerAccessibleButton::ManagerAccessibleButton(QQuickItem* button)
    : ManagerAccessibleItem(button) {
    // Qt Quick tells nobody that an item's enabled state changed; a screen reader that keeps the
    // states it was told would go on announcing the old one.
    enabledWatch = QObject::connect(button, &QQuickItem::enabledChanged, button, [button] {
        QAccessible::State changed;
        changed.disabled = true;
        changed.focusable = true;
        QAccessibleStateChangeEvent event(button, changed);
        QAccessible::updateAccessibility(&event);
    });
}

// Qt deletes the interface when the button is destroyed, and may drop and recreate it while the
// button lives: each interface takes its watch along so they do not pile up.
ManagerAccessibleButton::~ManagerAccessibleButton() {
    QObject::disconnect(enabledWatch);
}

QString ManagerAccessibleButton::text(QAccessible::Text type) const {
    const QString given = ManagerAccessibleItem::text(type);
    // A name Qt took from the text carries the mnemonic's marker.
    if (type == QAccessible::Name && given == item()->property("text").toString())
        return shownText();
    return given;
}

// The text as the button shows it: a single "&" marks the mnemonic and is not shown, "&&" shows
// one.
QString ManagerAccessibleButton::shownText() const {
    const QString text = item()->property("text").toString();
    QString shown;
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] == u'&' && index + 1 < text.size())
            ++index;
        shown += text[index];
    }
    return shown;
}

QAccessible::Role ManagerAccessibleButton::role() const {
    // Qt 6.4 calls the menu bar's title a menu bar; it is an item of the bar.
    if (item()->inherits("QQuickMenuBarItem"))
        return QAccessible::MenuItem;
    const QObject* properties = attached();
    const int role = properties ? properties->property("role").toInt() : 0;
    return role == QAccessible::NoRole ? QAccessible::Button : QAccessible::Role(role);
}

QAccessible::State ManagerAccessibleButton::state() const {
    QAccessible::State state = ManagerAccessibleItem::state();
    state.pressed = item()->property("pressed").toBool();
    state.checkable = item()->property("checkable").toBool();
    state.checked = state.checkable && item()->property("checked").toBool();
    return state;
}

void* ManagerAccessibleButton::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
}

// A button that cannot be pressed offers nothing, so that a screen reader's request to press it
// is answered as failed.
QStringList ManagerAccessibleButton::actionNames() const {
    QStringList names;
    if (!item()->isEnabled())
        return names;
    names.append(pressAction());
    if (state().focusable)
        names.append(setFocusAction());
    return names;
}

void ManagerAccessibleButton::doAction(const QString& actionName) {
    if (!actionNames().contains(actionName))
        return;
    QQuickItem* button = item();
    if (actionName == pressAction()) {
        ManagerButtonPress::press(button);
    } else {
        button->forceActiveFocus(Qt::OtherFocusReason);
    }
}

QStringList ManagerAccessibleButton::keyBindingsForAction(const QString&) const {
    return {};
}

} // namespace varnel
