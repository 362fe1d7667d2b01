/*
 * Runs one install of the managed product and later confirms it. start() posts runInstall, whose
 * steps fetch a verified release, inspect the local status, download and verify the package, read
 * the installer receipts, inspect again, save a checkpoint and only then open the Installer.
 * checkRun later compares a fresh inspection and the receipts with the evidence kept from before.
 * The controller and every coroutine share one State through a shared_ptr, so a run can outlive
 * the controller; the owner pointer, cleared in the destructor, keeps such a run from emitting
 * signals. A stored checkpoint is taken over in the constructor, and while its evidence or a
 * blocked recovery remains, start() refuses until dismiss() clears it.
 */
#include "product/ProductInstallController.h"

#include "common/Date.h"
#include "common/Errors.h"
#include "common/ManagerLocalization.h"
#include "product/ProductFormatSelectionStore.h"
#include "product/ProductUninstallPlanner.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <utility>

namespace varnel {

using Phase = ProductInstallPhase;
using Status = LocalProductInstallationStatus;
using Receipts = ProductInstallServices::Receipts;

namespace {

// Looks up the manager's localised text for the key.
QString text(const char* key) {
    return managerText(QString::fromUtf8(key));
}

// As text, with the version handed over as the text's one argument.
QString textWithVersion(const char* key, const QString& version) {
    return managerText(QString::fromUtf8(key), {version});
}

} // namespace

// All mutable state of the controller, held by a shared_ptr that each run and check also holds, so
// none of them reads freed memory after the controller is destroyed.
struct ProductInstallController::State {
    State(ProductInstallServices services, ErrorMessage errorMessage, Clock now)
        : services(std::move(services)), now(std::move(now)),
          errorMessage(std::move(errorMessage)) {}

    // The run that start() began: its stop request and the future that ends with it.
    struct Operation {
        // Requested by cancel(); its token reaches every step and service of the run.
        std::stop_source stop;
        // Finished by runInstall once the run has reported its end; waitForRun awaits it.
        QFuture<void> ended;
    };

    // Cleared by the controller's destructor; a run that outlives it changes no observer.
    ProductInstallController* owner = nullptr;

    // Changed only through setPhase or report, except in takeOverStoredCheckpoint, which runs
    // before any observer exists.
    Phase phase = Phase::idle;
    std::optional<ReleaseDownloadProgress> progress;
    std::optional<QString> feedback;
    // The installer evidence of the current run.
    std::optional<QString> expectedVersion;
    std::optional<Status> beforeInstallation;
    std::optional<Receipts> beforeReceipts;
    std::optional<Date> installerOpenedAt;
    // The services, clock and error formatter are fixed for the controller's life.
    const ProductInstallServices services;
    const Clock now;
    const ErrorMessage errorMessage;
    // Set by each start() and then left in place, so waitForRun on an ended run returns at once.
    std::optional<Operation> operation;
    // Renewed by each start(); a progress report carrying another attempt's id is dropped.
    QUuid attempt = QUuid::createUuid();
    // The id of the checkpoint this run saved or took over, set only once it is stored;
    // clearPending receives it.
    std::optional<QUuid> pendingIdentifier;
    // True when the evidence came from a stored checkpoint, which makes checkRun demand fresh
    // receipts.
    bool restored = false;
    // Set when a stored checkpoint could not be used; start() then refuses until dismiss()
    // succeeds.
    bool recoveryBlocked = false;

    // Every phase in which a run step or a check is in flight; start, checkRun and dismiss do
    // nothing while it holds.
    bool isBusy() const {
        return phase == Phase::checkingRelease || phase == Phase::downloading ||
               phase == Phase::verifyingPackage || phase == Phase::openingInstaller ||
               phase == Phase::checkingInstallation;
    }

    // Only the phases before the checkpoint is written; from openingInstaller on the run goes to
    // its end.
    bool canCancel() const {
        return phase == Phase::checkingRelease || phase == Phase::downloading ||
               phase == Phase::verifyingPackage;
    }

    // Emits the member's own signal, then the general changed signal, and nothing once the owner
    // is gone.
    void notify(void (ProductInstallController::*signal)()) {
        if (owner) {
            Q_EMIT(owner->*signal)();
            Q_EMIT owner->changed();
        }
    }

    // Each setter notifies only on a real change, so setting the same value twice emits once.
    void setPhase(Phase value) {
        if (phase != value) {
            phase = value;
            notify(&ProductInstallController::phaseChanged);
        }
    }

