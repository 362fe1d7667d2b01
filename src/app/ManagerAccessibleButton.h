#pragma once

#include "ManagerAccessibleItem.h"

#include <QAccessibleActionInterface>

namespace varnel {

// What assistive technology learns of a Qt Quick button of the views (a button, a menu's command
// or the menu bar's title). Qt 6.4 describes Quick items without their enabled state: a
// greyed-out button is announced as enabled, sensitive and focusable, and its "Press" action does
// nothing. This interface reports the state the button is drawn in (disabled, focusable only
// while it can take focus, pressed, checked), and offers "Press" only while the button is
// enabled: it clicks the button as the keyboard does, so a checkable button toggles and a
// button's action (a menu's command) runs.
class ManagerAccessibleButton : public ManagerAccessibleItem, public QAccessibleActionInterface {
public:
    explicit ManagerAccessibleButton(QQuickItem* button);
    ~ManagerAccessibleButton() override;
    ManagerAccessibleButton(const ManagerAccessibleButton&) = delete;
    ManagerAccessibleButton& operator=(const ManagerAccessibleButton&) = delete;

    QString text(QAccessible::Text type) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

protected:
    QString shownText() const override;

private:
    QMetaObject::Connection enabledWatch;
};

} // namespace varnel
