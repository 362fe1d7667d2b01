#include "ManagerWindowPresenter.h"

#include "InstallationActivityPresentation.h"
#include "ManagerViewPresentation.h"
#include "ProductCardPresentation.h"
#include "common/ManagerLocalization.h"
#include "product/ProductInstallController.h"

namespace varnel {

namespace {

template <typename Value>
std::optional<Value> lookup(const std::map<QString, Value>& values, const QString& key) {
    const auto found = values.find(key);
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

void call(const std::function<void()>& action) {
    if (action)
        action();
}

void call(const std::function<void(const QString&)>& action, const QString& productId) {
    if (action)
        action(productId);
}

} // namespace

ManagerWindowPresenter::ManagerWindowPresenter(ManagerWindowActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

void ManagerWindowPresenter::setState(ManagerWindowState state) {
    for (const auto& connection : controllerConnections_)
        disconnect(connection);
    controllerConnections_.clear();
    state_ = std::move(state);
    // A controller's own changes redraw its card's panel.
    for (const auto& [productId, controller] : state_.installControllers) {
        if (controller) {
            controllerConnections_.push_back(connect(controller, &ProductInstallController::changed,
                                                     this, &ManagerWindowPresenter::changed));
        }
    }
    QStringList cardIds;
    for (const auto& product : state_.products) {
        if (controller(product.productId))
            cardIds.append(product.productId);
    }
    // The list first, so that no card reads past the end of the new data.
    if (cardIds != cardIds_) {
        cardIds_ = cardIds;
        Q_EMIT cardIdsChanged();
    }
    Q_EMIT changed();
}

QString ManagerWindowPresenter::screen() const {
    switch (state_.screen) {
    case ManagerScreen::connecting:
        return QStringLiteral("connecting");
    case ManagerScreen::notSetUp:
        return QStringLiteral("notSetUp");
    case ManagerScreen::signIn:
        return QStringLiteral("signIn");
    case ManagerScreen::library:
        return QStringLiteral("library");
    }
    return {};
}

QVariantMap ManagerWindowPresenter::signIn() const {
    return presentSignIn(state_.canRetryRestore).toVariantMap();
}

QString ManagerWindowPresenter::emptyLibraryTitle() const {
    return varnel::emptyLibraryTitle(state_.isReloading);
}

QVariantList ManagerWindowPresenter::cards() const {
    QVariantList result;
    for (const auto& product : state_.products) {
        const auto* installation = controller(product.productId);
        if (!installation)
            continue; // no controller, no card
        auto card =
            presentProductCard(product, lookup(state_.installationStatuses, product.productId),
                               lookup(state_.releaseStatuses, product.productId),
                               state_.actionsLocked, state_.busyProductID == product.productId)
                .toVariantMap();
        card.insert(QStringLiteral("activity"),
                    presentInstallationActivity(InstallationActivitySnapshot::of(*installation))
                        .toVariantMap());
        result.append(card);
    }
    return result;
}

QString ManagerWindowPresenter::removalTitle() const {
    // One managed product, one title, whichever identifier the removal names.
    return managerText(QStringLiteral("Varnel Synthesizer entfernen?"));
}

QString ManagerWindowPresenter::removalMessage() const {
    return removalConfirmationMessage(state_.pendingUninstallComponents);
}

ProductInstallController* ManagerWindowPresenter::controller(const QString& productId) const {
    const auto found = state_.installControllers.find(productId);
    return found == state_.installControllers.end() ? nullptr : found->second.data();
}

QString ManagerWindowPresenter::text(const QString& key) const {
    return managerText(key);
}

void ManagerWindowPresenter::signInPressed() {
    call(actions_.signIn);
}
void ManagerWindowPresenter::newSignInPressed() {
    call(actions_.newSignIn);
}
void ManagerWindowPresenter::cancelSignInPressed() {
    call(actions_.cancelSignIn);
}
void ManagerWindowPresenter::exportDiagnosticsPressed() {
    call(actions_.exportDiagnostics);
}
void ManagerWindowPresenter::refreshPressed() {
    call(actions_.refreshLibrary);
}
void ManagerWindowPresenter::signOutPressed() {
    call(actions_.signOut);
}
void ManagerWindowPresenter::closeNotice() {
    call(actions_.closeNotice);
}
void ManagerWindowPresenter::closeMessage() {
    call(actions_.closeMessage);
}
void ManagerWindowPresenter::installPressed(const QString& productId) {
    call(actions_.install, productId);
}
void ManagerWindowPresenter::removePressed(const QString& productId) {
    call(actions_.requestUninstall, productId);
}
void ManagerWindowPresenter::confirmRemoval() {
    call(actions_.confirmUninstall);
}
void ManagerWindowPresenter::cancelRemoval() {
    call(actions_.cancelUninstall);
}

void ManagerWindowPresenter::cancelInstallation(const QString& productId) {
    if (auto* installation = controller(productId))
        installation->cancel();
}

void ManagerWindowPresenter::dismissInstallation(const QString& productId) {
    if (auto* installation = controller(productId))
        installation->dismiss();
}

void ManagerWindowPresenter::checkInstallation(const QString& productId) {
    // The check runs on as its own task; the press returns at once.
    if (auto* installation = controller(productId))
        installation->checkInstallation();
}

} // namespace varnel
