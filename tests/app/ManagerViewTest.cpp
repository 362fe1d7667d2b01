/*
 * Drives the QML ManagerView end to end over a real ManagerViewModel whose environment lives in
 * memory. A fixture prepares the QML engine, compiles a small Window hosting the view, and builds
 * the model; the model's browser openings are recorded, its diagnostics exports counted, and its
 * clock is the world's. Most tests loop over scenario rows: reset the world, backend or tokens,
 * start or sign in the model, show the window, then press buttons, type keys or walk Qt's
 * accessibility tree, waiting on the event loop until the model, focus or layout settles. A token
 * must be stored before start(), which restores the sign-in synchronously.
 */
#include "ManagerQmlEngine.h"
#include "ManagerViewModel.h"
#include "product/ProductUninstallPlanner.h"

#include "AppTestSupport.h"
#include "EventLoopWait.h"
#include "QtPrinting.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "TemporaryHome.h"
#include "TestEnvironment.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QFileInfo>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;
using test::World;

// The window takes its model as a required property and passes it to the ManagerView filling it.
// show() supplies that property when creating the object, so creation cannot go ahead without a
// model.
const char* const windowSource = R"(
import QtQuick
import QtQuick.Window
import Varnel.Manager

Window {
    id: window
    required property ManagerViewModel model
    ManagerView {
        anchors.fill: parent
        model: window.model
    }
}
)";

// Waits until the control of that name has the keyboard focus and draws it.
void awaitFocus(QQuickWindow& window, const QString& name) {
    // The trace names the awaited control, so a failure reported during the wait says which focus
    // never arrived.
    SCOPED_TRACE(name.toStdString());
    test::runEventsUntil([&] { return test::drawnFocus(window) == name; });
}

// Presses the shown button of that name as a screen reader does.
void press(QQuickWindow& window, const QString& name) {
    // An ASSERT in a void helper only returns from the helper; the calling test carries on after a
    // failed press.
    ASSERT_TRUE(test::pressButton(window.contentItem(), name)) << name.toStdString();
}

// How many shown items of the class there are.
int shownItemsOf(QQuickItem* item, const char* className) {
    // The recursion stops at a hidden item, so nothing below it is counted, whatever its own flags
    // say.
    if (!item->isVisible())
        return 0;
    // inherits matches the class and its subclasses by meta-object, so the item itself adds one
    // when it is of the class.
    int count = item->inherits(className) ? 1 : 0;
    for (auto* child : item->childItems())
        count += shownItemsOf(child, className);
    return count;
}

// The view over the session model of the in-memory environment, signed in by a stored token,
// with the product's home in a temporary folder.
class ManagerViewTest : public ::testing::Test {
protected:
    ManagerViewTest() {
        // The engine is prepared before setData because setData compiles the source, whose import
        // of Varnel.Manager must resolve by then.
        prepareManagerQmlEngine(engine, resources.path());
        // The qrc URL only names the source for errors and relative lookups; the text comes from
        // windowSource.
        component.setData(windowSource, QUrl(u"qrc:/manager-view-test/Window.qml"_s));
        // Only this first world gets the home here; startOver and the tests that replace world set
        // it again.
        world->homeDirectory = home.path();
    }

    // Makes the model and lets it restore the sign-in stored, if any.
    ManagerViewModel& start() {
        // The factory captures this, so it reads world, backend and tokens as they are when
        // called. Tests that swap those members before start() therefore hand the new ones to the
        // model.
        model = std::make_unique<ManagerViewModel>(
            [this] { return test::inMemoryEnvironment(world, backend, tokens); },
            ManagerViewModelPlatform{
                .openBrowser =
                    [this](const QUrl& url) {
                        // Every browser opening is recorded and reported as successful, so a login
                        // goes on to wait for the callback. The signing-in walk reads the state
                        // parameter from the first recorded URL.
                        openedURLs.push_back(url);
                        return true;
                    },
                .authenticationLogger = std::make_shared<test::RecordingLogger>(),
                .diagnosticsDestination =
                    [this] {
                        // Each export request is counted and answered with no destination; the
                        // lock test expects exactly one ask after pressing the export.
                        ++exportAsks;
                        return std::optional<QString>();
                    },
                .applicationVersion = [] { return u"1.0.0"_s; },
                .now = [this] { return world->now; },
            });
        // runSync waits for the restore task, so the session state is settled when start()
        // returns.
        test::runSync(model->restoreTask());
        return *model;
    }

    // Makes the model as the shipped, unconfigured build does; the export asks for `destination`.
    ManagerViewModel& startUnconfigured(std::optional<QString> destination = std::nullopt) {
        // The live environment with a default ManagerRuntime is the unconfigured build. Here the
        // browser opening reports failure, the clock is the system's, and the export is answered
        // with the given destination or nullopt.
        model = std::make_unique<ManagerViewModel>(
            [] { return ManagerEnvironment::live(ManagerRuntime{}); },
            ManagerViewModelPlatform{
                .openBrowser = [](const QUrl&) { return false; },
                .authenticationLogger = std::make_shared<test::RecordingLogger>(),
                .diagnosticsDestination = [destination] { return destination; },
                .applicationVersion = [] { return u"1.0.0"_s; },
                .now = &std::chrono::system_clock::now,
            });
        return *model;
    }