    void setProgress(std::optional<ReleaseDownloadProgress> value) {
        if (progress != value) {
            progress = std::move(value);
            notify(&ProductInstallController::progressChanged);
        }
    }

    void setFeedback(std::optional<QString> value) {
        if (feedback != value) {
            feedback = std::move(value);
            notify(&ProductInstallController::feedbackChanged);
        }
    }

    // The phase always before the feedback, so an observer never sees a new text under an old
    // phase.
    void report(Phase value, std::optional<QString> text) {
        setPhase(value);
        setFeedback(std::move(text));
    }

    // Clears only the run's evidence; phase, progress and feedback stay for the caller to set.
    void resetInstallerEvidence() {
        pendingIdentifier.reset();
        restored = false;
        recoveryBlocked = false;
        expectedVersion.reset();
        beforeInstallation.reset();
        beforeReceipts.reset();
        installerOpenedAt.reset();
    }

    // After a failed checkpoint save or Installer hand-over. A checkpoint that cannot be removed
    // keeps its evidence: the run then counts as pending, to be checked or closed.
    void discardPendingInstall() {
        // On a failed removal the evidence stays, so expectedVersion still holds,
        // hasPendingInstaller stays true and start() refuses.
        if (pendingIdentifier) {
            try {
                services.clearPending(pendingIdentifier);
            } catch (...) {
                return;
            }
        }
        resetInstallerEvidence();
    }

    void takeOverStoredCheckpoint();
};

namespace {

using State = ProductInstallController::State;

// Rethrowing is the way to test the exception's type; a cancelled URL request counts as a
// cancellation like OperationCancelled.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (const UrlError& urlError) {
        return urlError.code() == UrlError::cancelled;
    } catch (...) {
        return false;
    }
}

// Polled after each awaited step, so a stop requested during a step ends the run once that step
// returns.
void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw OperationCancelled();
    }
}

// Awaited tasks are made as named locals first: g++ 12 destroys temporaries of an awaited
// full-expression twice (docs/pitfalls.md).

// Inspects and hands the outcome to the session model at once: the status, or nothing before
// the error goes on.
QCoro::Task<Status> inspectAndReport(std::shared_ptr<State> state) {
    // On failure the model is told nothing is known before the error goes on, so it keeps no stale
    // status.
    std::optional<Status> status;
    try {
        QCoro::Task<Status> inspection = state->services.inspect();
        status = co_await std::move(inspection);
    } catch (...) {
        state->services.statusChanged(std::nullopt);
        throw;
    }
    state->services.statusChanged(status);
    co_return Status(*status);
}

bool isNewerInstalled(const Status& status, const QString& version) {
    return status.releaseDisposition(version) == LocalProductReleaseDisposition::newerInstalled;
}

// Each report is posted to the main thread and applied only while the same attempt is still
// downloading, so a late report, or one of an earlier run, never changes the progress.
ReleaseDownloader::Progress progressReporter(std::weak_ptr<State> weakState, QUuid attempt) {
    // Each report is copied into the posted call, since the downloader may call from another
    // thread.
    return [weakState = std::move(weakState), attempt](const ReleaseDownloadProgress& report) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weakState, attempt, report] {
                const std::shared_ptr<State> state = weakState.lock();
                // A report is dropped when the state is gone, a newer attempt has started or the
                // phase has moved on from downloading.
                if (state && state->attempt == attempt && state->phase == Phase::downloading) {
                    state->setProgress(report);
                }
            },
            Qt::QueuedConnection);
    };
}

