#pragma once

#include "ManagerViewModel.h"
#include "product/LocalProductInstallationStatus.h"
#include "signin/ManagerAPIClient.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace varnel {

class ProductInstallController;

enum class ManagerScreen { connecting, notSetUp, signIn, library };

// What the window shows, as the session model holds it.
struct ManagerWindowState {
    ManagerScreen screen = ManagerScreen::connecting;
    QString unavailableText; // the not-set-up screen's text
    bool canRetryRestore = false;
    QList<LibraryProduct> products;
    std::map<QString, LocalProductInstallationStatus> installationStatuses;
    std::map<QString, ProductReleaseDisplayStatus> releaseStatuses;
    std::map<QString, QPointer<ProductInstallController>> installControllers;
    QString busyProductID;
    bool isReloading = false;
    bool actionsLocked = false;
    QString message; // empty: no alert
    QString notice;  // empty: no banner
    // The components of a removal waiting for confirmation, by display name.
    std::optional<QStringList> pendingUninstallComponents;
};

// What the window's controls do; each is bound to the session model's operation of the same
// purpose. A product's install controller is reached directly for its panel's buttons.
struct ManagerWindowActions {
    std::function<void()> signIn;    // restore or sign in, by canRetryRestore at the press
    std::function<void()> newSignIn; // a fresh sign-in
    // Ends a browser sign-in that waits; nothing otherwise.
    std::function<void()> cancelSignIn;
    std::function<void()> exportDiagnostics;
    std::function<void()> refreshLibrary;
    std::function<void()> signOut;
    std::function<void()> closeNotice;
    std::function<void()> closeMessage;
    std::function<void(const QString&)> install;
    std::function<void(const QString&)> requestUninstall;
    // Confirms the removal that is pending at the press; nothing when none is.
    std::function<void()> confirmUninstall;
    std::function<void()> cancelUninstall;
};

// The window's presentation for QML: every text, visibility and enabled state computed from the
// session model's state by the presentation functions; the views only bind to these properties
// and call these operations.
class ManagerWindowPresenter : public QObject {
    Q_OBJECT
    // "connecting", "notSetUp", "signIn" or "library".
    Q_PROPERTY(QString screen READ screen NOTIFY changed)
    Q_PROPERTY(QString unavailableText READ unavailableText NOTIFY changed)
    Q_PROPERTY(QVariantMap signIn READ signIn NOTIFY changed)
    Q_PROPERTY(bool isReloading READ isReloading NOTIFY changed)
    Q_PROPERTY(bool actionsLocked READ actionsLocked NOTIFY changed)
    Q_PROPERTY(QString emptyLibraryTitle READ emptyLibraryTitle NOTIFY changed)
    // The cards in list order, for each listed product with an install controller; each with
    // its "activity" panel.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    // The products of the cards, in the same order; announced only when the list itself changes,
    // so that a card's controls (and the keyboard focus on them) live on while its data changes.
    Q_PROPERTY(QStringList cardIds READ cardIds NOTIFY cardIdsChanged)
    Q_PROPERTY(bool hasProducts READ hasProducts NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(bool hasPendingUninstall READ hasPendingUninstall NOTIFY changed)
    Q_PROPERTY(QString removalTitle READ removalTitle CONSTANT)
    Q_PROPERTY(QString removalMessage READ removalMessage NOTIFY changed)

public:
    explicit ManagerWindowPresenter(ManagerWindowActions actions, QObject* parent = nullptr);

    void setState(ManagerWindowState state);
    const ManagerWindowState& state() const { return state_; }

    QString screen() const;
    QString unavailableText() const { return state_.unavailableText; }
    QVariantMap signIn() const;
    bool isReloading() const { return state_.isReloading; }
    bool actionsLocked() const { return state_.actionsLocked; }
    QString emptyLibraryTitle() const;
    QVariantList cards() const;
    QStringList cardIds() const { return cardIds_; }
    bool hasProducts() const { return !state_.products.isEmpty(); }
    QString message() const { return state_.message; }
    QString notice() const { return state_.notice; }
    bool hasPendingUninstall() const { return state_.pendingUninstallComponents.has_value(); }
    QString removalTitle() const;
    QString removalMessage() const;

    // A fixed text of the window, looked up with its German text as the key.
    Q_INVOKABLE QString text(const QString& key) const;

    Q_INVOKABLE void signInPressed();
    Q_INVOKABLE void newSignInPressed();
    Q_INVOKABLE void cancelSignInPressed();
    Q_INVOKABLE void exportDiagnosticsPressed();
    Q_INVOKABLE void refreshPressed();
    Q_INVOKABLE void signOutPressed();
    Q_INVOKABLE void closeNotice();
    Q_INVOKABLE void closeMessage();
    Q_INVOKABLE void installPressed(const QString& productId);
    Q_INVOKABLE void removePressed(const QString& productId);
    Q_INVOKABLE void confirmRemoval();
    Q_INVOKABLE void cancelRemoval();
    // The activity panel's buttons, on the product's install controller.
    Q_INVOKABLE void cancelInstallation(const QString& productId);
    Q_INVOKABLE void dismissInstallation(const QString& productId);
    Q_INVOKABLE void checkInstallation(const QString& productId);

Q_SIGNALS:
    void changed();
    void cardIdsChanged();

private:
    ProductInstallController* controller(const QString& productId) const;

    ManagerWindowActions actions_;
    ManagerWindowState state_;
    QStringList cardIds_;
    std::vector<QMetaObject::Connection> controllerConnections_;
};

} // namespace varnel