    // Must run before start(), since start() restores from the store at once.
    void storeSignIn() { tokens->put(u"refresh-token-0123456789abcdef-1"_s); }

    // A new world, backend and token store, nothing signed in, no page opened.
    void startOver() {
        world = std::make_shared<World>();
        // A new world has no home, so the temporary home is given to it again.
        world->homeDirectory = home.path();
        backend = std::make_shared<test::InMemoryBackend>();
        tokens = std::make_shared<test::InMemoryTokenStore>();
        openedURLs.clear();
    }

    // Makes the model and restores the stored sign-in.
    ManagerViewModel& signIn() {
        storeSignIn();
        start();
        // A plain EXPECT, so a failed sign-in is reported but the caller still gets the model.
        EXPECT_EQ(model->stateCase(), ManagerViewModel::SessionStateCase::signedIn);
        return *model;
    }

    // Shows the window over the model; empty when the view could not be made.
    std::unique_ptr<QQuickWindow> show(ManagerViewModel& shown, QSize size = {960, 700}) {
        // The required model is set as an initial property, before the component finishes creating
        // the window.
        std::unique_ptr<QObject> object(
            component.createWithInitialProperties({{u"model"_s, QVariant::fromValue(&shown)}}));
        EXPECT_TRUE(object) << component.errorString().toStdString();
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(object.release()));
        if (window) {
            window->resize(size);
            window->show();
            // Tests look for items, focus or accessible nodes only once the window is exposed.
            test::runEventsUntil([&] { return window->isExposed(); });
        }
        return window;
    }

    int libraryRequests() const {
        // Counts the requests made to the library URL on the in-memory backend. Tests compare the
        // count before and after a press to see whether a reload reached the model.
        return static_cast<int>(
            backend->requests.count(u"https://backend.example.com/v1/library"_s));
    }

    // A reload that waits for the library's answer: it locks the actions.
    void holdAReload() {
        // With the library held the backend does not answer, so isReloading and the lock last
        // until releaseLibrary is called.
        backend->holdLibrary = true;
        model->refreshLibrary();
        ASSERT_TRUE(model->isReloading());
    }

    test::TemporaryHome resources; // no optional images
    test::TemporaryHome home;
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<test::InMemoryBackend> backend = std::make_shared<test::InMemoryBackend>();
    std::shared_ptr<test::InMemoryTokenStore> tokens = std::make_shared<test::InMemoryTokenStore>();
    // Each start() or startUnconfigured() replaces this and destroys the previous model, so a
    // loop's window must be gone before the next round starts a model.
    std::unique_ptr<ManagerViewModel> model;
    std::vector<QUrl> openedURLs;
    int exportAsks = 0;
    QQmlEngine engine;
    // Declared after the engine, so it is destroyed before the engine it refers to.
    QQmlComponent component{&engine};
};

// While the actions are locked the header's refresh and sign-out and the empty library's reload
// cannot be pressed; the export and the banner's close button still can. Each press reaches the
// model directly.
TEST_F(ManagerViewTest, TheLockLeavesOnlyTheExportAndTheBannerClose) {
    // Each row names a button, whether it stays enabled under the lock, and how to tell its press
    // reached the model. For the two reload buttons that means a library request beyond the count
    // taken just before the press.
    const struct {
        const char* button;
        bool worksWhileLocked;
        // Whether the press reached the model, given the library requests before it.
        std::function<bool(int)> reached;
    } buttons[] = {
        {"Aktualisieren", false, [this](int before) { return libraryRequests() > before; }},
        {"Bibliothek erneut laden", false,
         [this](int before) { return libraryRequests() > before; }},
        {"Abmelden", false,
         [this](int) {
             return model->stateCase() == ManagerViewModel::SessionStateCase::signedOut;
         }},
        {"Support-Diagnose exportieren", true, [this](int) { return exportAsks == 1; }},
        {"Meldung schließen", true, [this](int) { return model->notice().isEmpty(); }},
    };
    // Every button is tried twice, unlocked first, then locked.
    for (const bool locked : {false, true}) {
        for (const auto& b : buttons) {
            SCOPED_TRACE(testing::Message() << b.button << (locked ? ", locked" : ""));
            // A fresh backend with an empty library each round, so the empty library's reload
            // button is shown and the request count starts over.
            backend = std::make_shared<test::InMemoryBackend>();
            backend->library.clear();
            exportAsks = 0;
            // signIn remakes the model, so a held reload or notice from the previous round does
            // not carry over.
            ManagerViewModel& session = signIn();
            // The notice shows the banner and so its close button.
            session.setNotice(u"Das Produkt wurde entfernt. Eigene Presets bleiben erhalten."_s);
            if (locked)
                holdAReload();
            const auto window = show(session);
            ASSERT_TRUE(window);
            QQuickItem* button =
                test::findButton(window->contentItem(), QString::fromUtf8(b.button));
            ASSERT_NE(button, nullptr);
            // Example: "Abmelden" in the locked pass gives false || false = false, so it must be
            // disabled and the press must not sign out. The export gives true in both passes.
            const bool works = !locked || b.worksWhileLocked;
            EXPECT_EQ(button->isEnabled(), works);

            const int before = libraryRequests();
            press(*window, QString::fromUtf8(b.button));
            // An enabled press may need events to reach the model, so it is awaited; a disabled
            // press is checked at once.
            if (works)
                test::runEventsUntil([&] { return b.reached(before); });
            else
                EXPECT_FALSE(b.reached(before));
            // Ends any held reload, and the wait makes sure no lock outlasts this round.
            backend->releaseLibrary();
            test::runEventsUntil([&] { return !session.actionsLocked(); });
        }
    }
}