// The steps of one install run; an error ends the run (runInstall classifies it).
QCoro::Task<> installSteps(std::shared_ptr<State> state, QUuid attempt, std::stop_token stop) {
    const ProductInstallServices& services = state->services;

    QCoro::Task<VerifiedRelease> releaseFetch = services.release(stop);
    const VerifiedRelease release = co_await std::move(releaseFetch);
    checkCancellation(stop);

    // The first inspection refuses a downgrade before anything is downloaded.
    QCoro::Task<Status> firstInspection = inspectAndReport(state);
    const Status current = co_await std::move(firstInspection);
    if (isNewerInstalled(current, release.version)) {
        state->report(Phase::failed,
                      text("Die lokale Version ist neuer. Ein Downgrade wurde verhindert."));
        co_return;
    }

    // The phase is set before the artifact test, so a malformed manifest fails from downloading.
    state->setPhase(Phase::downloading);
    if (release.artifacts.empty()) {
        // A verified release always has an artifact; one without is no usable manifest.
        throw ReleaseManifestError(ReleaseManifestErrorCode::malformed);
    }
    const ProductArtifact artifact = release.primaryArtifact();
    QCoro::Task<QString> download =
        services.download(artifact, progressReporter(state, attempt), stop);
    const QString package = co_await std::move(download);
    checkCancellation(stop);

    state->setPhase(Phase::verifyingPackage);
    QCoro::Task<> verification = services.verify(package, artifact.installerId);
    co_await std::move(verification);
    checkCancellation(stop);

    // A failure to read receipts does not end the run, but absent receipts make
    // hasFreshRepairReceipts return false later.
    try {
        QCoro::Task<Receipts> receiptRead = services.installerReceipts(stop);
        state->beforeReceipts = co_await std::move(receiptRead);
    } catch (...) {
        // Without receipts the run goes on; no fresh-receipt test of it can succeed later.
        state->beforeReceipts.reset();
    }
    checkCancellation(stop);

    // A second inspection, since another install may have happened during the download.
    QCoro::Task<Status> secondInspection = inspectAndReport(state);
    const Status before = co_await std::move(secondInspection);
    if (isNewerInstalled(before, release.version)) {
        state->report(Phase::failed, text("Inzwischen ist eine neuere Version installiert. Das "
                                          "Paket wurde nicht geöffnet."));
        co_return;
    }
    checkCancellation(stop);

    // From here on the run cannot be cancelled: the checkpoint is written before the Installer
    // sees the package, so a restart in between still finds the run.
    state->setPhase(Phase::openingInstaller);
    // The evidence is stored before the save, since the checkpoint is built from it and checkRun
    // reads it.
    state->beforeInstallation = before;
    state->expectedVersion = release.version;
    state->installerOpenedAt = state->now();
    const ProductInstallCheckpoint checkpoint(release.version, before, state->beforeReceipts,
                                              *state->installerOpenedAt);
    // At this point no identifier is recorded, so on a failed save the discard only clears the
    // evidence.
    try {
        services.savePending(checkpoint);
    } catch (...) {
        state->discardPendingInstall();
        throw;
    }
    // Recorded only after the save succeeded, so clearPending is never given the id of an unsaved
    // checkpoint.
    state->pendingIdentifier = checkpoint.id;

    // If the Installer cannot be opened, the saved checkpoint is removed again before the error
    // goes on.
    try {
        QCoro::Task<> opening = services.openInstaller(package);
        co_await std::move(opening);
    } catch (...) {
        state->discardPendingInstall();
        throw;
    }

    state->report(Phase::awaitingInstaller,
                  text("Das geprüfte Paket ist im Apple Installer geöffnet. Dort die Installation "
                       "abschließen und anschließend hier prüfen."));
}

// Catches every error of the steps, so the promise is always finished and each run ends in a
// reported phase.
QCoro::Task<> runInstall(std::shared_ptr<State> state, QUuid attempt, std::stop_token stop,
                         std::shared_ptr<QPromise<void>> ended) {
    try {
        QCoro::Task<> steps = installSteps(state, attempt, std::move(stop));
        co_await std::move(steps);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isCancellation(error)) {
            state->report(Phase::cancelled,
                          text("Vorgang abgebrochen. Es wurde kein Installationspaket geöffnet."));
        } else {
            state->report(Phase::failed, state->errorMessage(error));
        }
    }
    // Finished after the last report, so a waiter sees the final phase and feedback.
    ended->finish();
}

QCoro::Task<> waitForRun(std::shared_ptr<State> state) {
    if (!state->operation) {
        co_return;
    }
    // The future is copied before the wait, since a later start() replaces the operation.
    const QFuture<void> ended = state->operation->ended;
    co_await ended;
}

