#include "ManagerViewModel.h"

#include "AuthenticationFailure.h"
#include "ManagerErrorMessages.h"
#include "ProductInstallServicesBinding.h"
#include "SupportDiagnosticsSavePanel.h"

#include "common/ApplicationBundle.h"
#include "common/ManagerLocalization.h"
#include "common/PropertyList.h"
#include "product/ProductReleaseStatusResolver.h"
#include "product/SupportDiagnostics.h"
#include "release/SystemArchitecture.h"
#include "signin/OAuthTokenClient.h"
#include "signin/PKCE.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSet>
#include <QSysInfo>

namespace varnel {

namespace {

QString bundleShortVersion() {
    try {
        const BundleInfo info =
            loadBundleInfo(applicationPropertyListPath(QCoreApplication::applicationDirPath()));
        const PropertyListValue* value =
            dictionaryValue(info, QStringLiteral("CFBundleShortVersionString"));
        if (const QString* text = value ? value->string() : nullptr) {
            return *text;
        }
    } catch (...) {
        // No readable property list: the version is unknown.
    }
    return QStringLiteral("unknown");
}

QString errorText(const std::exception_ptr& error) {
    return ManagerErrorMessages::message(error);
}

QString endedSessionText() {
    return managerText(
        QStringLiteral("Die gespeicherte Anmeldung ist nicht mehr gültig. Bitte erneut anmelden."));
}

bool isRefusedRefresh(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OAuthError& oauth) {
        return oauth.code() == OAuthErrorCode::refreshTokenRejected;
    } catch (...) {
        return false;
    }
}

} // namespace

ManagerViewModelPlatform ManagerViewModelPlatform::live() {
    return {
        .openBrowser = &BrowserAuthenticationSession::openInSystemBrowser,
        .authenticationLogger = std::make_shared<SystemLogger>(
            QStringLiteral("de.varnelaudio.softwaremanager"), QStringLiteral("authentication")),
        .diagnosticsDestination = &SupportDiagnosticsSavePanel::destination,
        .applicationVersion = &bundleShortVersion,
        .now = &std::chrono::system_clock::now,
    };
}

ManagerViewModel::ManagerViewModel(EnvironmentFactory makeEnvironment,
                                   ManagerViewModelPlatform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)),
      browser_(std::make_unique<BrowserAuthenticationSession>(platform_.openBrowser)) {
    try {
        environment_.emplace(makeEnvironment());
    } catch (...) {
        // Why it failed is not shown: the window only says that the manager is not set up.
        state_ = SessionState::unavailable(
            managerText(QStringLiteral("Die Manager-Konfiguration ist unvollständig.")));
    }
    std::optional<ProductRemovalFlow::Services> removalServices;
    if (environment_) {
        removalServices = ProductRemovalFlow::Services{environment_->homeDirectory,
                                                       environment_->runningApplications};
    }
    removal_ = std::make_unique<ProductRemovalFlow>(
        std::move(removalServices),
        ProductRemovalFlow::Session{
            .locks = [this] { return actionLocks(); },
            .showMessage = [this](const QString& text) { setMessage(text); },
            .showNotice = [this](const QString& text) { setNotice(text); },
            .removed = [this](const QString& productId) { closeEndedInstallRun(productId); },
            .inspectAgain =
                [this](QString productId) {
                    return refreshInstallationStatus(std::move(productId));
                },
        },
        this);
    connect(removal_.get(), &ProductRemovalFlow::busyProductIDChanged, this,
            &ManagerViewModel::announceLockChange);
    connect(removal_.get(), &ProductRemovalFlow::pendingUninstallChanged, this,
            &ManagerViewModel::announceLockChange);
}

ManagerViewModel::~ManagerViewModel() {
    clearInstallControllers();
}

// Fields

QStringList ManagerViewModel::productIds() const {
    QStringList ids;
    for (const LibraryProduct& product : products_) {
        ids.append(product.productId);
    }
    return ids;
}

ProductInstallController* ManagerViewModel::installController(const QString& productId) const {
    const auto found = installControllers_.find(productId);
    return found == installControllers_.end() ? nullptr : found->second.get();
}

