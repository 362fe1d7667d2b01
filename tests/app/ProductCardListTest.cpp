#include "ProductCardList.h"

#include "InstallationActivityPresentation.h"
#include "ProductCardPresentation.h"

#include "EventLoopWait.h"
#include "QtPrinting.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "TemporaryHome.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;
using test::World;

const QString other = u"de.varnelaudio.other"_s;
const QString third = u"de.varnelaudio.third"_s;

// The card list over a session model of the in-memory environment, signed in by a stored token.
class ProductCardListTest : public ::testing::Test {
protected:
    ProductCardListTest() {
        tokens->put(u"refresh-token-0123456789abcdef-1"_s);
        list.setSession(&model);
    }

    ProductCardPresentation card(int row) const {
        return list.data(list.index(row), ProductCardList::CardRole)
            .value<ProductCardPresentation>();
    }
    InstallationActivityPresentation activity(int row) const {
        return list.data(list.index(row), ProductCardList::ActivityRole)
            .value<InstallationActivityPresentation>();
    }

    static std::shared_ptr<World> worldIn(const test::TemporaryHome& home) {
        auto world = std::make_shared<World>();
        world->homeDirectory = home.path();
        return world;
    }

    test::TemporaryHome home;
    std::shared_ptr<World> world = worldIn(home);
    std::shared_ptr<test::InMemoryBackend> backend = std::make_shared<test::InMemoryBackend>();
    std::shared_ptr<test::InMemoryTokenStore> tokens = std::make_shared<test::InMemoryTokenStore>();
    ManagerViewModel model{[this] { return test::inMemoryEnvironment(world, backend, tokens); },
                           ManagerViewModelPlatform{
                               .openBrowser = [](const QUrl&) { return false; },
                               .authenticationLogger = std::make_shared<test::RecordingLogger>(),
                               .diagnosticsDestination = [] { return std::optional<QString>(); },
                               .applicationVersion = [] { return u"1.0.0"_s; },
                               .now = [this] { return world->now; },
                           }};
    ProductCardList list;
};

// A row for each listed product, in the library's order, each with its controller; a list that
// changes resets the rows, data that changes only changes them.
TEST_F(ProductCardListTest, RowsFollowTheListAndDataChangesKeepThem) {
    backend->library = {other, World::productId, third};
    int resets = 0;
    int changes = 0;
    QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&list, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    test::runSync(model.restoreTask());
    EXPECT_EQ(list.productIds(), (QStringList{other, World::productId, third}));
    EXPECT_EQ(list.rowCount(), 3);
    EXPECT_EQ(card(1).title, u"Varnel Synthesizer - Vesko"_s);
    EXPECT_EQ(card(1).localStatusText, u"Noch nicht installiert"_s);
    EXPECT_EQ(list.data(list.index(1), ProductCardList::ControllerRole)
                  .value<ProductInstallController*>(),
              model.installController(World::productId));

    // A fresh inspection changes the cards in place.
    resets = 0;
    changes = 0;
    world->install(u"1.4.2"_s);
    test::runSync(model.applicationBecameActiveTask());
    EXPECT_EQ(resets, 0);
    EXPECT_GE(changes, 1);
    EXPECT_EQ(card(1).localStatusText, u"Version 1.4.2 installiert"_s);
    EXPECT_EQ(card(1).releaseStatusText, u"1.4.2 · aktuell"_s);

    // A product no longer listed loses its row; an empty library has none.
    backend->library = {third, World::productId};
    test::runSync(model.refreshLibraryTask());
    EXPECT_EQ(list.productIds(), (QStringList{third, World::productId}));
    EXPECT_GE(resets, 1);
    backend->library.clear();
    test::runSync(model.refreshLibraryTask());
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_FALSE(model.hasProducts());
}