// Whether the Installer really installed `expected` for every present component: a receipt of
// that exact version, newer than the Installer's opening and than the receipt seen before, and
// not from the future; and nothing that was installed before has gone.
QCoro::Task<bool> hasFreshRepairReceipts(std::shared_ptr<State> state, Status status,
                                         QString expected) {
    // Each piece of before-evidence is required; any missing one, or a status with no component
    // versions, means no proof.
    if (!state->beforeInstallation || !state->beforeReceipts || !state->installerOpenedAt) {
        co_return false;
    }
    if (status.componentVersions.empty()) {
        co_return false;
    }
    // A component present before that is gone now fails the test, whatever the receipts say.
    for (const QString& kind : state->beforeInstallation->presentComponents) {
        if (!status.presentComponents.contains(kind)) {
            co_return false;
        }
    }
    std::optional<Receipts> receipts;
    try {
        // Read with a default stop token, so nothing can cancel this read.
        QCoro::Task<Receipts> receiptRead = state->services.installerReceipts({});
        receipts = co_await std::move(receiptRead);
    } catch (...) {
        co_return false;
    }
    const Date checkedAt = state->now();
    // Receipts carry whole seconds. One stamped with the second in which the Installer was
    // opened may have been written before the opening, so only a later one is evidence.
    const Date openedAt = *state->installerOpenedAt;
    for (const QString& kind : status.presentComponents) {
        const auto receipt = receipts->find(kind);
        if (receipt == receipts->end()) {
            co_return false;
        }
        const ProductInstallerReceipt& current = receipt->second;
        if (current.version != expected || current.installedAt <= openedAt ||
            current.installedAt > checkedAt) {
            co_return false;
        }
        // A kind without an earlier receipt has only the opening-time and clock tests to pass.
        const auto earlier = state->beforeReceipts->find(kind);
        if (earlier != state->beforeReceipts->end() &&
            current.installedAt <= earlier->second.installedAt) {
            co_return false;
        }
    }
    co_return true;
}

// The first install of the product is complete in every respect but one: a remembered format
// was not chosen this time.
bool isFormatReselection(const std::optional<Status>& before, const Status& status) {
    // Every listed condition must hold: the product was not installed before, formats are
    // expected, and it is now incomplete yet consistent, with no invalid component, with versions
    // and with the notices.
    if (!before || before->state != LocalProductInstallationState::notInstalled ||
        !status.expectedFormats || status.state != LocalProductInstallationState::incomplete ||
        !status.versionsConsistent || !status.invalidComponents.empty() ||
        status.componentVersions.empty() ||
        !status.presentComponents.contains(ProductComponentKind::thirdPartyNotices)) {
        return false;
    }
    // True at the first expected format that is not present; false when all of them are present.
    for (const QString& format : *status.expectedFormats) {
        if (!status.presentComponents.contains(format)) {
            return true;
        }
    }
    return false;
}

bool hasInstalledVersion(const Status& status, const QString& expected) {
    return status.installedVersion && *status.installedVersion == expected;
}

const char* const cannotInspectText =
    "Die lokale Installation konnte nicht sicher geprüft werden. Bitte erneut prüfen.";

// Removes the run's checkpoint; false (the run stays unconfirmed) when that fails.
bool clearForConfirmation(State& state) {
    try {
        state.services.clearPending(state.pendingIdentifier);
    } catch (...) {
        state.report(Phase::unconfirmed, text(cannotInspectText));
        return false;
    }
    return true;
}

