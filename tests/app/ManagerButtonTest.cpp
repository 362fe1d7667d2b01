#include "AppTestSupport.h"
#include "ManagerQmlEngine.h"
#include "TemporaryHome.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace varnel {
namespace {

// A view made from QML text that can use the manager's module, over a resource folder without
// optional images.
class QmlView {
public:
    QmlView() { prepareManagerQmlEngine(engine_, resources_.path()); }

    std::unique_ptr<QObject> create(const char* qml) {
        QQmlComponent component(&engine_);
        component.setData(QByteArrayLiteral("import QtQuick\n"
                                            "import QtQuick.Controls.Basic\n"
                                            "import Varnel.Manager\n") +
                              qml,
                          QUrl());
        std::unique_ptr<QObject> view(component.create());
        EXPECT_TRUE(view) << component.errorString().toStdString();
        return view;
    }

private:
    test::TemporaryHome resources_;
    QQmlEngine engine_;
};

// A window with one button, "Anmelden", that counts its clicks in `clicks`, and an action,
// "Anmelden" too, that counts its triggers in `triggers` (given to the button where a test says).
const char* const clickCountingWindow = "Window {\n"
                                        "    id: root\n"
                                        "    property alias button: button\n"
                                        "    property alias action: action\n"
                                        "    property int clicks: 0\n"
                                        "    property int triggers: 0\n"
                                        "    visible: true\n"
                                        "    Action {\n"
                                        "        id: action\n"
                                        "        text: \"Anmelden\"\n"
                                        "        onTriggered: root.triggers += 1\n"
                                        "    }\n"
                                        "    ManagerButton {\n"
                                        "        id: button\n"
                                        "        text: \"Anmelden\"\n"
                                        "        Accessible.name: text\n"
                                        "        onClicked: root.clicks += 1\n"
                                        "    }\n"
                                        "}\n";

// A person with a screen reader presses a button through its accessibility action: the button
// clicks as under the keyboard, with everything a click does (the check state, the button's
// action, clicked); a button that cannot be pressed offers no action and does nothing.
struct PressRow {
    const char* name;
    bool enabled;
    bool checkable;
    bool withAction;
    // What the press did.
    bool offered;
    int clicks;
    int triggers;
    bool checked;

    friend void PrintTo(const PressRow& row, std::ostream* out) { *out << row.name; }
};

class ManagerButtonTest : public testing::TestWithParam<PressRow> {};

TEST_P(ManagerButtonTest, ThePressActionClicksLikeTheKeyboard) {
    const PressRow& row = GetParam();
    QmlView view;
    const std::unique_ptr<QObject> window = view.create(clickCountingWindow);
    ASSERT_TRUE(window);
    auto* button = window->property("button").value<QQuickItem*>();
    auto* action = window->property("action").value<QObject*>();
    ASSERT_NE(button, nullptr);
    ASSERT_NE(action, nullptr);
    // The action decides what its button can do.
    QObject* decides = row.withAction ? action : static_cast<QObject*>(button);
    decides->setProperty("checkable", row.checkable);
    decides->setProperty("enabled", row.enabled);
    if (row.withAction)
        button->setProperty("action", QVariant::fromValue(action));
    ASSERT_EQ(button->isEnabled(), row.enabled);

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Anmelden"));
    QAccessibleActionInterface* actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames().contains(QAccessibleActionInterface::pressAction()),
              row.offered);
    actions->doAction(QAccessibleActionInterface::pressAction());

