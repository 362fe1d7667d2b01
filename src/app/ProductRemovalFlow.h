#pragma once

#include "ManagerActionLock.h"
#include "product/ProductRemovalHostPreflight.h"
#include "product/RunningApplicationDescriptor.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>
#include <vector>

namespace varnel {

// A removal waiting for the user's confirmation: the components that will go, by display name,
// in the plan's order.
struct PendingProductUninstall {
    QString productId;
    QStringList componentNames;

    friend bool operator==(const PendingProductUninstall&,
                           const PendingProductUninstall&) = default;
};

// The removal of a product, in two actions of the user: the request checks for running audio
// hosts, puts back an interrupted earlier removal and plans, then waits for the confirmation,
// which checks the hosts again, removes and inspects the product again. At most one removal step
// runs at a time, and none while the session's actions are locked. Owned by the session model,
// whose alert and banner show the outcomes. Main thread; nothing throws.
class ProductRemovalFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The session model owns the removal flow.")
    Q_PROPERTY(bool hasPendingUninstall READ hasPendingUninstall NOTIFY pendingUninstallChanged)
    // The components of the pending removal; empty while none is pending.
    Q_PROPERTY(
        QStringList pendingComponentNames READ pendingComponentNames NOTIFY pendingUninstallChanged)

public:
    // What the removal reaches outside the session: none when the manager is not set up, and
    // then every action does nothing.
    struct Services {
        QString homeDirectory;
        // Main thread: a snapshot of the running applications.
        std::function<std::vector<RunningApplicationDescriptor>()> runningApplications;
    };

    // What the removal reaches of the session model.
    struct Session {
        // The session's actions lock, this flow's own reasons included.
        std::function<ManagerActionLocks()> locks;
        // The alert and the banner (empty: none).
        std::function<void(const QString&)> showMessage;
        std::function<void(const QString&)> showNotice;
        // After a completed removal, before the product is inspected again.
        std::function<void(const QString&)> removed;
        // Inspects the product again and stores what it finds.
        std::function<QCoro::Task<>(QString)> inspectAgain;
    };

    ProductRemovalFlow(std::optional<Services> services, Session session,
                       QObject* parent = nullptr);

    // The product whose removal step runs; empty while none runs. The card list reads it.
    QString busyProductID() const { return busyProductID_; }
    const std::optional<PendingProductUninstall>& pendingUninstall() const { return pending_; }
    bool hasPendingUninstall() const { return pending_.has_value(); }
    QStringList pendingComponentNames() const;

    // The product card's remove button: ends with the removal pending, or with an alert. The
    // window starts it and lets it run; requestTask is the same for callers that wait.
    Q_INVOKABLE void request(const QString& productId);
    QCoro::Task<> requestTask(QString productId);
    // "Produkt entfernen": confirms the removal pending at the call; nothing when none is. Ends
    // with a banner or an alert.
    Q_INVOKABLE void confirm();
    QCoro::Task<> confirmTask(QString productId);
    // Every other way of closing the dialog: forgets the pending removal.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void busyProductIDChanged();
    void pendingUninstallChanged();

private:
    void setBusyProductID(const QString& productId);
    void setPendingUninstall(std::optional<PendingProductUninstall> pending);
    std::vector<BlockingHostProcess> blockers(const QString& productId) const;

    std::optional<Services> services_;
    Session session_;
    QString busyProductID_;
    std::optional<PendingProductUninstall> pending_;
};

} // namespace varnel