QCoro::Task<> checkRun(std::shared_ptr<State> state) {
    // Without an expected version there is no run to check.
    if (state->isBusy() || !state->expectedVersion) {
        co_return;
    }
    const QString expected = *state->expectedVersion;
    state->setPhase(Phase::checkingInstallation);

    std::optional<Status> status;
    try {
        QCoro::Task<Status> inspection = inspectAndReport(state);
        status = co_await std::move(inspection);
    } catch (...) {
        state->report(Phase::unconfirmed, text(cannotInspectText));
        co_return;
    }

    const bool formatReselection = isFormatReselection(state->beforeInstallation, *status);
    // The status must read installed, or be a format reselection, and it must carry exactly the
    // expected version.
    if (!((status->state == LocalProductInstallationState::installed || formatReselection) &&
          hasInstalledVersion(*status, expected))) {
        state->report(Phase::unconfirmed,
                      status->state == LocalProductInstallationState::incomplete
                          ? text("Die Installation ist noch unvollständig. Bitte den Apple "
                                 "Installer prüfen und danach erneut prüfen.")
                          : textWithVersion("Version %@ wurde noch nicht erkannt. Die "
                                            "Installation ist möglicherweise noch nicht "
                                            "abgeschlossen oder wurde abgebrochen.",
                                            expected));
        co_return;
    }

    QCoro::Task<bool> receiptTest = hasFreshRepairReceipts(state, *status, expected);
    const bool fresh = co_await std::move(receiptTest);
    if (fresh) {
        // Only the formats among the present kinds are remembered; the notices are left out.
        std::set<QString> formats;
        for (const QString& kind : status->presentComponents) {
            if (ProductFormatSelectionStore::isFormat(kind)) {
                formats.insert(kind);
            }
        }
        try {
            QCoro::Task<> remembering = state->services.rememberFormats(status->productId, formats);
            co_await std::move(remembering);
        } catch (...) {
            state->report(Phase::unconfirmed,
                          text("Die Installation wurde erkannt, aber die Formatauswahl konnte "
                               "nicht gespeichert werden. Bitte erneut prüfen."));
            co_return;
        }
        // After remembering the new choice, a reselection must now read as fully installed with
        // the expected version.
        if (formatReselection) {
            std::optional<Status> reinspected;
            try {
                QCoro::Task<Status> inspection = inspectAndReport(state);
                reinspected = co_await std::move(inspection);
            } catch (...) {
                state->report(Phase::unconfirmed, text(cannotInspectText));
                co_return;
            }
            if (!(reinspected->state == LocalProductInstallationState::installed &&
                  hasInstalledVersion(*reinspected, expected))) {
                state->report(
                    Phase::unconfirmed,
                    text("Die Installation ist noch unvollständig. Bitte erneut prüfen."));
                co_return;
            }
        }
    } else if (formatReselection) {
        state->report(Phase::unconfirmed,
                      text("Die neue Formatauswahl ist noch nicht durch vollständige "
                           "Installer-Belege bestätigt. Bitte erneut prüfen."));
        co_return;
    }

    const std::optional<Status>& before = state->beforeInstallation;
    // A repair reinstalls the very version that was already fully installed before the run.
    const bool repair = before && before->state == LocalProductInstallationState::installed &&
                        hasInstalledVersion(*before, expected);
    // Both a repair and a taken-over run need fresh receipts, since the version alone is already
    // present for a repair.
    if (state->restored || repair) {
        if (!fresh) {
            // Also for a taken-over run that is not a repair: the bundles alone prove nothing
            // about an Installer run the manager did not see end.
            state->report(Phase::unconfirmed,
                          textWithVersion("Version %@ ist vorhanden. Für die Reparatur fehlen neue "
                                          "passende Installer-Belege für alle Komponenten. Der "
                                          "Versionsstand allein bestätigt keinen Abschluss.",
                                          expected));
            co_return;
        }
        if (!clearForConfirmation(*state)) {
            co_return;
        }
        state->resetInstallerEvidence();
        state->report(Phase::confirmed,
                      repair ? textWithVersion("Reparatur registriert: Apple Installer hat Version "
                                               "%@ für alle vorhandenen Komponenten erneut "
                                               "installiert. Formate und Version wurden geprüft.",
                                               expected)
                             : textWithVersion("Installation nach Neustart bestätigt: Version %@. "
                                               "Neue passende Installer-Belege und vorhandene "
                                               "Formate wurden geprüft.",
                                               expected));
        co_return;
    }

    // An ordinary install is confirmed even without fresh receipts; only the format choice then
    // goes unremembered.
    if (!clearForConfirmation(*state)) {
        co_return;
    }
    state->resetInstallerEvidence();
    QString confirmation = textWithVersion(
        "Installation erkannt: Version %@. Die vorhandenen Formate wurden erneut geprüft.",
        expected);
    if (!fresh) {
        confirmation +=
            text(" Die Formatauswahl wurde ohne neue vollständige Installer-Belege nicht "
                 "gespeichert.");
    }
    state->report(Phase::confirmed, confirmation);
}

} // namespace

// Any error, a missing checkpoint, or an age below zero or above greatestCheckpointAge leaves the
// checkpoint unusable; an opening time later than the clock's now gives a negative age.
void ProductInstallController::State::takeOverStoredCheckpoint() {
    std::optional<ProductInstallCheckpoint> checkpoint;
    bool usable = false;
    try {
        checkpoint = services.loadPending();
        if (!checkpoint) {
            return;
        }
        // The planner's product is the one product this build manages.
        checkpoint->validate(ProductUninstallPlanner::supportedProductId);
        const std::chrono::microseconds age = checkpoint->ageAt(now());
        usable = age >= std::chrono::microseconds::zero() && age <= greatestCheckpointAge;
    } catch (...) {
        // Whatever is wrong with it, the checkpoint blocks until the user closes the run.
    }
    if (!usable) {
        recoveryBlocked = true;
        // Phase and feedback are set directly, without a signal, since no owner is set while this
        // runs.
        phase = Phase::unconfirmed;
        feedback = text("Der gespeicherte Installationsvorgang ist nicht sicher wiederherstellbar "
                        "oder zu alt. Bitte Vorgang schließen und bei Bedarf neu beginnen.");
        return;
    }
    // A usable checkpoint restores all the evidence, and checkRun then treats the run as restored.
    pendingIdentifier = checkpoint->id;
    beforeInstallation = checkpoint->beforeInstallation;
    beforeReceipts = checkpoint->beforeReceipts;
    expectedVersion = checkpoint->version;
    installerOpenedAt = checkpoint->openedAt;
    restored = true;
    phase = Phase::unconfirmed;
    feedback = text("Ein früherer Installationsvorgang wurde wiedergefunden. Bitte Installation "
                    "prüfen. Der Installer wird nicht erneut geöffnet.");
}