// Assistive technology learns the state each button is drawn in: a button the lock or the card
// disables is announced disabled and is not offered for focus, the others enabled and focusable.
TEST_F(ManagerViewTest, ScreenReadersLearnWhichButtonsWork) {
    // The first path of the uninstall manifest. Made in the home before each sign-in, it gives the
    // removal something on disk.
    const QString vst3 = ProductUninstallPlanner::manifest[0].relativePath.toString();
    const struct {
        const char* story;
        std::function<void(World&)> prepare;
        std::function<void(ManagerViewModel&)> act;
        std::vector<std::pair<const char*, bool>> buttons; // name, whether it can be pressed
    } rows[] = {
        {"the Installer is awaited",
         [](World&) {},
         [](ManagerViewModel& m) { m.install(World::productId); },
         {{"Aktualisieren", false},
          {"Abmelden", false},
          {"Installieren", false},
          {"Entfernen", false},
          {"Support-Diagnose exportieren", true},
          {"Installation prüfen", true},
          {"Vorgang schließen", true}}},
        {"an installed product, nothing running",
         [](World& w) { w.install(u"0.9.0"_s); },
         [](ManagerViewModel&) {},
         {{"Aktualisieren", true},
          {"Abmelden", true},
          {"Update installieren", true},
          {"Entfernen", true},
          {"Support-Diagnose exportieren", true}}},
        {"the status could not be inspected",
         [](World& w) { w.inspectionFails = true; },
         [](ManagerViewModel&) {},
         {{"Aktualisieren", true}, {"Entfernen", false}}},
    };
    // The rows cover an install awaiting the Installer (refresh, sign-out and the card's actions
    // locked), an installed product with nothing running (all enabled), and a failed status
    // inspection (only "Entfernen" disabled).
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        world = std::make_shared<World>();
        world->homeDirectory = home.path();
        // The row's world is set up before signIn so that the restored model sees it.
        row.prepare(*world);
        home.makeDirectory(vst3);
        ManagerViewModel& session = signIn();
        row.act(session);
        // Awaiting the Installer locks the actions; otherwise the window settles unlocked.
        test::runEventsUntil([&] {
            const auto* controller = session.installController(World::productId);
            // The wait holds only once the controller exists and the lock agrees with its phase:
            // locked exactly while the Installer is awaited, unlocked in every other phase.
            return controller &&
                   session.actionsLocked() ==
                       (controller->phase() == ProductInstallPhase::awaitingInstaller);
        });
        const auto window = show(session);
        ASSERT_TRUE(window);
        for (const auto& [name, works] : row.buttons) {
            SCOPED_TRACE(name);
            QQuickItem* button = test::findButton(window->contentItem(), QString::fromUtf8(name));
            ASSERT_NE(button, nullptr);
            // An ASSERT, so the accessible state is only checked for a button drawn as expected.
            ASSERT_EQ(button->isEnabled(), works);
            // Both flags must follow isEnabled: a disabled button is announced disabled and is not
            // offered for focus; an enabled one is focusable.
            const QAccessible::State state = QAccessible::queryAccessibleInterface(button)->state();
            EXPECT_EQ(state.disabled, !works);
            EXPECT_EQ(state.focusable, works);
        }
    }
}

// The header's small progress indicator shows while the library reloads, whatever it lists.
TEST_F(ManagerViewTest, TheHeaderShowsAReloadWhateverTheListHolds) {
    // All four pairings of a listed or empty library with a held reload or none.
    for (const bool listed : {false, true}) {
        for (const bool reloading : {false, true}) {
            SCOPED_TRACE(testing::Message() << "listed " << listed << ", reloading " << reloading);
            backend = std::make_shared<test::InMemoryBackend>();
            if (!listed)
                backend->library.clear();
            ManagerViewModel& session = signIn();
            if (reloading)
                holdAReload();
            const auto window = show(session);
            ASSERT_TRUE(window);
            // The count is over all busy indicators shown in the window, so there must be exactly
            // one while reloading and none otherwise, in both library states.
            EXPECT_EQ(shownItemsOf(window->contentItem(), "QQuickBusyIndicator"),
                      reloading ? 1 : 0);
            // Ends the held reload and waits, so the next model does not replace one still
            // reloading.
            backend->releaseLibrary();
            test::runEventsUntil([&] { return !session.isReloading(); });
        }
    }
}

