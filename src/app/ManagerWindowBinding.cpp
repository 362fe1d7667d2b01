#include "ManagerWindowBinding.h"

#include "ManagerViewModel.h"

namespace varnel {

namespace {

ManagerScreen screenOf(ManagerViewModel::SessionStateCase state) {
    switch (state) {
    case ManagerViewModel::SessionStateCase::unavailable:
        return ManagerScreen::notSetUp;
    case ManagerViewModel::SessionStateCase::signedOut:
        return ManagerScreen::signIn;
    case ManagerViewModel::SessionStateCase::working:
        return ManagerScreen::connecting;
    case ManagerViewModel::SessionStateCase::signedIn:
        return ManagerScreen::library;
    }
    return ManagerScreen::connecting;
}

} // namespace

ManagerWindowState managerWindowState(const ManagerViewModel& model) {
    ManagerWindowState state;
    state.screen = screenOf(model.stateCase());
    state.unavailableText = model.unavailableText();
    state.canRetryRestore = model.canRetryRestore();
    state.products = model.products();
    state.installationStatuses = model.installationStatuses();
    state.releaseStatuses = model.releaseStatuses();
    for (const auto& productId : model.installControllerIds())
        state.installControllers.emplace(productId, model.installController(productId));
    state.busyProductID = model.busyProductID();
    state.isReloading = model.isReloading();
    state.actionsLocked = model.actionsLocked();
    state.message = model.message();
    state.notice = model.notice();
    if (const auto& pending = model.pendingUninstall())
        state.pendingUninstallComponents = pending->componentNames;
    return state;
}

std::unique_ptr<ManagerWindowPresenter> makeManagerWindowPresenter(ManagerViewModel& model) {
    ManagerWindowActions actions;
    // Read when the press is handled: a retry restores, otherwise the user signs in.
    actions.signIn = [&model] { model.canRetryRestore() ? model.restore() : model.login(); };
    actions.newSignIn = [&model] { model.login(); };
    actions.cancelSignIn = [&model] { model.cancelLogin(); };
    actions.exportDiagnostics = [&model] { model.exportDiagnostics(); };
    actions.refreshLibrary = [&model] { model.refreshLibrary(); };
    actions.signOut = [&model] { model.logout(); };
    actions.closeNotice = [&model] { model.setNotice({}); };
    actions.closeMessage = [&model] { model.setMessage({}); };
    actions.install = [&model](const QString& productId) { model.install(productId); };
    actions.requestUninstall = [&model](const QString& productId) {
        model.requestUninstall(productId);
    };
    actions.confirmUninstall = [&model] {
        if (const auto& pending = model.pendingUninstall())
            model.confirmUninstall(pending->productId);
    };
    actions.cancelUninstall = [&model] { model.setPendingUninstall(std::nullopt); };

    auto presenter = std::make_unique<ManagerWindowPresenter>(std::move(actions));
    auto* target = presenter.get();
    const auto follow = [target, &model] { target->setState(managerWindowState(model)); };
    for (const auto signal :
         {&ManagerViewModel::stateChanged, &ManagerViewModel::canRetryRestoreChanged,
          &ManagerViewModel::productsChanged, &ManagerViewModel::installationStatusesChanged,
          &ManagerViewModel::releaseStatusesChanged, &ManagerViewModel::busyProductIDChanged,
          &ManagerViewModel::pendingUninstallChanged, &ManagerViewModel::messageChanged,
          &ManagerViewModel::noticeChanged, &ManagerViewModel::isReloadingChanged,
          &ManagerViewModel::installControllersChanged, &ManagerViewModel::actionsLockedChanged})
        QObject::connect(&model, signal, target, follow);
    follow();
    return presenter;
}

} // namespace varnel
