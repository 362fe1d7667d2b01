#pragma once

#include "product/LocalProductInstallationStatus.h"
#include "product/ProductInstallCheckpoint.h"
#include "release/ReleaseDownloader.h"
#include "release/ReleaseManifest.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

namespace varnel {

// Where an install, update or repair of one product stands.
enum class ProductInstallPhase {
    idle,
    checkingRelease,
    downloading,
    verifyingPackage,
    openingInstaller,
    awaitingInstaller,
    checkingInstallation,
    confirmed,
    unconfirmed,
    failed,
    cancelled,
};

// Everything outside the controller that it reaches, one callable each, bound to the product by
// the session model. The coroutines resume their awaiter on its own thread (the main thread), as
// runBlocking does. A stop token is passed where the bound service honours cancellation: the
// release fetch, the download and the receipt read; the others finish what they began.
struct ProductInstallServices {
    // Receipts by component kind.
    using Receipts = ProductInstallCheckpoint::Receipts;

    std::function<QCoro::Task<VerifiedRelease>(std::stop_token)> release;
    // Throws when the installation cannot be inspected safely.
    std::function<QCoro::Task<LocalProductInstallationStatus>()> inspect;
    // The path of the complete, checked package; reports progress from any thread.
    std::function<QCoro::Task<QString>(ProductArtifact, ReleaseDownloader::Progress,
                                       std::stop_token)>
        download;
    // (package, expected installer identifier): returns only for a package that passed.
    std::function<QCoro::Task<>(QString, QString)> verify;
    // Main thread. Throws without opening anything when an audio host runs.
    std::function<QCoro::Task<>(QString)> openInstaller;
    std::function<QCoro::Task<Receipts>(std::stop_token)> installerReceipts;
    // (product identifier, formats)
    std::function<QCoro::Task<>(QString, std::set<QString>)> rememberFormats;
    // The three checkpoint calls are synchronous, on the main thread.
    std::function<std::optional<ProductInstallCheckpoint>()> loadPending;
    // Creates the checkpoint; throws when one exists.
    std::function<void(const ProductInstallCheckpoint&)> savePending;
    // With an identifier, removes only that checkpoint; without, any checkpoint of the product.
    std::function<void(std::optional<QUuid>)> clearPending;
    // Main thread: every fresh inspection; nothing when the product could not be inspected.
    std::function<void(const std::optional<LocalProductInstallationStatus>&)> statusChanged;
};

// The per-product state machine of installing, updating and repairing through the system
// Installer: the install run (release, inspection, download, package check, receipts, checkpoint,
// Installer), the take-over of a stored checkpoint at creation, the confirmation of what the
// Installer did, and closing a run. Lives on the main thread. Every outcome is reported through
// phase and feedback only; nothing throws.
//
// The state lives apart from the QObject and the run holds it: a controller may be destroyed
// while its run goes on, which then ends without observers.
class ProductInstallController : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // The German text to show for a failure.
    using ErrorMessage = std::function<QString(const std::exception_ptr&)>;

    // A stored checkpoint is taken over when it is at most this old, and not from the future.
    static constexpr std::chrono::seconds greatestCheckpointAge{604'800};

    // Takes over a usable stored checkpoint, or is blocked by an unusable one; never fails.
    ProductInstallController(ProductInstallServices services, ErrorMessage errorMessage,
                             Clock now = &std::chrono::system_clock::now,
                             QObject* parent = nullptr);
    ~ProductInstallController() override;

    ProductInstallPhase phase() const;
    std::optional<ReleaseDownloadProgress> progress() const;
    std::optional<QString> feedback() const;
    std::optional<QString> expectedVersion() const;
    bool isBusy() const;
    bool canCancel() const;
    bool hasPendingInstaller() const;

    // Begins an install run unless one runs, one waits for the Installer, or an unusable
    // checkpoint blocks. Returns before the run's first step.
    void start();
    // Asks a run that can still be cancelled to stop at its next check.
    Q_INVOKABLE void cancel();
    // Confirms from a fresh inspection (and, where needed, fresh receipts) that the Installer
    // installed the expected version. Does nothing while busy or without an expected version.
    QCoro::Task<> checkInstallation();
    // The same check started as a task of its own, for the window's button: returns at once.
    Q_INVOKABLE void startInstallationCheck();
    // Closes the run: removes its checkpoint and forgets its evidence. Not while busy.
    Q_INVOKABLE void dismiss();
    // Waits until the current install run, if any, has ended.
    QCoro::Task<> waitForOperation() const;

    struct State;

Q_SIGNALS:
    void phaseChanged();
    void progressChanged();
    void feedbackChanged();
    // After every change of phase, progress or feedback.
    void changed();

private:
    std::shared_ptr<State> state_;
};

} // namespace varnel