// Every way of closing the removal dialog but its confirming button forgets the pending removal
// and removes nothing. The confirming button confirms what is pending at the press.
TEST_F(ManagerViewTest, TheRemovalDialogConfirmsOnlyByItsButton) {
    const QString vst3 = ProductUninstallPlanner::manifest[0].relativePath.toString();
    const struct {
        const char* way;
        std::function<void(QQuickWindow&)> close;
        bool removes;
    } ways[] = {
        {"its cancel button", [](QQuickWindow& window) { press(window, u"Abbrechen"_s); }, false},
        {"Escape", [](QQuickWindow& window) { test::typeKey(window, Qt::Key_Escape); }, false},
        {"a click outside",
         [](QQuickWindow& window) {
             // A press and release at the window's top-left corner, outside the dialog, sent
             // directly to the window.
             const QPointF corner(4, 4);
             QMouseEvent press(QEvent::MouseButtonPress, corner, window.mapToGlobal(corner),
                               Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
             QMouseEvent release(QEvent::MouseButtonRelease, corner, window.mapToGlobal(corner),
                                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
             QCoreApplication::sendEvent(&window, &press);
             QCoreApplication::sendEvent(&window, &release);
         },
         false},
        {"\"Produkt entfernen\"",
         [](QQuickWindow& window) { press(window, u"Produkt entfernen"_s); }, true},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        // Made again each round, so every way starts with the component on disk.
        home.makeDirectory(vst3);
        ManagerViewModel& session = signIn();
        // The request runs to completion, so the pending removal exists before the window is shown
        // and the dialog opens with it.
        test::runSync(session.removal()->requestTask(World::productId));
        ASSERT_TRUE(session.removal()->hasPendingUninstall());
        const auto window = show(session);
        ASSERT_TRUE(window);
        // The dialog counts as shown while its confirming button can be found.
        const auto dialogShown = [&] {
            return test::findButton(window->contentItem(), u"Produkt entfernen"_s) != nullptr;
        };
        test::runEventsUntil(dialogShown);
        w.close(*window);
        // Waits for the dialog to close and for no product to be busy, so a confirmed removal has
        // finished before the file and notice are checked.
        test::runEventsUntil(
            [&] { return !dialogShown() && session.removal()->busyProductID().isEmpty(); });
        EXPECT_FALSE(session.removal()->hasPendingUninstall());
        // Example: for Escape, removes is false, so the path must still exist and the notice stay
        // empty. For "Produkt entfernen" the path is gone and a notice is left.
        EXPECT_EQ(QFileInfo::exists(home.filePath(vst3)), !w.removes);
        EXPECT_EQ(session.notice().isEmpty(), !w.removes);
    }
}

// The product card's two buttons call the session model and its removal flow.
TEST_F(ManagerViewTest, TheCardsButtonsReachTheSession) {
    const QString vst3 = ProductUninstallPlanner::manifest[0].relativePath.toString();
    const struct {
        const char* button;
        std::function<bool(ManagerViewModel&)> reached;
    } rows[] = {
        {"Update installieren",
         [](ManagerViewModel& m) {
             // Any phase but idle shows the update press started the install controller.
             return m.installController(World::productId)->phase() != ProductInstallPhase::idle;
         }},
        {"Entfernen", [](ManagerViewModel& m) { return m.removal()->hasPendingUninstall(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        world = std::make_shared<World>();
        world->homeDirectory = home.path();
        // An installed 0.9.0 makes the card offer "Update installieren", the first row's button.
        world->install(u"0.9.0"_s);
        home.makeDirectory(vst3);
        ManagerViewModel& session = signIn();
        const auto window = show(session);
        ASSERT_TRUE(window);
        press(*window, QString::fromUtf8(row.button));
        test::runEventsUntil([&] { return row.reached(session); });
    }
}

// The activity panel's buttons call the product's install controller.
TEST_F(ManagerViewTest, TheActivityPanelsButtonsReachTheController) {
    // Each row prepares the world, starts a run or not, waits for the phase the panel is shown in,
    // presses one panel button, then waits for the phase that should follow.
    const struct {
        const char* story;
        std::function<void(World&)> prepare;
        std::function<void(ManagerViewModel&)> act;
        ProductInstallPhase shown;
        const char* button;
        ProductInstallPhase after;
    } rows[] = {
        {"a download is cancelled", [](World& w) { w.heldDownloadBytes = 42'000'000; },
         [](ManagerViewModel& m) { m.install(World::productId); }, ProductInstallPhase::downloading,
         "Abbrechen", ProductInstallPhase::cancelled},
        {"the Installer's work is checked", [](World&) {},
         [](ManagerViewModel& m) { m.install(World::productId); },
         ProductInstallPhase::awaitingInstaller, "Installation prüfen",
         ProductInstallPhase::confirmed},
        {"a run blocked by an unusable checkpoint is closed",
         [](World& w) { w.checkpointUnusable = true; }, [](ManagerViewModel&) {},
         ProductInstallPhase::unconfirmed, "Vorgang schließen", ProductInstallPhase::idle},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        world = std::make_shared<World>();
        world->homeDirectory = home.path();
        row.prepare(*world);
        ManagerViewModel& session = signIn();
        // Taken before the row acts, so the waits can watch this controller's phase directly.
        ProductInstallController* controller = session.installController(World::productId);
        ASSERT_NE(controller, nullptr);
        row.act(session);
        test::runEventsUntil([&] { return controller->phase() == row.shown; });
        // The Installer has done its work by the time the user asks to check it.
        world->now += std::chrono::hours(1);
        const auto window = show(session);
        ASSERT_TRUE(window);
        press(*window, QString::fromUtf8(row.button));
        // Lets the cancel row's held download end, so the run can reach cancelled.
        world->releaseDownload();
        test::runEventsUntil([&] { return controller->phase() == row.after; });
    }
}

// A screen reader learns the role, name and value of each control of the window, with Qt's
// accessibility active as under a screen reader: headings are headings, labels are static text
// that takes no focus, a busy indicator says what is under way, the download's progress bar reads
// the progress line and its fraction, the scroll bar of an overflowing library its position and
// range (and scrolls), the removal dialog's button row is a plain panel of its two buttons.
TEST_F(ManagerViewTest, ScreenReadersLearnEachControlsRoleNameAndValue) {
    using Nodes = std::vector<QAccessibleInterface*>;
    using Role = QAccessible::Role;
    const QString vst3 = ProductUninstallPlanner::manifest[0].relativePath.toString();
    // Holds the download and starts an install. It returns once the controller reports progress,
    // so the progress bar and its line exist.
    const auto downloading = [this]() -> ManagerViewModel& {
        world->heldDownloadBytes = 42'000'000;
        ManagerViewModel& session = signIn();
        session.install(World::productId);
        test::runEventsUntil(
            [&] { return session.installController(World::productId)->progress().has_value(); });
        return session;
    };
    const auto progressAndScrolling = [this](QAccessibleInterface* shown) {
        const auto progress = model->installController(World::productId)->progress();
        const Nodes nodes = test::shownAccessibleNodes(shown);
        const auto bars = std::find_if(nodes.begin(), nodes.end(), [](QAccessibleInterface* node) {
            return node->role() == Role::ProgressBar;
        });
        ASSERT_NE(bars, nodes.end());
        QAccessibleInterface* bar = *bars;
        // The bar's name is the progress line: it ends in " %" and must also be shown as static
        // text.
        const QString line = bar->text(QAccessible::Name);
        EXPECT_TRUE(line.endsWith(u" %"_s)) << line.toStdString();
        EXPECT_NE(test::findAccessible(shown, Role::StaticText, line), nullptr)
            << "the progress line";
        QAccessibleValueInterface* value = bar->valueInterface();
        ASSERT_NE(value, nullptr);
        // The bar's value is the progress fraction on a range of 0 to 1, not a percentage.
        EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), progress->fraction());
        EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
        EXPECT_EQ(value->maximumValue().toDouble(), 1.0);

        QAccessibleInterface* scrollBar = test::findAccessible(shown, Role::ScrollBar, {});
        ASSERT_NE(scrollBar, nullptr);
        QAccessibleValueInterface* position = scrollBar->valueInterface();
        ASSERT_NE(position, nullptr);
        // A maximum above zero means the list overflows at the small window size; the position
        // starts at the top.
        const double end = position->maximumValue().toDouble();
        EXPECT_GT(end, 0.0) << "the content overflows";
        EXPECT_EQ(position->minimumValue().toDouble(), 0.0);
        EXPECT_EQ(position->currentValue().toDouble(), 0.0);
        QAccessibleInterface* title =
            test::findAccessible(shown, Role::Heading, u"Varnel Synthesizer - Vesko"_s);
        ASSERT_NE(title, nullptr);
        // Setting the scroll bar to its end through the accessible value must move the product
        // title up; this shows the value really scrolls.
        const int top = title->rect().top();
        position->setCurrentValue(end);
        EXPECT_DOUBLE_EQ(position->currentValue().toDouble(), end);
        EXPECT_LT(title->rect().top(), top) << "the content scrolled";
    };
    const auto buttonRow = [](QAccessibleInterface* shown) {
        QAccessibleInterface* confirm =
            test::findAccessible(shown, Role::Button, u"Produkt entfernen"_s);
        ASSERT_NE(confirm, nullptr);
        // The dialog's two buttons share one parent of role Pane: confirm is child 0, cancel child
        // 1, and the indexes agree both ways.
        QAccessibleInterface* row = confirm->parent();
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), Role::Pane);
        ASSERT_EQ(row->childCount(), 2);
        EXPECT_EQ(row->child(0), confirm);
        EXPECT_EQ(row->child(1)->text(QAccessible::Name), u"Abbrechen"_s);
        EXPECT_EQ(row->indexOfChild(row->child(1)), 1);
    };
    const struct {
        const char* story;
        std::function<ManagerViewModel&()> start;
        std::vector<std::pair<Role, QString>> controls;
        std::function<void(QAccessibleInterface*)> values;
    } rows[] = {
        {"the sign-in card",
         [this]() -> ManagerViewModel& { return start(); },
         {{Role::Heading, u"Willkommen"_s},
          {Role::StaticText, u"Varnel Software Manager"_s},
          {Role::Button, u"Anmelden"_s}},
         [](QAccessibleInterface*) {}},
        {"the not-set-up screen",
         [this]() -> ManagerViewModel& { return startUnconfigured(); },
         {{Role::Heading, u"Manager noch nicht eingerichtet"_s},
          {Role::Button, u"Support-Diagnose exportieren"_s}},
         [](QAccessibleInterface*) {}},
        {"a download in the library",
         downloading,
         {{Role::Heading, u"Meine Produkte"_s},
          {Role::Heading, u"Varnel Synthesizer - Vesko"_s},
          {Role::Heading, u"AUF DIESEM MAC"_s},
          {Role::Heading, u"VERFÜGBARES RELEASE"_s},
          {Role::StaticText, u"Noch nicht installiert"_s},
          {Role::StaticText, u"VST3: nicht installiert"_s},
          {Role::StaticText, u"Installationspaket laden und prüfen"_s},
          {Role::Indicator, u"Installationspaket laden und prüfen"_s},
          {Role::Button, u"Abbrechen"_s}},
         progressAndScrolling},
        {"a sign-in waiting for the browser",
         [this]() -> ManagerViewModel& {
             // login() right after start() leaves the session waiting for the browser callback,
             // since the recorded opening reports success.
             start().login();
             return *model;
         },
         {{Role::Indicator, u"Verbindung wird hergestellt …"_s},
          {Role::Button, u"Anmeldung abbrechen"_s}},
         [](QAccessibleInterface*) {}},
        {"an empty library being loaded",
         [this]() -> ManagerViewModel& {
             // An empty library with a held reload shows the loading title both as heading and as
             // indicator.
             backend->library.clear();
             signIn();
             holdAReload();
             return *model;
         },
         {{Role::Heading, u"Produkte werden geladen …"_s},
          {Role::Indicator, u"Produkte werden geladen …"_s}},
         [](QAccessibleInterface*) {}},
        {"the removal dialog",
         [&]() -> ManagerViewModel& {
             // The lambda runs after startOver, so it installs into that round's new world.
             world->install(u"0.9.0"_s);
             home.makeDirectory(vst3);
             ManagerViewModel& session = signIn();
             test::runSync(session.removal()->requestTask(World::productId));
             return session;
         },
         {{Role::Button, u"Produkt entfernen"_s}, {Role::Button, u"Abbrechen"_s}},
         buttonRow},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        // Each row gets a fresh world, backend and token store, so the signed-out rows find no
        // stored token.
        startOver();
        ManagerViewModel& session = row.start();
        const auto window = show(session);
        ASSERT_TRUE(window);
        // The smallest window, so that the library overflows; laid out once it is drawn.
        bool drawn = false;
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { drawn = true; });
        window->resize(800, 560);
        test::runEventsUntil([&] { return drawn; });
        // As when a screen reader runs: Qt's items then describe themselves anew.
        QAccessible::setActive(true);

        // The whole window's accessible tree is searched, so a control is found wherever it sits.
        QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(window.get());
        for (const auto& [role, name] : row.controls)
            EXPECT_NE(test::findAccessible(shown, role, name), nullptr) << name.toStdString();
        const Nodes nodes = test::shownAccessibleNodes(shown);
        for (QAccessibleInterface* node : nodes) {
            SCOPED_TRACE(node->text(QAccessible::Name).toStdString());
            // No node may present itself as a page tab list.
            EXPECT_NE(node->role(), Role::PageTabList);
            if (node->role() == Role::StaticText || node->role() == Role::Heading) {
                EXPECT_FALSE(node->state().focusable);
            }
        }
        row.values(shown);
        // Releases held downloads and reloads and waits, so each row's model winds down before the
        // next row replaces it.
        world->releaseDownload();
        backend->releaseLibrary();
        test::runEventsUntil([&] { return !session.isReloading(); });
    }
}

