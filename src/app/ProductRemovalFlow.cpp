#include "ProductRemovalFlow.h"

#include "ManagerErrorMessages.h"
#include "common/BlockingWork.h"
#include "common/ManagerLocalization.h"
#include "product/ProductUninstallPlanner.h"
#include "product/ProductUninstaller.h"

#include <QThreadPool>

namespace varnel {

namespace {

QString blockerMessage(const std::vector<BlockingHostProcess>& blockers) {
    return managerText(QStringLiteral("Bitte zuerst diese Audio-Anwendungen schließen: %@."),
                       {hostDisplayNames(blockers)});
}

QString componentName(const ManagedProductPath& path) {
    if (path.kind == ProductComponentKind::vst3) {
        return QStringLiteral("VST3");
    }
    if (path.kind == ProductComponentKind::audioUnit) {
        return QStringLiteral("Audio Unit");
    }
    if (path.kind == ProductComponentKind::standalone) {
        return managerText(QStringLiteral("Standalone-App"));
    }
    if (path.kind == ProductComponentKind::thirdPartyNotices) {
        return managerText(QStringLiteral("Lizenzhinweise"));
    }
    return path.relativePath;
}

} // namespace

ProductRemovalFlow::ProductRemovalFlow(std::optional<Services> services, Session session,
                                       QObject* parent)
    : QObject(parent), services_(std::move(services)), session_(std::move(session)) {}

QStringList ProductRemovalFlow::pendingComponentNames() const {
    return pending_ ? pending_->componentNames : QStringList();
}

void ProductRemovalFlow::setBusyProductID(const QString& productId) {
    if (busyProductID_ != productId) {
        busyProductID_ = productId;
        Q_EMIT busyProductIDChanged();
    }
}

void ProductRemovalFlow::setPendingUninstall(std::optional<PendingProductUninstall> pending) {
    if (pending_ != pending) {
        pending_ = std::move(pending);
        Q_EMIT pendingUninstallChanged();
    }
}

std::vector<BlockingHostProcess> ProductRemovalFlow::blockers(const QString& productId) const {
    return ProductRemovalHostPreflight().blockers(productId, services_->runningApplications());
}

void ProductRemovalFlow::request(const QString& productId) {
    requestTask(productId);
}

void ProductRemovalFlow::confirm() {
    // Read at the press: the dialog forgets the pending removal as it closes.
    if (pending_) {
        confirmTask(pending_->productId);
    }
}

void ProductRemovalFlow::cancel() {
    setPendingUninstall(std::nullopt);
}

QCoro::Task<> ProductRemovalFlow::requestTask(QString productId) {
    if (!services_ || locksActions(session_.locks())) {
        co_return;
    }
    setBusyProductID(productId);
    session_.showMessage({});
    const QString home = services_->homeDirectory;
    std::optional<QString> outcome;
    try {
        const std::vector<BlockingHostProcess> running = blockers(productId);
        if (!running.empty()) {
            outcome = blockerMessage(running);
        } else {
            QCoro::Task<ProductUninstallRecoveryResult> recovering =
                runBlocking(QThreadPool::globalInstance(), [home, productId] {
                    return ProductUninstaller(home).recoverInterruptedSessions(productId);
                });
            const ProductUninstallRecoveryResult recovery = co_await std::move(recovering);
            if (!recovery.restoredPaths.isEmpty()) {
                outcome = managerText(QStringLiteral(
                    "Eine unterbrochene frühere Entfernung wurde zurückgesetzt. Bitte die "
                    "Entfernung erneut starten."));
            } else {
                QCoro::Task<ProductUninstallPlan> planning =
                    runBlocking(QThreadPool::globalInstance(), [home, productId] {
                        return ProductUninstallPlanner(home).makePlan(productId);
                    });
                const ProductUninstallPlan plan = co_await std::move(planning);
                QStringList names;
                for (const ManagedProductPath& path : plan.managedPaths) {
                    if (path.state == ManagedProductPathState::present) {
                        names.append(componentName(path));
                    }
                }
                if (names.isEmpty()) {
                    outcome = managerText(QStringLiteral(
                        "Für dieses Produkt wurden keine installierten Komponenten gefunden."));
                } else {
                    setPendingUninstall(PendingProductUninstall{productId, names});
                }
            }
        }
    } catch (...) {
        outcome = ManagerErrorMessages::message(std::current_exception());
    }
    if (outcome) {
        session_.showMessage(*outcome);
    }
    setBusyProductID({});
}

QCoro::Task<> ProductRemovalFlow::confirmTask(QString productId) {
    // The pending removal itself locks the actions; nothing else may.
    if (!services_ || !allowsRemovalConfirmation(session_.locks())) {
        co_return;
    }
    setBusyProductID(productId);
    session_.showMessage({});
    std::vector<BlockingHostProcess> running;
    try {
        running = blockers(productId);
    } catch (...) {
        // The pending removal stays; the dialog forgets it as it closes.
        session_.showMessage(ManagerErrorMessages::message(std::current_exception()));
        setBusyProductID({});
        co_return;
    }
    setPendingUninstall(std::nullopt);
    if (!running.empty()) {
        session_.showMessage(blockerMessage(running));
        setBusyProductID({});
        co_return;
    }
    const QString home = services_->homeDirectory;
    std::optional<ProductUninstallResult> result;
    std::exception_ptr failure;
    try {
        QCoro::Task<ProductUninstallResult> removing =
            runBlocking(QThreadPool::globalInstance(),
                        [home, productId] { return ProductUninstaller(home).remove(productId); });
        result = co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        session_.showMessage(ManagerErrorMessages::message(failure));
    } else {
        session_.showNotice(
            result->cleanupPending
                ? managerText(QStringLiteral("Das Produkt wurde entfernt. Temporäre Dateien "
                                             "konnten noch nicht vollständig bereinigt werden."))
                : managerText(QStringLiteral(
                      "Das Produkt wurde entfernt. Eigene Presets bleiben erhalten.")));
        session_.removed(productId);
    }
    // Also after a failure: what was put back, or not, must show as it is now.
    QCoro::Task<> inspecting = session_.inspectAgain(productId);
    co_await std::move(inspecting);
    setBusyProductID({});
}

} // namespace varnel
