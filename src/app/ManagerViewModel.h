#pragma once

#include "BrowserAuthenticationSession.h"
#include "ManagerActionLock.h"
#include "ManagerEnvironment.h"
#include "ProductRemovalFlow.h"
#include "common/Logger.h"
#include "product/LocalProductInstallationStatus.h"
#include "product/ProductInstallController.h"
#include "signin/ManagerAPIClient.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace varnel {

// A product's release as the window shows it: verified with its assessment, or unavailable
// (not fetched, not verified, not assessed, or the product could not be inspected).
struct ProductReleaseDisplayStatus {
    std::optional<ProductReleaseAssessment> assessment; // none: unavailable

    static ProductReleaseDisplayStatus verified(ProductReleaseAssessment assessment) {
        return {std::move(assessment)};
    }
    static ProductReleaseDisplayStatus unavailable() { return {}; }
    bool isVerified() const { return assessment.has_value(); }

    friend bool operator==(const ProductReleaseDisplayStatus&,
                           const ProductReleaseDisplayStatus&) = default;
};

// What the session model reaches outside the environment: each with one production binding
// (live()) and replaced in tests.
struct ManagerViewModelPlatform {
    // Hands the sign-in page to the browser.
    BrowserAuthenticationSession::Opener openBrowser;
    // Where failed sign-ins are logged.
    std::shared_ptr<Logger> authenticationLogger;
    // Main thread, modal: where to save the support diagnostics; none when the user cancels.
    std::function<std::optional<QString>()> diagnosticsDestination;
    // The manager's version as the diagnostics report it.
    std::function<QString()> applicationVersion;
    std::function<std::chrono::system_clock::time_point()> now;

    // The system browser, the system log (subsystem "de.varnelaudio.softwaremanager", category
    // "authentication"), the save panel, the bundle's short version string ("unknown" when it
    // has none) and the system clock.
    static ManagerViewModelPlatform live();
};

// The one observable object behind the window, on the main thread for the whole process: the
// session state, the account's products, each product's local and release status, one install
// controller per product, the removal flow, the alert and the banner. Every user action goes
// through it (or through the removal flow and the install controllers it owns) and never throws;
// each ends in a field value. One gate, actionsLocked, keeps actions from overlapping.
//
// Texts that are "none" are empty strings here: no alert, banner or product id is ever empty.
// The asynchronous actions exist twice: as a Q_INVOKABLE that the window starts, and as a task
// of the same name with the suffix Task, which callers that must wait for the end await.
class ManagerViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the one session model.")
    Q_PROPERTY(varnel::ManagerViewModel::SessionStateCase state READ stateCase NOTIFY stateChanged)
    // The text of the unavailable state; empty in every other state.
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY stateChanged)
    Q_PROPERTY(bool canRetryRestore READ canRetryRestore NOTIFY canRetryRestoreChanged)
    // Whether the library lists any product (the empty state shows while it does not).
    Q_PROPERTY(bool hasProducts READ hasProducts NOTIFY productsChanged)
    Q_PROPERTY(bool isReloading READ isReloading NOTIFY isReloadingChanged)
    Q_PROPERTY(bool actionsLocked READ actionsLocked NOTIFY actionsLockedChanged)
    // The window only clears the alert and the banner.
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QString notice READ notice WRITE setNotice NOTIFY noticeChanged)
    Q_PROPERTY(varnel::ProductRemovalFlow* removal READ removal CONSTANT)

