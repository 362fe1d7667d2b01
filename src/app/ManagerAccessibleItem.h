#pragma once

#include <QAccessibleObject>
#include <QList>

class QQuickItem;

namespace varnel {

// What assistive technology learns of an item of the views that Qt 6.4 describes wrongly. Qt's
// own description reads a control's role from its class, whatever the views set, and reports
// every label focusable; a progress bar has neither name nor value, a scroll bar a range of 0 to
// 0, a dialog's button row is a "page tab list", and a button's "Press" action does nothing.
//
// The base places the item in the tree where Qt places it: its parent is the nearest ancestor Qt
// describes (an item with an "Accessible" attached object that is not ignored), or the window for
// the window's content; it has no children unless a kind lists them. Its name and description are
// what the views give it, the name falling back to the item's text. Qt drops the interface with
// the item.
class ManagerAccessibleItem : public QAccessibleObject {
public:
    explicit ManagerAccessibleItem(QQuickItem* item);

    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QWindow* window() const override;
    QRect rect() const override;
    QString text(QAccessible::Text type) const override;
    // Shown or not, enabled or not; focusable only while enabled and taking Tab focus.
    QAccessible::State state() const override;

protected:
    QQuickItem* item() const;
    // The item's "Accessible" attached object, which holds what the views say of it.
    QObject* attached() const;
    // The name when the views give none.
    virtual QString shownText() const;
    // The items below this one that Qt describes, in order; a leaf has none.
    virtual QList<QQuickItem*> describedChildren() const;
};

// Makes the views' items of the kinds Qt describes wrongly described by ManagerAccessibleItem's
// kinds: buttons (ManagerAccessibleButton), labels, progress bars, scroll bars and dialog button
// rows. Installing again changes nothing;
// Qt asks the factory installed last first.
void installManagerAccessibility();

} // namespace varnel
