#include "ManagerWindowPresenter.h"

#include "QtPrinting.h"
#include "product/ProductInstallController.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;

// A controller that finds an unusable checkpoint (blocked until closed) or none (idle).
std::unique_ptr<ProductInstallController> controller(bool blocked, int* cleared = nullptr) {
    ProductInstallServices services;
    services.loadPending = [blocked]() -> std::optional<ProductInstallCheckpoint> {
        if (blocked)
            throw ProductInstallCheckpointError(
                ProductInstallCheckpointErrorCode::invalidCheckpoint);
        return std::nullopt;
    };
    services.clearPending = [cleared](std::optional<QUuid>) {
        if (cleared)
            ++*cleared;
    };
    return std::make_unique<ProductInstallController>(
        std::move(services), [](const std::exception_ptr&) { return u"Fehler"_s; });
}

// The products of the cards, checked against the list the views keep their cards by.
QStringList cardIds(const ManagerWindowPresenter& presenter) {
    QStringList ids;
    for (const auto& card : presenter.cards())
        ids.append(card.toMap().value(u"productId"_s).toString());
    EXPECT_EQ(ids, presenter.cardIds());
    return ids;
}

TEST(ManagerWindowPresenter, CardsOnlyForListedProductsWithAController) {
    const auto first = controller(false);
    const auto third = controller(false);
    const auto unlisted = controller(false);
    ManagerWindowState state;
    state.screen = ManagerScreen::library;
    state.products = {
        {u"de.varnelaudio.one"_s, 1}, {u"de.varnelaudio.two"_s, 1}, {u"de.varnelaudio.three"_s, 2}};
    state.installControllers = {{u"de.varnelaudio.three"_s, third.get()},
                                {u"de.varnelaudio.one"_s, first.get()},
                                {u"de.varnelaudio.unlisted"_s, unlisted.get()}};
    ManagerWindowPresenter presenter({});
    int listChanges = 0;
    QObject::connect(&presenter, &ManagerWindowPresenter::cardIdsChanged, [&] { ++listChanges; });
    presenter.setState(state);
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(presenter.screen(), u"library"_s);
    EXPECT_TRUE(presenter.hasProducts());
    EXPECT_EQ(cardIds(presenter),
              (QStringList{u"de.varnelaudio.one"_s, u"de.varnelaudio.three"_s}));

    // A change of a card's data keeps the list, so the views keep the card's controls.
    state.busyProductID = u"de.varnelaudio.three"_s;
    presenter.setState(state);
    EXPECT_EQ(listChanges, 1);

    // An empty list is the empty state, whatever controllers remain.
    state.products.clear();
    state.isReloading = true;
    presenter.setState(state);
    EXPECT_FALSE(presenter.hasProducts());
    EXPECT_TRUE(presenter.cards().isEmpty());
    EXPECT_TRUE(presenter.cardIds().isEmpty());
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(presenter.emptyLibraryTitle(), u"Produkte werden geladen …"_s);
}

TEST(ManagerWindowPresenter, PanelFollowsItsControllerAndItsButtonsReachIt) {
    int cleared = 0;
    const auto blocked = controller(true, &cleared);
    ManagerWindowState state;
    state.screen = ManagerScreen::library;
    state.products = {{u"de.varnelaudio.varnelsynthesizer"_s, 1}};
    state.installControllers = {{u"de.varnelaudio.varnelsynthesizer"_s, blocked.get()}};
    state.busyProductID = u"de.varnelaudio.varnelsynthesizer"_s;
    ManagerWindowPresenter presenter({});
    presenter.setState(state);

    auto activity = [&] { return presenter.cards().at(0).toMap().value(u"activity"_s).toMap(); };
    EXPECT_TRUE(presenter.cards().at(0).toMap().value(u"busy"_s).toBool());
    EXPECT_TRUE(activity().value(u"visible"_s).toBool());
    EXPECT_EQ(activity().value(u"actionTitle"_s).toString(), u"Vorgang schließen"_s);
    EXPECT_TRUE(activity().value(u"showsCheckInstallation"_s).toBool());
    EXPECT_FALSE(activity().value(u"checkInstallationEnabled"_s).toBool());

    int redraws = 0;
    QObject::connect(&presenter, &ManagerWindowPresenter::changed, [&] { ++redraws; });
    presenter.dismissInstallation(u"de.varnelaudio.varnelsynthesizer"_s);
    EXPECT_EQ(cleared, 1);
    EXPECT_GE(redraws, 1);
    EXPECT_FALSE(activity().value(u"visible"_s).toBool());
    // A product without a controller: the panel's buttons do nothing.
    presenter.dismissInstallation(u"de.varnelaudio.other"_s);
    EXPECT_EQ(cleared, 1);
}

TEST(ManagerWindowPresenter, ButtonsCallTheirActionsAndTheDialogTexts) {
    QStringList calls;
    ManagerWindowActions actions;
    actions.signIn = [&] { calls.append(u"signIn"_s); };
    actions.install = [&](const QString& id) { calls.append(u"install "_s + id); };
    actions.confirmUninstall = [&] { calls.append(u"confirm"_s); };
    actions.cancelUninstall = [&] { calls.append(u"cancel"_s); };
    ManagerWindowPresenter presenter(std::move(actions));

    presenter.signInPressed();
    presenter.installPressed(u"de.varnelaudio.varnelsynthesizer"_s);
    presenter.confirmRemoval();
    presenter.cancelRemoval();
    presenter.signOutPressed(); // unbound: nothing
    EXPECT_EQ(calls, (QStringList{u"signIn"_s, u"install de.varnelaudio.varnelsynthesizer"_s,
                                  u"confirm"_s, u"cancel"_s}));

    ManagerWindowState state;
    state.screen = ManagerScreen::signIn;
    state.pendingUninstallComponents = QStringList{u"VST3"_s, u"Audio Unit"_s};
    presenter.setState(state);
    EXPECT_TRUE(presenter.hasPendingUninstall());
    EXPECT_EQ(presenter.removalTitle(), u"Varnel Synthesizer entfernen?"_s);
    EXPECT_TRUE(presenter.removalMessage().contains(u"VST3, Audio Unit"_s));
    EXPECT_EQ(presenter.signIn().value(u"title"_s).toString(), u"Willkommen"_s);
    state.pendingUninstallComponents.reset();
    presenter.setState(state);
    EXPECT_FALSE(presenter.hasPendingUninstall());
    EXPECT_EQ(presenter.removalMessage(), QString());
}

} // namespace
} // namespace varnel