public:
    enum class SessionStateCase { unavailable, signedOut, working, signedIn };
    Q_ENUM(SessionStateCase)

    struct SessionState {
        SessionStateCase kind = SessionStateCase::working;
        QString text; // only for unavailable

        static SessionState unavailable(QString text) {
            return {SessionStateCase::unavailable, std::move(text)};
        }
        static SessionState signedOut() { return {SessionStateCase::signedOut, {}}; }
        static SessionState working() { return {SessionStateCase::working, {}}; }
        static SessionState signedIn() { return {SessionStateCase::signedIn, {}}; }

        friend bool operator==(const SessionState&, const SessionState&) = default;
    };

    using InstallationStatuses = std::map<QString, LocalProductInstallationStatus>;
    using ReleaseStatuses = std::map<QString, ProductReleaseDisplayStatus>;
    using EnvironmentFactory = std::function<ManagerEnvironment()>;

    // Builds the environment with `makeEnvironment` (the production one: ManagerEnvironment::
    // live). When that throws, the model is unavailable for good.
    explicit ManagerViewModel(EnvironmentFactory makeEnvironment =
                                  static_cast<ManagerEnvironment (*)()>(&ManagerEnvironment::live),
                              ManagerViewModelPlatform platform = ManagerViewModelPlatform::live(),
                              QObject* parent = nullptr);
    ~ManagerViewModel() override;

    const SessionState& state() const { return state_; }
    SessionStateCase stateCase() const { return state_.kind; }
    QString unavailableText() const { return state_.text; }
    bool canRetryRestore() const { return canRetryRestore_; }
    const QList<LibraryProduct>& products() const { return products_; }
    bool hasProducts() const { return !products_.isEmpty(); }
    QStringList productIds() const;
    const InstallationStatuses& installationStatuses() const { return installationStatuses_; }
    const ReleaseStatuses& releaseStatuses() const { return releaseStatuses_; }
    QString message() const { return message_; }
    QString notice() const { return notice_; }
    bool isReloading() const { return isReloading_; }
    bool isInspectingLocalState() const { return isInspectingLocalState_; }
    // The product's controller, owned by the model; null when the product has none.
    ProductInstallController* installController(const QString& productId) const;
    ProductRemovalFlow* removal() const { return removal_.get(); }
    // Why the actions are locked now; none while they are free.
    ManagerActionLocks actionLocks() const;
    bool actionsLocked() const { return locksActions(actionLocks()); }

    // The window closes the alert and the banner (empty: none).
    void setMessage(const QString& text);
    void setNotice(const QString& text);

    // Set by the application's start task before its one restore; the model never reads it.
    bool didStart = false;

    // The callback URLs of browser sign-ins arrive here (from the single-instance channel).
    BrowserAuthenticationSession& browser() { return *browser_; }

    Q_INVOKABLE void restore();
    Q_INVOKABLE void login();
    // Ends a browser sign-in that is waiting, as cancelled by the user.
    Q_INVOKABLE void cancelLogin();
    Q_INVOKABLE void logout();
    Q_INVOKABLE void refreshLibrary();
    // Called by the application each time it becomes active.
    void applicationBecameActive();
    Q_INVOKABLE void install(const QString& productId);
    Q_INVOKABLE void exportDiagnostics();

    QCoro::Task<> restoreTask();
    QCoro::Task<> loginTask();
    QCoro::Task<> logoutTask();
    QCoro::Task<> refreshLibraryTask();
    QCoro::Task<> applicationBecameActiveTask();

Q_SIGNALS:
    void stateChanged();
    void canRetryRestoreChanged();
    void productsChanged();
    void installationStatusesChanged();
    void releaseStatusesChanged();
    void messageChanged();
    void noticeChanged();
    void isReloadingChanged();
    void isInspectingLocalStateChanged();
    // The listed products' controllers were made or dropped.
    void installControllersChanged();
    // After every change of a product's install controller.
    void installControllerChanged(const QString& productId);
    // When actionsLocked turns.
    void actionsLockedChanged();

private:
    QCoro::Task<> reloadLibrary();
    void configureInstallControllers(const QList<LibraryProduct>& products);
    QCoro::Task<> refreshInstallationStatuses(QList<LibraryProduct> products);
    QCoro::Task<> refreshInstallationStatus(QString productId);
    QCoro::Task<> refreshReleaseStatuses(QList<LibraryProduct> products);
    void applyInstallationStatus(const std::optional<LocalProductInstallationStatus>& status,
                                 const QString& productId);

    template <typename T, typename Signal> bool assign(T& field, T value, Signal changed);
    void setAuthenticating(bool value);
    void setState(SessionState state);
    void setCanRetryRestore(bool value);
    void setProducts(QList<LibraryProduct> products);
    void setIsReloading(bool value);
    void setIsInspectingLocalState(bool value);
    void setInstallationStatuses(InstallationStatuses statuses);
    void setReleaseStatuses(ReleaseStatuses statuses);
    void clearInstallControllers();
    // Everything of the session, in the order a sign-out forgets it.
    void resetToSignedOut();
    // After a removal: closes the product's install run if it has ended.
    void closeEndedInstallRun(const QString& productId);
    // Announces actionsLocked when it has turned since it was last announced.
    void announceLockChange();

    SessionState state_;
    bool canRetryRestore_ = false;
    QList<LibraryProduct> products_;
    InstallationStatuses installationStatuses_;
    ReleaseStatuses releaseStatuses_;
    QString message_;
    QString notice_;
    bool isReloading_ = false;
    // Each controller is a child of the model, so that the window never takes it over.
    std::map<QString, std::unique_ptr<ProductInstallController>> installControllers_;
    std::map<QString, QMetaObject::Connection> installSubscriptions_;
    bool isInspectingLocalState_ = false;
    // One in-progress flag for restore, sign-in and sign-out: while it is set every action is
    // locked, so neither a second sign-in nor a late reload can undo a sign-out.
    bool isAuthenticating_ = false;
    bool actionsLockedAnnounced_ = false;

    ManagerViewModelPlatform platform_;
    std::unique_ptr<BrowserAuthenticationSession> browser_;
    std::optional<ManagerEnvironment> environment_;
    std::unique_ptr<ProductRemovalFlow> removal_;
};

} // namespace varnel

Q_DECLARE_METATYPE(varnel::ManagerViewModel::SessionStateCase)