    EXPECT_EQ(window->property("clicks").toInt(), row.clicks);
    EXPECT_EQ(window->property("triggers").toInt(), row.triggers);
    EXPECT_EQ(button->property("checked").toBool(), row.checked);
    EXPECT_EQ(accessible->state().checked, row.checked);
    EXPECT_EQ(action->property("checked").toBool(), row.withAction && row.checked);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManagerButtonTest,
    testing::Values(PressRow{"plain", true, false, false, true, 1, 0, false},
                    PressRow{"checkable", true, true, false, true, 1, 0, true},
                    PressRow{"action", true, false, true, true, 1, 1, false},
                    PressRow{"checkableAction", true, true, true, true, 1, 1, true},
                    PressRow{"disabled", false, true, false, false, 0, 0, false},
                    PressRow{"disabledAction", false, true, true, false, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A desktop user presses the focused button with Return or Enter as with Space: each key clicks
// it once, with everything a click does (a button's action triggers too), and a key held down
// does not click it again.
TEST(ManagerButtonKeyTest, ReturnEnterAndSpacePressTheFocusedButton) {
    const struct {
        const char* key;
        Qt::Key code;
    } keys[] = {{"Space", Qt::Key_Space}, {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}};
    for (const auto& key : keys) {
        for (const bool withAction : {false, true}) {
            SCOPED_TRACE(std::string(key.key) + (withAction ? " with an action" : ""));
            QmlView view;
            const std::unique_ptr<QObject> object = view.create(clickCountingWindow);
            auto* window = qobject_cast<QQuickWindow*>(object.get());
            ASSERT_NE(window, nullptr);
            auto* button = window->property("button").value<QQuickItem*>();
            if (withAction)
                button->setProperty("action", window->property("action"));
            button->forceActiveFocus(Qt::TabFocusReason);

            test::typeKey(*window, key.code);
            EXPECT_EQ(window->property("clicks").toInt(), 1);
            EXPECT_EQ(window->property("triggers").toInt(), withAction ? 1 : 0);
            QKeyEvent held(QEvent::KeyPress, key.code, Qt::NoModifier, QString(), true);
            QCoreApplication::sendEvent(window, &held);
            EXPECT_EQ(window->property("clicks").toInt(), 1);
        }
    }
}

// A button sits in the accessibility tree where Qt puts it: its parent is the nearest described
// ancestor that is not ignored (or the window for the window's content) and lists it among its
// children. A button destroyed while its description is held takes the description with it.
TEST(ManagerAccessibleButtonTest, TheButtonSitsInTheTreeAndLeavesItWithTheButton) {
    QmlView view;
    const std::unique_ptr<QObject> window =
        view.create("Window {\n"
                    "    property alias group: group\n"
                    "    property alias inner: inner\n"
                    "    property alias passed: passed\n"
                    "    property alias outer: outer\n"
                    "    visible: true\n"
                    "    Pane {\n"
                    "        id: group\n"
                    "        Accessible.role: Accessible.Grouping\n"
                    "        Accessible.name: \"Produkt\"\n"
                    "        Column {\n"
                    "            ManagerButton {\n"
                    "                id: inner\n"
                    "                text: \"Installieren\"\n"
                    "                Accessible.name: text\n"
                    "            }\n"
                    "            Pane {\n"
                    "                Accessible.ignored: true\n"
                    "                ManagerButton {\n"
                    "                    id: passed\n"
                    "                    text: \"Entfernen\"\n"
                    "                    Accessible.name: text\n"
                    "                }\n"
                    "            }\n"
                    "        }\n"
                    "    }\n"
                    "    ManagerButton {\n"
                    "        id: outer\n"
                    "        y: 200\n"
                    "        text: \"Abmelden\"\n"
                    "        Accessible.name: text\n"
                    "    }\n"
                    "}\n");
    ASSERT_TRUE(window);
    const auto item = [&](const char* name) { return window->property(name).value<QQuickItem*>(); };
    const struct {
        const char* button;
        QObject* parent;
    } rows[] = {{"inner", item("group")}, {"passed", item("group")}, {"outer", window.get()}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item(row.button));
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Button);
        QAccessibleInterface* parent = accessible->parent();
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(parent, QAccessible::queryAccessibleInterface(row.parent));
        const int index = parent->indexOfChild(accessible);
        ASSERT_GE(index, 0);
        EXPECT_EQ(parent->child(index), accessible);
    }

    QQuickItem* inner = item("inner");
    const QAccessible::Id id = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(inner));
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(item("group"));
    const int children = group->childCount();
    delete inner;
    EXPECT_EQ(QAccessible::accessibleInterface(id), nullptr);
    EXPECT_EQ(group->childCount(), children - 1);
}

// A flat button, like the sign-in card's export link, draws its label in the colour the view
// gives the button, as a framed one does; the Basic style alone would draw it in the window's
// text colour.
TEST(ManagerButtonLabelTest, TheLabelTakesTheButtonsTextColour) {
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "flat" : "framed");
        QmlView view;
        const std::unique_ptr<QObject> pane =
            view.create("Pane {\n"
                        "    property alias button: button\n"
                        "    palette.windowText: \"white\"\n"
                        "    ManagerButton {\n"
                        "        id: button\n"
                        "        text: \"Support-Diagnose exportieren\"\n"
                        "        palette.buttonText: \"#c8a24a\"\n"
                        "    }\n"
                        "}\n");
        ASSERT_TRUE(pane);
        auto* button = pane->property("button").value<QQuickItem*>();
        ASSERT_NE(button, nullptr);
        button->setProperty("flat", flat);
        auto* label = button->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->property("color").value<QColor>(), QColor(u"#c8a24a"));
    }
}

} // namespace
} // namespace varnel