ProductInstallController::ProductInstallController(ProductInstallServices services,
                                                   ErrorMessage errorMessage, Clock now,
                                                   QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(services), std::move(errorMessage),
                                                      std::move(now))) {
    // Runs before owner is set, so restoring a checkpoint emits no signal from the constructor.
    state_->takeOverStoredCheckpoint();
    state_->owner = this;
}

ProductInstallController::~ProductInstallController() {
    state_->owner = nullptr;
}

ProductInstallPhase ProductInstallController::phase() const {
    return state_->phase;
}

std::optional<ReleaseDownloadProgress> ProductInstallController::progress() const {
    return state_->progress;
}

std::optional<QString> ProductInstallController::feedback() const {
    return state_->feedback;
}

std::optional<QString> ProductInstallController::expectedVersion() const {
    return state_->expectedVersion;
}

bool ProductInstallController::isBusy() const {
    return state_->isBusy();
}

bool ProductInstallController::canCancel() const {
    return state_->canCancel();
}

// Also true for a blocked recovery, which has no expected version but still awaits dismiss().
bool ProductInstallController::hasPendingInstaller() const {
    return state_->expectedVersion.has_value() || state_->recoveryBlocked;
}

void ProductInstallController::start() {
    State& state = *state_;
    // An unchecked, unconfirmed or blocked run keeps its evidence, so a new run cannot begin.
    if (state.isBusy() || state.expectedVersion || state.recoveryBlocked) {
        return;
    }
    // A new attempt id makes late progress reports of any earlier run miss.
    state.attempt = QUuid::createUuid();
    state.setPhase(Phase::checkingRelease);
    state.setProgress(std::nullopt);
    state.setFeedback(std::nullopt);

    // The promise is started here, so waitForRun called right after start() already waits on this
    // run.
    auto ended = std::make_shared<QPromise<void>>();
    ended->start();
    state.operation = State::Operation{std::stop_source(), ended->future()};
    // A coroutine runs to its first suspension inside the call that makes it; posting the run
    // lets start() return first, before any step, as a queued task does. The run holds the
    // state, so it begins even if the controller is gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state = state_, attempt = state.attempt, stop = state.operation->stop.get_token(), ended] {
            runInstall(state, attempt, stop, ended);
        },
        Qt::QueuedConnection);
}

// Only requests the stop; the run ends at its next cancellation test or when a service honours the
// token.
void ProductInstallController::cancel() {
    if (state_->canCancel() && state_->operation) {
        state_->operation->stop.request_stop();
    }
}

QCoro::Task<> ProductInstallController::checkInstallation() {
    return checkRun(state_);
}

void ProductInstallController::startInstallationCheck() {
    checkInstallation();
}

void ProductInstallController::dismiss() {
    State& state = *state_;
    if (state.isBusy()) {
        return;
    }
    try {
        // Failure keeps the evidence and a stored checkpoint in place, so the run stays pending.
        state.services.clearPending(state.pendingIdentifier);
    } catch (...) {
        state.report(Phase::unconfirmed, text("Der gespeicherte Vorgang konnte nicht geschlossen "
                                              "werden. Bitte erneut versuchen."));
        return;
    }
    // Reset from the evidence through to the phase; idle is set last, so an observer sees idle
    // only once the run is fully cleared.
    state.resetInstallerEvidence();
    state.setFeedback(std::nullopt);
    state.setProgress(std::nullopt);
    state.setPhase(Phase::idle);
}

QCoro::Task<> ProductInstallController::waitForOperation() const {
    return waitForRun(state_);
}

} // namespace varnel
