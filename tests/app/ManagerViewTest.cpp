#include "EventLoopWait.h"
#include "ManagerQmlEngine.h"
#include "ManagerWindowPresenter.h"
#include "QtPrinting.h"
#include "TemporaryHome.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;

const char* const windowSource = R"(
import QtQuick
import QtQuick.Window
import Varnel.Manager

Window {
    id: window
    required property QtObject presenter
    width: 960
    height: 700
    ManagerView {
        anchors.fill: parent
        presenter: window.presenter
    }
}
)";

// The shown button that screen readers know by this name, if any.
QQuickItem* findButton(QQuickItem* item, const QString& name) {
    if (!item->isVisible())
        return nullptr;
    if (item->inherits("QQuickAbstractButton")) {
        const QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
        if (accessible && accessible->text(QAccessible::Name) == name)
            return item;
    }
    for (auto* child : item->childItems()) {
        if (auto* found = findButton(child, name))
            return found;
    }
    return nullptr;
}

// How many shown items of the class there are.
int shownItemsOf(QQuickItem* item, const char* className) {
    if (!item->isVisible())
        return 0;
    int count = item->inherits(className) ? 1 : 0;
    for (auto* child : item->childItems())
        count += shownItemsOf(child, className);
    return count;
}

// The view over a presenter whose actions only record that they were called.
class ManagerViewTest : public ::testing::Test {
protected:
    ManagerViewTest() {
        prepareManagerQmlEngine(engine, resources.path());
        component.setData(windowSource, QUrl(u"qrc:/manager-view-test/Window.qml"_s));
    }

    ManagerWindowActions recordingActions() {
        const auto record = [this](QString name) { return [this, name] { calls.append(name); }; };
        ManagerWindowActions actions;
        actions.exportDiagnostics = record(u"export"_s);
        actions.refreshLibrary = record(u"refresh"_s);
        actions.signOut = record(u"signOut"_s);
        actions.closeNotice = record(u"closeNotice"_s);
        actions.confirmUninstall = record(u"confirmUninstall"_s);
        actions.cancelUninstall = record(u"cancelUninstall"_s);
        return actions;
    }

    // Shows the window over `state`; empty when the view could not be made.
    std::unique_ptr<QQuickWindow> show(const ManagerWindowState& state) {
        presenter.setState(state);
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{u"presenter"_s, QVariant::fromValue(&presenter)}}));
        EXPECT_TRUE(object) << component.errorString().toStdString();
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(object.release()));
        if (window) {
            window->show();
            test::runEventsUntil([&] { return window->isExposed(); });
        }
        return window;
    }

    test::TemporaryHome resources; // no optional images
    QQmlEngine engine;
    QQmlComponent component{&engine};
    QStringList calls;
    ManagerWindowPresenter presenter{recordingActions()};
};

// While the actions are locked the header's refresh and sign-out and the empty library's reload
// cannot be pressed; the export and the banner's close button still can.
TEST_F(ManagerViewTest, TheLockLeavesOnlyTheExportAndTheBannerClose) {
    const struct {
        const char* button;
        const char* call;
        bool worksWhileLocked;
    } buttons[] = {
        {"Aktualisieren", "refresh", false},
        {"Abmelden", "signOut", false},
        {"Bibliothek erneut laden", "refresh", false},
        {"Support-Diagnose exportieren", "export", true},
        {"Meldung schließen", "closeNotice", true},
    };
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        ManagerWindowState state;
        state.screen = ManagerScreen::library;
        state.notice = u"Das Produkt wurde entfernt. Eigene Presets bleiben erhalten."_s;
        state.actionsLocked = locked;
        const auto window = show(state);
        ASSERT_TRUE(window);
        for (const auto& b : buttons) {
            SCOPED_TRACE(b.button);
            QQuickItem* button = findButton(window->contentItem(), QString::fromUtf8(b.button));
            ASSERT_NE(button, nullptr);
            const bool works = !locked || b.worksWhileLocked;
            EXPECT_EQ(button->isEnabled(), works);
            calls.clear();
            QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
                QAccessibleActionInterface::pressAction());
            EXPECT_EQ(calls, works ? QStringList{QString::fromLatin1(b.call)} : QStringList{});
        }
    }
}

// The header's small progress indicator shows while the library reloads, whatever it lists.
TEST_F(ManagerViewTest, TheHeaderShowsAReloadWhateverTheListHolds) {
    for (const bool listed : {false, true}) {
        for (const bool reloading : {false, true}) {
            SCOPED_TRACE(testing::Message() << "listed " << listed << ", reloading " << reloading);
            ManagerWindowState state;
            state.screen = ManagerScreen::library;
            if (listed)
                state.products = {{u"de.varnelaudio.varnelsynthesizer"_s, 1}};
            state.isReloading = reloading;
            const auto window = show(state);
            ASSERT_TRUE(window);
            EXPECT_EQ(shownItemsOf(window->contentItem(), "QQuickBusyIndicator"),
                      reloading ? 1 : 0);
        }
    }
}

// Every way of closing the removal dialog but its confirming button clears the pending removal
// and confirms nothing. The confirming button confirms first, what is pending at the press, and
// the dialog clears the pending removal only as it closes.
TEST_F(ManagerViewTest, TheRemovalDialogConfirmsOnlyByItsButton) {
    const struct {
        const char* way;
        std::function<void(QQuickWindow&)> close;
        QStringList calls;
    } ways[] = {
        {"its cancel button",
         [](QQuickWindow& window) {
             QQuickItem* button = findButton(window.contentItem(), u"Abbrechen"_s);
             ASSERT_NE(button, nullptr);
             QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
                 QAccessibleActionInterface::pressAction());
         },
         {u"cancelUninstall"_s}},
        {"Escape",
         [](QQuickWindow& window) {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(&window, &press);
             QCoreApplication::sendEvent(&window, &release);
         },
         {u"cancelUninstall"_s}},
        {"a click outside",
         [](QQuickWindow& window) {
             const QPointF corner(4, 4);
             QMouseEvent press(QEvent::MouseButtonPress, corner, window.mapToGlobal(corner),
                               Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
             QMouseEvent release(QEvent::MouseButtonRelease, corner, window.mapToGlobal(corner),
                                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
             QCoreApplication::sendEvent(&window, &press);
             QCoreApplication::sendEvent(&window, &release);
         },
         {u"cancelUninstall"_s}},
        {"\"Produkt entfernen\"",
         [](QQuickWindow& window) {
             QQuickItem* button = findButton(window.contentItem(), u"Produkt entfernen"_s);
             ASSERT_NE(button, nullptr);
             QAccessible::queryAccessibleInterface(button)->actionInterface()->doAction(
                 QAccessibleActionInterface::pressAction());
         },
         {u"confirmUninstall"_s, u"cancelUninstall"_s}},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        ManagerWindowState state;
        state.screen = ManagerScreen::library;
        state.actionsLocked = true;
        state.pendingUninstallComponents = QStringList{u"VST3"_s, u"Standalone-App"_s};
        const auto window = show(state);
        ASSERT_TRUE(window);
        const auto dialogShown = [&] {
            return findButton(window->contentItem(), u"Produkt entfernen"_s) != nullptr;
        };
        // Popups open and close over a few turns of the event loop.
        test::runEventsUntil(dialogShown);
        calls.clear();
        w.close(*window);
        test::runEventsUntil([&] { return !dialogShown(); });
        EXPECT_EQ(calls, w.calls);
    }
}

} // namespace
} // namespace varnel