// The shipped, unconfigured build shows the not-set-up screen; its export reaches the model,
// and the alert it leaves closes.
TEST_F(ManagerViewTest, TheNotSetUpScreenExportsAndItsAlertCloses) {
    const QString destination = home.filePath(u"diagnose.json"_s);
    // The export is answered with a path in the temporary home, so the written file can be
    // checked.
    ManagerViewModel& unconfigured = startUnconfigured(destination);
    const auto window = show(unconfigured);
    ASSERT_TRUE(window);
    EXPECT_NE(test::findButton(window->contentItem(), u"Support-Diagnose exportieren"_s), nullptr);
    // The keyboard starts on the screen's one action.
    awaitFocus(*window, u"Support-Diagnose exportieren"_s);

    press(*window, u"Support-Diagnose exportieren"_s);
    // The message and the file are checked right after the press with no wait, so the export
    // finishes within the press.
    EXPECT_EQ(unconfigured.message(), u"Die Support-Diagnose wurde exportiert."_s);
    EXPECT_TRUE(QFileInfo::exists(destination));
    // The alert's OK button appears only after events have run.
    test::runEventsUntil([&] { return test::findButton(window->contentItem(), u"OK"_s); });
    press(*window, u"OK"_s);
    // Pressing OK clears the model's message, which closes the alert.
    test::runEventsUntil([&] { return unconfigured.message().isEmpty(); });
}

