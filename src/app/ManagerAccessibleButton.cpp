#include "ManagerAccessibleButton.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace varnel {

namespace {

// The "Accessible" attached object of the item, if QML gave it one: Qt Quick makes it a child of
// the item, and only items that have one are in the accessibility tree.
QObject* accessibleAttached(const QObject* item) {
    for (QObject* child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    }
    return nullptr;
}

QAccessibleInterface* buttonInterface(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !item->inherits("QQuickAbstractButton") || !accessibleAttached(item))
        return nullptr;
    return new ManagerAccessibleButton(item);
}

} // namespace

ManagerAccessibleButton::ManagerAccessibleButton(QQuickItem* button) : QAccessibleObject(button) {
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

QQuickItem* ManagerAccessibleButton::button() const {
    return static_cast<QQuickItem*>(object());
}

QObject* ManagerAccessibleButton::attached() const {
    return accessibleAttached(button());
}

QAccessibleInterface* ManagerAccessibleButton::parent() const {
    // The nearest ancestor Qt describes, or the window for the window's content.
    QQuickWindow* window = button()->window();
    const QQuickItem* content = window ? window->contentItem() : nullptr;
    for (QQuickItem* ancestor = button()->parentItem(); ancestor;
         ancestor = ancestor->parentItem()) {
        if (ancestor == content)
            return QAccessible::queryAccessibleInterface(window);
        if (QAccessibleInterface* described = QAccessible::queryAccessibleInterface(ancestor))
            return described;
    }
    return nullptr;
}

// A button is a leaf: its label and icon are its name.
QAccessibleInterface* ManagerAccessibleButton::child(int) const {
    return nullptr;
}

int ManagerAccessibleButton::childCount() const {
    return 0;
}

int ManagerAccessibleButton::indexOfChild(const QAccessibleInterface*) const {
    return -1;
}

QAccessibleInterface* ManagerAccessibleButton::childAt(int, int) const {
    return nullptr;
}

QWindow* ManagerAccessibleButton::window() const {
    return button()->window();
}

QRect ManagerAccessibleButton::rect() const {
    const QQuickWindow* window = button()->window();
    if (!window)
        return {};
    const QPoint origin = window->mapToGlobal(button()->mapToScene(QPointF(0, 0)).toPoint());
    return {origin, button()->size().toSize()};
}

QString ManagerAccessibleButton::text(QAccessible::Text type) const {
    const QObject* properties = attached();
    if (!properties)
        return {};
    switch (type) {
    case QAccessible::Name:
        return properties->property("name").toString();
    case QAccessible::Description:
        return properties->property("description").toString();
    default:
        return {};
    }
}

QAccessible::Role ManagerAccessibleButton::role() const {
    const QObject* properties = attached();
    const int role = properties ? properties->property("role").toInt() : 0;
    return role == QAccessible::NoRole ? QAccessible::Button : QAccessible::Role(role);
}

QAccessible::State ManagerAccessibleButton::state() const {
    const QQuickItem* item = button();
    const QQuickWindow* window = item->window();
    QAccessible::State state;
    state.invisible =
        !window || !window->isVisible() || !item->isVisible() || qFuzzyIsNull(item->opacity());
    state.disabled = !item->isEnabled();
    state.focusable = item->isEnabled() && item->activeFocusOnTab();
    state.focused = item->hasActiveFocus();
    state.pressed = item->property("pressed").toBool();
    state.checkable = item->property("checkable").toBool();
    state.checked = state.checkable && item->property("checked").toBool();
    return state;
}

void* ManagerAccessibleButton::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
}

QStringList ManagerAccessibleButton::actionNames() const {
    QStringList names{pressAction()};
    if (state().focusable)
        names.append(setFocusAction());
    return names;
}

void ManagerAccessibleButton::doAction(const QString& actionName) {
    QQuickItem* item = button();
    if (!item->isEnabled())
        return;
    if (actionName == pressAction())
        QMetaObject::invokeMethod(item, "clicked");
    else if (actionName == setFocusAction() && item->activeFocusOnTab())
        item->forceActiveFocus(Qt::OtherFocusReason);
}

QStringList ManagerAccessibleButton::keyBindingsForAction(const QString&) const {
    return {};
}

void installManagerAccessibility() {
    QAccessible::installFactory(&buttonInterface);
}

} // namespace varnel