// A product whose record changes under the same id changes its own row, as the record arrives:
// while the reload still holds the lock, so before the lock lets go and every card is redrawn.
TEST_F(ProductCardListTest, ARowChangesWhenItsOwnProductChanges) {
    backend->library = {other, World::productId, third};
    test::runSync(model.restoreTask());
    ASSERT_EQ(list.rowCount(), 3);
    EXPECT_EQ(card(1).subtitle, u"Hauptversion 1 · Installation und Updates"_s);

    int resets = 0;
    QObject::connect(&list, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Set after the list's own redraws on each turn of the lock.
    bool locked = false;
    QObject::connect(&model, &ManagerViewModel::actionsLockedChanged,
                     [&] { locked = model.actionsLocked(); });
    QList<int> rowsChangedWhileLocked;
    QObject::connect(
        &list, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
            if (locked && model.actionsLocked() && roles.contains(ProductCardList::CardRole)) {
                for (int row = first.row(); row <= last.row(); ++row) {
                    rowsChangedWhileLocked.append(row);
                }
            }
        });
    backend->majorVersions[World::productId] = 2;
    test::runSync(model.refreshLibraryTask());
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(rowsChangedWhileLocked, QList<int>{1});
    EXPECT_EQ(card(1).subtitle, u"Hauptversion 2 · Installation und Updates"_s);
    EXPECT_EQ(card(0).subtitle, u"Hauptversion 1 · Installation und Updates"_s);
    EXPECT_FALSE(model.actionsLocked());
}

// The removal's busy product and the lock reach the cards.
TEST_F(ProductCardListTest, TheCardsShowTheLockAndTheBusyProduct) {
    world->install(u"1.0.0"_s);
    test::runSync(model.restoreTask());
    ASSERT_EQ(list.rowCount(), 1);
    EXPECT_TRUE(card(0).installEnabled);
    EXPECT_FALSE(card(0).busy);

    // The removal's request holds the product busy until it has planned; the empty home holds
    // nothing to remove.
    bool busyWhileRequested = false;
    QObject::connect(model.removal(), &ProductRemovalFlow::busyProductIDChanged, [&] {
        if (!model.removal()->busyProductID().isEmpty()) {
            busyWhileRequested = card(0).busy && !card(0).installEnabled;
        }
    });
    test::runSync(model.removal()->requestTask(World::productId));
    EXPECT_TRUE(busyWhileRequested);
    EXPECT_EQ(model.message(),
              u"Für dieses Produkt wurden keine installierten Komponenten gefunden."_s);
    EXPECT_FALSE(card(0).busy);
    EXPECT_TRUE(card(0).installEnabled);
}

// Each change of a controller changes its row's panel once, and the card only when the lock
// turns: a download's progress redraws the panel and nothing else.
TEST_F(ProductCardListTest, AControllerChangeRedrawsItsPanelOnce) {
    world->heldDownloadBytes = 42'000'000;
    test::runSync(model.restoreTask());
    ASSERT_EQ(list.rowCount(), 1);
    ProductInstallController* controller = model.installController(World::productId);
    model.install(World::productId);
    test::runEventsUntil([&] { return activity(0).hasProgress; });
    EXPECT_EQ(activity(0).title, u"Installationspaket laden und prüfen"_s);
    EXPECT_FALSE(card(0).installEnabled);

    int controllerChanges = 0;
    QObject::connect(controller, &ProductInstallController::changed, [&] { ++controllerChanges; });
    int panelChanges = 0;
    int cardChanges = 0;
    QObject::connect(
        &list, &QAbstractItemModel::dataChanged,
        [&](const QModelIndex& first, const QModelIndex& last, const QList<int>& roles) {
            EXPECT_EQ(first.row(), 0);
            EXPECT_EQ(last.row(), 0);
            panelChanges += roles.contains(ProductCardList::ActivityRole) ? 1 : 0;
            cardChanges += roles.contains(ProductCardList::CardRole) ? 1 : 0;
        });
    world->releaseDownload();
    test::runEventsUntil(
        [&] { return controller->phase() == ProductInstallPhase::awaitingInstaller; });
    EXPECT_GT(controllerChanges, 1);
    EXPECT_EQ(panelChanges, controllerChanges);
    // Running, then waiting for the Installer: locked throughout.
    EXPECT_EQ(cardChanges, 0);
    EXPECT_EQ(activity(0).title, u"Im Apple Installer fortsetzen"_s);
    EXPECT_TRUE(activity(0).showsCheckInstallation);
}

} // namespace
} // namespace varnel