// Each screen starts the keyboard on its first action, drawn: the sign-in card's main button, the
// connecting screen's only button, and in the library the first card's action (its install
// button, else what its activity panel offers), else the header's first button.
TEST_F(ManagerViewTest, EachScreenStartsTheKeyboardOnItsFirstAction) {
    const struct {
        const char* story;
        std::function<void()> prepare;
        std::function<void(ManagerViewModel&)> act;
        const char* focus;
    } rows[] = {
        {"signed out", [] {}, [](ManagerViewModel&) {}, "Anmelden"},
        {"the stored sign-in cannot be checked",
         [this] {
             storeSignIn();
             // With the identity service unreachable the stored token cannot be checked, so the
             // card shows the retry wording and its main button.
             backend->identityServiceUnreachable = true;
         },
         [](ManagerViewModel&) {}, "Erneut versuchen"},
        {"a sign-in waits for the browser", [] {}, [](ManagerViewModel& m) { m.login(); },
         "Anmeldung abbrechen"},
        {"an update is offered",
         [this] {
             storeSignIn();
             world->install(u"0.9.0"_s);
         },
         [](ManagerViewModel&) {}, "Update installieren"},
        {"the installed version is newer",
         [this] {
             storeSignIn();
             // A newer installed version than the one offered leaves the card without an install
             // action, so focus falls to the header's first button.
             world->install(u"9.0.0"_s);
         },
         [](ManagerViewModel&) {}, "Aktualisieren"},
        {"the library is empty",
         [this] {
             storeSignIn();
             backend->library.clear();
         },
         [](ManagerViewModel&) {}, "Aktualisieren"},
        {"the Installer is awaited", [this] { storeSignIn(); },
         [](ManagerViewModel& m) { m.install(World::productId); }, "Installation prüfen"},
        {"a stored install cannot be resumed",
         [this] {
             storeSignIn();
             // An unusable checkpoint leaves the activity panel open, offering only "Vorgang
             // schließen".
             world->checkpointUnusable = true;
         },
         [](ManagerViewModel&) {}, "Vorgang schließen"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        startOver();
        row.prepare();
        ManagerViewModel& session = start();
        row.act(session);
        const auto window = show(session);
        ASSERT_TRUE(window);
        awaitFocus(*window, QString::fromUtf8(row.focus));
        // Ends a sign-in still waiting for the browser. The wait then makes sure the model is not
        // working before the next row remakes it.
        session.cancelLogin();
        test::runEventsUntil(
            [&] { return session.stateCase() != ManagerViewModel::SessionStateCase::working; });
    }
}

// The keyboard alone goes the road. Return presses the focused button; after each step the focus
// is drawn where a keyboard user goes on: on the new screen's first action, on a dialog's safe
// button, back on the control that opened a dialog, or on the card's action when its activity
// panel closes.
TEST_F(ManagerViewTest, TheKeyboardKeepsItsPlaceAlongTheRoad) {
    const QString vst3 = ProductUninstallPlanner::manifest[0].relativePath.toString();
    using Window = QQuickWindow;
    const struct {
        const char* story;
        std::function<void()> prepare;
        std::function<void(Window&, ManagerViewModel&)> walk;
    } rows[] = {
        {"signing in", [] {},
         [this](Window& window, ManagerViewModel& m) {
             awaitFocus(window, u"Anmelden"_s);
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Anmeldung abbrechen"_s);
             // Return opened exactly one browser page. The callback carries back the state
             // parameter of that URL, so it matches the sign-in under way.
             ASSERT_EQ(openedURLs.size(), 1u);
             m.browser().receiveCallback(
                 u"de.varnelaudio.softwaremanager://auth/callback?code=abc&state="_s +
                 QUrlQuery(openedURLs[0]).queryItemValue(u"state"_s));
             // Signed in with nothing installed, focus lands on the card's install button.
             awaitFocus(window, u"Installieren"_s);
         }},
        {"signing out", [this] { storeSignIn(); },
         [](Window& window, ManagerViewModel&) {
             awaitFocus(window, u"Installieren"_s);
             ASSERT_TRUE(test::tabTo(window, u"Abmelden"_s));
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Anmelden"_s);
         }},
        {"removing the product",
         [this, vst3] {
             storeSignIn();
             world->install(u"0.9.0"_s);
             home.makeDirectory(vst3);
         },
         [this, vst3](Window& window, ManagerViewModel&) {
             ASSERT_TRUE(test::tabTo(window, u"Entfernen"_s));
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Abbrechen"_s);
             // The dialog starts on its safe cancel button; one Tab moves to the confirming
             // button.
             test::typeKey(window, Qt::Key_Tab);
             awaitFocus(window, u"Produkt entfernen"_s);
             // The world reports the product gone before confirming, so afterwards the card offers
             // "Installieren" and focus lands there.
             world->status.state = LocalProductInstallationState::notInstalled;
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Installieren"_s);
             EXPECT_FALSE(QFileInfo::exists(home.filePath(vst3)));
         }},
        {"keeping the product",
         [this, vst3] {
             storeSignIn();
             world->install(u"0.9.0"_s);
             home.makeDirectory(vst3);
         },
         [this, vst3](Window& window, ManagerViewModel& m) {
             ASSERT_TRUE(test::tabTo(window, u"Entfernen"_s));
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Abbrechen"_s);
             // Return on the cancel button closes the dialog and brings focus back to "Entfernen",
             // which opened it.
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Entfernen"_s);
             EXPECT_FALSE(m.removal()->hasPendingUninstall());
             EXPECT_TRUE(QFileInfo::exists(home.filePath(vst3)));
         }},
        {"a removal that audio hosts block",
         [this] {
             storeSignIn();
             world->install(u"0.9.0"_s);
             // A running audio host in runningApplications blocks the removal, so "Entfernen"
             // shows an alert with OK instead of the dialog.
             world->runningApplications = {{7, std::nullopt, u"REAPER"_s, std::nullopt}};
         },
         [](Window& window, ManagerViewModel& m) {
             ASSERT_TRUE(test::tabTo(window, u"Entfernen"_s));
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"OK"_s);
             // Enter, not Return, closes the alert here; focus goes back to "Entfernen" and the
             // message is cleared.
             test::typeKey(window, Qt::Key_Enter);
             awaitFocus(window, u"Entfernen"_s);
             EXPECT_TRUE(m.message().isEmpty());
         }},
        {"an install cancelled and its panel closed",
         [this] {
             storeSignIn();
             world->heldDownloadBytes = 42'000'000;
         },
         [this](Window& window, ManagerViewModel&) {
             awaitFocus(window, u"Installieren"_s);
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Abbrechen"_s);
             test::typeKey(window, Qt::Key_Return);
             // The held download is released after the cancel, so the run can end and its panel
             // offer "Schließen".
             world->releaseDownload();
             awaitFocus(window, u"Schließen"_s);
             test::typeKey(window, Qt::Key_Return);
             awaitFocus(window, u"Installieren"_s);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.story);
        startOver();
        row.prepare();
        ManagerViewModel& session = start();
        const auto window = show(session);
        ASSERT_TRUE(window);
        row.walk(*window, session);
    }
}

// In an 800x600 window the card list scrolls: every control that Tab reaches inside it is scrolled
// into view, "Installation prüfen" below the first screenful too (under the banner, the card with
// its activity panel is taller than the list).
TEST_F(ManagerViewTest, TabScrollsTheFocusedControlIntoView) {
    ManagerViewModel& session = signIn();
    // Awaiting the Installer gives the card its activity panel with "Installation prüfen", and the
    // notice adds the banner; together they make the card taller than the list.
    session.install(World::productId);
    test::runEventsUntil([&] {
        return session.installController(World::productId)->phase() ==
               ProductInstallPhase::awaitingInstaller;
    });
    session.setNotice(u"Das Produkt wurde entfernt. Eigene Presets bleiben erhalten."_s);
    const auto window = show(session, QSize(800, 600));
    ASSERT_TRUE(window);

    // A generic lambda passed to itself so that it can recurse. It returns the first visible
    // Flickable in depth-first order, taken as the card list.
    const auto findList = [](QQuickItem* item, const auto& self) -> QQuickItem* {
        if (item->inherits("QQuickFlickable") && item->isVisible())
            return item;
        for (auto* child : item->childItems()) {
            if (auto* found = self(child, self))
                return found;
        }
        return nullptr;
    };
    QQuickItem* list = findList(window->contentItem(), findList);
    ASSERT_NE(list, nullptr);
    auto* content = list->property("contentItem").value<QQuickItem*>();
    const QQuickItem* check = test::findButton(content, u"Installation prüfen"_s);
    ASSERT_NE(check, nullptr);
    // Precondition: before any Tab the check button's bottom lies below the list's height, so
    // reaching it needs scrolling.
    ASSERT_GT(check->mapRectToItem(content, QRectF(0, 0, check->width(), check->height())).bottom(),
              list->height());

    QStringList checked;
    QSet<const QQuickItem*> passed;
    // Tabs until focus comes back to an item already passed or no item has focus, so one full
    // round of the tab chain is walked.
    for (QQuickItem* item = window->activeFocusItem(); item && !passed.contains(item);
         item = window->activeFocusItem()) {
        passed.insert(item);
        // Only controls inside the list's content are checked; the header's and banner's controls
        // are passed over.
        if (content->isAncestorOf(item)) {
            const QString name = test::accessibleName(item);
            // Mapped into the list, a control in view has a top of at least 0 and a bottom no
            // greater than the list's height.
            const QRectF shown =
                item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height()));
            EXPECT_GE(shown.top(), 0) << name.toStdString();
            EXPECT_LE(shown.bottom(), list->height()) << name.toStdString();
            checked.append(name);
        }
        test::typeKey(*window, Qt::Key_Tab);
    }
    // The check button must have been reached and scrolled into view, not merely lie in the chain.
    EXPECT_TRUE(checked.contains(u"Installation prüfen"_s)) << checked.join(u", "_s).toStdString();
}

} // namespace
} // namespace varnel
