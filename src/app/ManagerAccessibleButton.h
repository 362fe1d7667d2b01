#pragma once

#include <QAccessibleActionInterface>
#include <QAccessibleObject>

class QQuickItem;

namespace varnel {

// What assistive technology learns of a Qt Quick button of the views. Qt 6.4 describes Quick
// items without their enabled state: a greyed-out button is announced as enabled, sensitive and
// focusable, and its "Press" action does nothing. This interface reports the state the button is
// drawn in (disabled, focusable only while it can take focus, pressed, checked) and presses the
// button as the mouse does, only while it is enabled.
class ManagerAccessibleButton : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ManagerAccessibleButton(QQuickItem* button);
    ~ManagerAccessibleButton() override;
    ManagerAccessibleButton(const ManagerAccessibleButton&) = delete;
    ManagerAccessibleButton& operator=(const ManagerAccessibleButton&) = delete;

    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QWindow* window() const override;
    QRect rect() const override;
    QString text(QAccessible::Text type) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

private:
    QQuickItem* button() const;
    // The button's "Accessible" attached object, which holds the name the views give it.
    QObject* attached() const;

    QMetaObject::Connection enabledWatch;
};

// Makes every button of the views (each item deriving from Qt Quick's abstract button) described
// by ManagerAccessibleButton. Installed once; Qt asks the factory installed last first.
void installManagerAccessibility();

} // namespace varnel