ManagerActionLocks ManagerViewModel::actionLocks() const {
    ManagerActionLocks locks;
    locks.setFlag(ManagerActionLock::authenticating, isAuthenticating_);
    locks.setFlag(ManagerActionLock::reloading, isReloading_);
    locks.setFlag(ManagerActionLock::inspecting, isInspectingLocalState_);
    locks.setFlag(ManagerActionLock::removalBusy, !removal_->busyProductID().isEmpty());
    locks.setFlag(ManagerActionLock::removalPending, removal_->hasPendingUninstall());
    for (const auto& [productId, controller] : installControllers_) {
        if (controller->isBusy()) {
            locks |= ManagerActionLock::installRunning;
        }
        if (controller->hasPendingInstaller()) {
            locks |= ManagerActionLock::installerPending;
        }
    }
    return locks;
}

// Stores a changed value and announces it; true when it changed.
template <typename T, typename Signal>
bool ManagerViewModel::assign(T& field, T value, Signal changed) {
    if (field == value) {
        return false;
    }
    field = std::move(value);
    Q_EMIT(this->*changed)();
    return true;
}

void ManagerViewModel::setMessage(const QString& text) {
    assign(message_, text, &ManagerViewModel::messageChanged);
}

void ManagerViewModel::setNotice(const QString& text) {
    assign(notice_, text, &ManagerViewModel::noticeChanged);
}

// A restore, sign-in or sign-out is running; it holds the actions lock.
void ManagerViewModel::setAuthenticating(bool value) {
    isAuthenticating_ = value;
    announceLockChange();
}

void ManagerViewModel::setState(SessionState state) {
    assign(state_, std::move(state), &ManagerViewModel::stateChanged);
}

void ManagerViewModel::setCanRetryRestore(bool value) {
    assign(canRetryRestore_, value, &ManagerViewModel::canRetryRestoreChanged);
}

void ManagerViewModel::setProducts(QList<LibraryProduct> products) {
    assign(products_, std::move(products), &ManagerViewModel::productsChanged);
}

void ManagerViewModel::setIsReloading(bool value) {
    if (assign(isReloading_, value, &ManagerViewModel::isReloadingChanged)) {
        announceLockChange();
    }
}

void ManagerViewModel::setIsInspectingLocalState(bool value) {
    if (assign(isInspectingLocalState_, value, &ManagerViewModel::isInspectingLocalStateChanged)) {
        announceLockChange();
    }
}

void ManagerViewModel::setInstallationStatuses(InstallationStatuses statuses) {
    assign(installationStatuses_, std::move(statuses),
           &ManagerViewModel::installationStatusesChanged);
}

void ManagerViewModel::setReleaseStatuses(ReleaseStatuses statuses) {
    assign(releaseStatuses_, std::move(statuses), &ManagerViewModel::releaseStatusesChanged);
}

void ManagerViewModel::clearInstallControllers() {
    for (auto& [productId, subscription] : installSubscriptions_) {
        QObject::disconnect(subscription);
    }
    installSubscriptions_.clear();
    installControllers_.clear();
}

// Dropped controllers are not cancelled: their checkpoints stay on disk for the next session.
void ManagerViewModel::resetToSignedOut() {
    setProducts({});
    setNotice({});
    clearInstallControllers();
    Q_EMIT installControllersChanged();
    announceLockChange();
    setCanRetryRestore(false);
    setInstallationStatuses({});
    setReleaseStatuses({});
    setState(SessionState::signedOut());
}

// A removed product's activity panel must not go on reporting its last run beside a card that
// says nothing is installed. A run that has ended is closed as its close button would; one that
// waits for the Installer or is blocked by its checkpoint stays for the user to check or close.
void ManagerViewModel::closeEndedInstallRun(const QString& productId) {
    ProductInstallController* controller = installController(productId);
    if (controller && controller->phase() != ProductInstallPhase::idle &&
        !controller->hasPendingInstaller()) {
        controller->dismiss();
    }
}

