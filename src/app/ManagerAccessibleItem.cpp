#include "ManagerAccessibleItem.h"
#include "ManagerAccessibleButton.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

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

// Whether Qt lists the item in the tree: it has the attached object and is not ignored.
bool isDescribed(const QQuickItem* item) {
    const QObject* attached = accessibleAttached(item);
    return attached && !attached->property("ignored").toBool();
}

// A label: static text, or a heading where the views mark it so (ManagerHeading, which keeps
// that role when Qt resets it). Qt 6.4 announces every label as focusable static text whatever
// the views mark it; this one takes no focus unless it takes Tab focus.
class AccessibleText final : public ManagerAccessibleItem {
public:
    using ManagerAccessibleItem::ManagerAccessibleItem;

    QAccessible::Role role() const override {
        const QObject* properties = attached();
        return properties && properties->property("role").toInt() == QAccessible::Heading
                   ? QAccessible::Heading
                   : QAccessible::StaticText;
    }
};

// A control showing a value within a range, read by screen readers through the value interface.
class AccessibleRange : public ManagerAccessibleItem, public QAccessibleValueInterface {
public:
    using ManagerAccessibleItem::ManagerAccessibleItem;

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return nullptr;
    }

protected:
    double number(const char* property) const { return item()->property(property).toDouble(); }
};

// A progress bar: its value between its "from" and "to". Its name is what the views give it (the
// progress line); nobody but the program moves it.
class AccessibleProgressBar final : public AccessibleRange {
public:
    using AccessibleRange::AccessibleRange;

    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QVariant currentValue() const override { return number("value"); }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return number("to"); }
    QVariant minimumValue() const override { return number("from"); }
    QVariant minimumStepSize() const override { return 0.0; }
};

// A scroll bar: its position, the fraction of the content scrolled past, runs from 0 to what is
// left beside the shown fraction ("size"); setting it scrolls the content.
class AccessibleScrollBar final : public AccessibleRange {
public:
    using AccessibleRange::AccessibleRange;

    QAccessible::Role role() const override { return QAccessible::ScrollBar; }
    QVariant currentValue() const override { return number("position"); }
    void setCurrentValue(const QVariant& value) override {
        const double maximum = maximumValue().toDouble();
        item()->setProperty("position", std::clamp(value.toDouble(), 0.0, maximum));
    }
    QVariant maximumValue() const override { return std::max(0.0, 1.0 - number("size")); }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return number("stepSize"); }
};

void collectDescribed(QQuickItem* item, QList<QQuickItem*>& found) {
    for (QQuickItem* child : item->childItems()) {
        if (isDescribed(child))
            found.append(child);
        else
            collectDescribed(child, found);
    }
}

// A dialog's row of buttons: a plain container of its buttons (Qt 6.4 calls it a page tab list,
// which makes screen readers announce tabs).
class AccessibleButtonRow final : public ManagerAccessibleItem {
public:
    using ManagerAccessibleItem::ManagerAccessibleItem;

    QAccessible::Role role() const override { return QAccessible::Pane; }

protected:
    QList<QQuickItem*> describedChildren() const override {
        QList<QQuickItem*> found;
        collectDescribed(item(), found);
        return found;
    }
};

template <typename Kind> QAccessibleInterface* make(QQuickItem* item) {
    return new Kind(item);
}

// By the item's class: Qt creates an item's interface as soon as QML gives it the attached
// object, before QML sets what the object holds.
QAccessibleInterface* describe(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !accessibleAttached(item))
        return nullptr;
    static const struct {
        const char* className;
        QAccessibleInterface* (*make)(QQuickItem*);
    } kinds[] = {
        {"QQuickAbstractButton", &make<ManagerAccessibleButton>},
        {"QQuickLabel", &make<AccessibleText>},
        {"QQuickProgressBar", &make<AccessibleProgressBar>},
        {"QQuickScrollBar", &make<AccessibleScrollBar>},
        {"QQuickDialogButtonBox", &make<AccessibleButtonRow>},
    };
    for (const auto& kind : kinds) {
        if (item->inherits(kind.className))
            return kind.make(item);
    }
    return nullptr;
}

} // namespace

ManagerAccessibleItem::ManagerAccessibleItem(QQuickItem* item) : QAccessibleObject(item) {}

QQuickItem* ManagerAccessibleItem::item() const {
    return static_cast<QQuickItem*>(object());
}

QObject* ManagerAccessibleItem::attached() const {
    return accessibleAttached(item());
}

QAccessibleInterface* ManagerAccessibleItem::parent() const {
    QQuickWindow* window = item()->window();
    const QQuickItem* content = window ? window->contentItem() : nullptr;
    for (QQuickItem* ancestor = item()->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        if (ancestor == content)
            return QAccessible::queryAccessibleInterface(window);
        if (isDescribed(ancestor))
            return QAccessible::queryAccessibleInterface(ancestor);
    }
    return nullptr;
}

QList<QQuickItem*> ManagerAccessibleItem::describedChildren() const {
    return {};
}

QAccessibleInterface* ManagerAccessibleItem::child(int index) const {
    const QList<QQuickItem*> children = describedChildren();
    if (index < 0 || index >= children.size())
        return nullptr;
    return QAccessible::queryAccessibleInterface(children[index]);
}

int ManagerAccessibleItem::childCount() const {
    return static_cast<int>(describedChildren().size());
}

int ManagerAccessibleItem::indexOfChild(const QAccessibleInterface* child) const {
    const QList<QQuickItem*> children = describedChildren();
    const auto found = std::find(children.begin(), children.end(), child->object());
    return found == children.end() ? -1 : static_cast<int>(found - children.begin());
}

QWindow* ManagerAccessibleItem::window() const {
    return item()->window();
}

QRect ManagerAccessibleItem::rect() const {
    const QQuickWindow* window = item()->window();
    if (!window)
        return {};
    const QPoint origin = window->mapToGlobal(item()->mapToScene(QPointF(0, 0)).toPoint());
    return {origin, item()->size().toSize()};
}

QString ManagerAccessibleItem::text(QAccessible::Text type) const {
    const QObject* properties = attached();
    switch (type) {
    case QAccessible::Name: {
        const QString name = properties ? properties->property("name").toString() : QString();
        return name.isEmpty() ? shownText() : name;
    }
    case QAccessible::Description:
        return properties ? properties->property("description").toString() : QString();
    default:
        return {};
    }
}

QString ManagerAccessibleItem::shownText() const {
    return item()->property("text").toString();
}

QAccessible::State ManagerAccessibleItem::state() const {
    const QQuickItem* shown = item();
    const QQuickWindow* window = shown->window();
    QAccessible::State state;
    state.invisible =
        !window || !window->isVisible() || !shown->isVisible() || qFuzzyIsNull(shown->opacity());
    state.disabled = !shown->isEnabled();
    state.focusable = shown->isEnabled() && shown->activeFocusOnTab();
    state.focused = shown->hasActiveFocus();
    return state;
}

void installManagerAccessibility() {
    QAccessible::installFactory(&describe);
}

} // namespace varnel