void ManagerViewModel::announceLockChange() {
    const bool locked = actionsLocked();
    if (locked != actionsLockedAnnounced_) {
        actionsLockedAnnounced_ = locked;
        Q_EMIT actionsLockedChanged();
    }
}

// Actions the window starts; each runs on as a task of its own.

void ManagerViewModel::restore() {
    restoreTask();
}
void ManagerViewModel::login() {
    loginTask();
}
void ManagerViewModel::cancelLogin() {
    browser_->cancel();
}
void ManagerViewModel::logout() {
    logoutTask();
}
void ManagerViewModel::refreshLibrary() {
    refreshLibraryTask();
}
void ManagerViewModel::applicationBecameActive() {
    applicationBecameActiveTask();
}

// Session

QCoro::Task<> ManagerViewModel::restoreTask() {
    if (!environment_ || actionsLocked()) {
        co_return;
    }
    setAuthenticating(true);
    setState(SessionState::working());
    setMessage({});
    setCanRetryRestore(false);
    const std::shared_ptr<AuthenticationService> authentication = environment_->authentication;
    std::optional<bool> restored;
    std::exception_ptr failure;
    try {
        QCoro::Task<bool> restoring = authentication->restore();
        restored = co_await std::move(restoring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (restored == true) {
        setState(SessionState::signedIn());
        QCoro::Task<> reloading = reloadLibrary();
        co_await std::move(reloading);
    } else {
        setState(SessionState::signedOut());
        if (failure && isRefusedRefresh(failure)) {
            setMessage(endedSessionText());
        } else if (failure) {
            setCanRetryRestore(true);
        }
    }
    setAuthenticating(false);
}

QCoro::Task<> ManagerViewModel::loginTask() {
    if (!environment_ || actionsLocked()) {
        co_return;
    }
    setAuthenticating(true);
    setState(SessionState::working());
    setMessage({});
    const std::shared_ptr<AuthenticationService> authentication = environment_->authentication;
    const ManagerConfiguration configuration = environment_->configuration;
    // The browser session ends its wait when it goes with the model: the rest of the sign-in then
    // has no model to report to. Until then only locals are used.
    const QPointer<ManagerViewModel> model(this);
    std::exception_ptr failure;
    try {
        OAuthLoginTransaction transaction(configuration);
        QCoro::Task<QString> browsing =
            browser_->authenticate(transaction.authorizationURL(), configuration.callbackScheme());
        const QString callback = co_await std::move(browsing);
        QCoro::Task<> completing = authentication->complete(std::move(transaction), callback);
        co_await std::move(completing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!model) {
        co_return;
    }
    if (failure) {
        setState(SessionState::signedOut());
        if (const std::optional<QString> text =
                AuthenticationFailure::report(failure, *platform_.authenticationLogger)) {
            setMessage(*text);
        }
    } else {
        setCanRetryRestore(false);
        setState(SessionState::signedIn());
        QCoro::Task<> reloading = reloadLibrary();
        co_await std::move(reloading);
    }
    setAuthenticating(false);
}

QCoro::Task<> ManagerViewModel::logoutTask() {
    // Without an environment the model stays unavailable for good.
    if (!environment_ || actionsLocked()) {
        co_return;
    }
    setAuthenticating(true);
    const std::shared_ptr<AuthenticationService> authentication = environment_->authentication;
    bool removed = true;
    try {
        QCoro::Task<> signingOut = authentication->logout();
        co_await std::move(signingOut);
    } catch (...) {
        removed = false;
    }
    if (!removed) {
        setMessage(managerText(
            QStringLiteral("Der lokale Anmeldestatus konnte nicht vollständig entfernt werden.")));
    }
    resetToSignedOut();
    setAuthenticating(false);
}

// Library

QCoro::Task<> ManagerViewModel::refreshLibraryTask() {
    if (actionsLocked()) {
        co_return;
    }
    QCoro::Task<> reloading = reloadLibrary();
    co_await std::move(reloading);
}

QCoro::Task<> ManagerViewModel::reloadLibrary() {
    if (!environment_ || isReloading_) {
        co_return;
    }
    setIsReloading(true);
    const std::shared_ptr<ManagerAPIClient> api = environment_->api;
    std::optional<QList<LibraryProduct>> products;
    std::exception_ptr failure;
    try {
        QCoro::Task<QList<LibraryProduct>> listing = api->library();
        products = co_await std::move(listing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isRefusedRefresh(failure)) {
            // The session has ended: the service has already dropped the tokens and the stored
            // refresh token, and every further call would fail the same way.
            resetToSignedOut();
            setMessage(endedSessionText());
        } else {
            setMessage(errorText(failure));
        }
        setIsReloading(false);
        co_return;
    }
    setProducts(*products);
    configureInstallControllers(*products);
    QCoro::Task<> inspecting = refreshInstallationStatuses(*products);
    co_await std::move(inspecting);
    QCoro::Task<> assessing = refreshReleaseStatuses(*products);
    co_await std::move(assessing);
    setState(SessionState::signedIn());
    setIsReloading(false);
}

void ManagerViewModel::configureInstallControllers(const QList<LibraryProduct>& products) {
    QSet<QString> listed;
    for (const LibraryProduct& product : products) {
        listed.insert(product.productId);
    }
    bool changed = false;
    for (auto it = installControllers_.begin(); it != installControllers_.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        QObject::disconnect(installSubscriptions_[it->first]);
        installSubscriptions_.erase(it->first);
        it = installControllers_.erase(it);
        changed = true;
    }
    if (environment_) {
        for (const LibraryProduct& product : products) {
            if (installControllers_.contains(product.productId)) {
                continue;
            }
            QPointer<ManagerViewModel> model(this);
            auto errorMessage = [model](const std::exception_ptr& error) {
                return model ? errorText(error)
                             : managerText(QStringLiteral(
                                   "Der Vorgang konnte nicht abgeschlossen werden."));
            };
            auto statusChanged = [model, productId = product.productId](
                                     const std::optional<LocalProductInstallationStatus>& status) {
                if (model) {
                    model->applyInstallationStatus(status, productId);
                }
            };
            auto controller = std::make_unique<ProductInstallController>(
                bindProductInstallServices(*environment_, product.productId,
                                           std::move(statusChanged)),
                std::move(errorMessage), platform_.now, this);
            installSubscriptions_[product.productId] =
                connect(controller.get(), &ProductInstallController::changed, this,
                        [this, productId = product.productId] {
                            announceLockChange();
                            Q_EMIT installControllerChanged(productId);
                        });
            installControllers_[product.productId] = std::move(controller);
            changed = true;
        }
    }
    if (changed) {
        Q_EMIT installControllersChanged();
        announceLockChange();
    }
}

// Statuses

void ManagerViewModel::applyInstallationStatus(
    const std::optional<LocalProductInstallationStatus>& status, const QString& productId) {
    InstallationStatuses installation = installationStatuses_;
    ReleaseStatuses release = releaseStatuses_;
    if (status) {
        installation.insert_or_assign(productId, *status);
        const auto found = release.find(productId);
        if (found != release.end() && found->second.isVerified()) {
            found->second = ProductReleaseDisplayStatus::verified(
                ProductReleaseAssessment(*status, found->second.assessment->availableVersion));
        }
    } else {
        installation.erase(productId);
        release.insert_or_assign(productId, ProductReleaseDisplayStatus::unavailable());
    }
    setInstallationStatuses(std::move(installation));
    setReleaseStatuses(std::move(release));
}

QCoro::Task<> ManagerViewModel::refreshInstallationStatuses(QList<LibraryProduct> products) {
    for (const LibraryProduct& product : products) {
        QCoro::Task<> inspecting = refreshInstallationStatus(product.productId);
        co_await std::move(inspecting);
    }
}

QCoro::Task<> ManagerViewModel::refreshInstallationStatus(QString productId) {
    if (!environment_) {
        co_return;
    }
    const auto inspect = environment_->inspect;
    std::optional<LocalProductInstallationStatus> status;
    try {
        QCoro::Task<LocalProductInstallationStatus> inspecting = inspect(productId);
        status = co_await std::move(inspecting);
    } catch (...) {
        // Could not be inspected: no status.
    }
    applyInstallationStatus(status, productId);
}

QCoro::Task<> ManagerViewModel::refreshReleaseStatuses(QList<LibraryProduct> products) {
    if (!environment_) {
        co_return;
    }
    QSet<QString> listed;
    for (const LibraryProduct& product : products) {
        listed.insert(product.productId);
    }
    ReleaseStatuses kept;
    for (const auto& [productId, status] : releaseStatuses_) {
        if (listed.contains(productId)) {
            kept.emplace(productId, status);
        }
    }
    setReleaseStatuses(std::move(kept));

    const ManagerEnvironment env = *environment_;
    const ProductReleaseStatusResolver resolver(*env.api, env.releaseVerifier);
    const QString channel = toString(env.releaseChannel);
    for (const LibraryProduct& product : products) {
        ProductReleaseDisplayStatus result = ProductReleaseDisplayStatus::unavailable();
        try {
            std::optional<LocalProductInstallationStatus> local;
            if (const auto found = installationStatuses_.find(product.productId);
                found != installationStatuses_.end()) {
                local = found->second;
            } else {
                QCoro::Task<LocalProductInstallationStatus> inspecting =
                    env.inspect(product.productId);
                local = co_await std::move(inspecting);
            }
            QCoro::Task<ProductReleaseAssessment> assessing =
                resolver.assess(product.productId, *local, channel);
            result = ProductReleaseDisplayStatus::verified(co_await std::move(assessing));
        } catch (...) {
            // Not inspected, fetched, verified or assessed: unavailable.
        }
        ReleaseStatuses statuses = releaseStatuses_;
        statuses.insert_or_assign(product.productId, std::move(result));
        setReleaseStatuses(std::move(statuses));
    }
}

QCoro::Task<> ManagerViewModel::applicationBecameActiveTask() {
    if (state_.kind != SessionStateCase::signedIn || !allowsRecheck(actionLocks())) {
        co_return;
    }
    setIsInspectingLocalState(true);
    QCoro::Task<> inspecting = refreshInstallationStatuses(products_);
    co_await std::move(inspecting);
    std::vector<QPointer<ProductInstallController>> controllers;
    for (const auto& [productId, controller] : installControllers_) {
        controllers.emplace_back(controller.get());
    }
    for (const QPointer<ProductInstallController>& controller : controllers) {
        if (controller && controller->hasPendingInstaller()) {
            QCoro::Task<> checking = controller->checkInstallation();
            co_await std::move(checking);
        }
    }
    setIsInspectingLocalState(false);
}

void ManagerViewModel::install(const QString& productId) {
    if (actionsLocked()) {
        return;
    }
    setNotice({});
    setMessage({});
    if (ProductInstallController* controller = installController(productId)) {
        controller->start();
    }
}

// Diagnostics

void ManagerViewModel::exportDiagnostics() {
    const std::optional<QString> destination = platform_.diagnosticsDestination();
    if (!destination) {
        return;
    }
    std::map<QString, SupportReleaseStatus> releases;
    for (const auto& [productId, status] : releaseStatuses_) {
        if (status.isVerified()) {
            releases.emplace(productId, SupportReleaseStatus{SupportReleaseLookupState::verified,
                                                             status.assessment->availableVersion,
                                                             status.assessment->disposition});
        } else {
            releases.emplace(productId,
                             SupportReleaseStatus{SupportReleaseLookupState::unavailable, {}, {}});
        }
    }
    const SupportDiagnosticsExporter exporter;
    const std::vector<LibraryProduct> products(products_.begin(), products_.end());
    try {
        exporter.write(exporter.makeDocument(products, installationStatuses_, releases,
                                             platform_.applicationVersion(), platform_.now(),
                                             QSysInfo::prettyProductName(),
                                             SystemArchitecture::current()),
                       *destination);
        setMessage(managerText(QStringLiteral("Die Support-Diagnose wurde exportiert.")));
    } catch (...) {
        setMessage(managerText(
            QStringLiteral("Die Support-Diagnose konnte nicht sicher gespeichert werden.")));
    }
}

} // namespace varnel
