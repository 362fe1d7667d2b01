/*
 * Tests the controller that drives a product install run through injected services, from the
 * release check to handing the verified package to the Installer, and later checks whether that
 * install happened. Every fake service records its name in a shared Script, may suspend on the
 * script's promise gate, and may throw a failure keyed by name or by name and call count. The
 * checkpoint and format-selection stores are real and write into a temporary home, so tests can
 * inspect, edit or pre-seed the files on disk. A run calls load, release, inspect, download,
 * verify, receipts, inspect, save and open in that order. Parameterised suites cover cancelling at
 * each step, failing at each step, taking over a stored checkpoint after a restart, the evidence
 * rules of checkInstallation, and dismissing a finished run.
 */
#include "product/ProductInstallController.h"

#include "product/ProductFormatSelectionStore.h"
#include "product/ProductInstallCheckpointStore.h"
#include "product/ProductInstallerReceiptReader.h"
#include "product/ProductUninstallPlanner.h"
#include "release/PackageVerificationError.h"

#include "DatePrinting.h"
#include "EventLoopWait.h"
#include "ProductErrorPrinters.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QPromise>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varnel {

// GoogleTest prints phase values in failure messages through this. The array is indexed by the
// enumerator's integer value, so each enumerator needs a name at exactly its declared position.
inline void PrintTo(ProductInstallPhase phase, std::ostream* out) {
    static constexpr const char* names[] = {"idle",
                                            "checkingRelease",
                                            "downloading",
                                            "verifyingPackage",
                                            "openingInstaller",
                                            "awaitingInstaller",
                                            "checkingInstallation",
                                            "confirmed",
                                            "unconfirmed",
                                            "failed",
                                            "cancelled"};
    *out << names[static_cast<int>(phase)];
}

// Prints a status as its JSON text, so a mismatch in any field shows in the failure message.
inline void PrintTo(const LocalProductInstallationStatus& status, std::ostream* out) {
    *out << status.toJSON().dump();
}

} // namespace varnel

using namespace varnel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using varnel::test::runEventsUntil;
using varnel::test::runSync;
using varnel::test::TemporaryHome;

namespace {

using Phase = ProductInstallPhase;
using State = LocalProductInstallationState;
using Status = LocalProductInstallationStatus;
using Receipts = ProductInstallServices::Receipts;
using Date = std::chrono::system_clock::time_point;

// Every fake status, every checkpoint read or removal, and the checkpoint file name use this id.
const QString productId = u"de.varnelaudio.varnelsynthesizer"_s;
// The real checkpoint store is expected to write here, relative to the temporary home; the restart
// tests check this file's existence and rewrite its JSON directly.
const QString checkpointPath =
    u"Library/Application Support/Varnel Audio/Manager/InstallerOperations/"_s + productId +
    u".json"_s;
// Component kinds as the fakes name them. Every bundle kind gets a version in statusOf, but the
// notices kind never does.
const QString vst3 = u"vst3"_s;
const QString audioUnit = u"audio-unit"_s;
const QString standalone = u"standalone"_s;
const QString notices = u"third-party-notices"_s;
// statusOf walks this list in order, so the missing list of a status follows this order too.
const QStringList allKinds{vst3, audioUnit, standalone, notices};

// The release of every run, and what was installed before it.
const QString releaseVersion = u"1.3.0"_s;
// An older and a newer version around the release, for update and downgrade cases.
const QString olderVersion = u"1.2.0"_s;
const QString newerVersion = u"1.4.0"_s;

// When the Installer was opened, and when the run is checked.
const Date openedAt = Date(std::chrono::seconds(1'796'000'000));
// One hour after the opening; a receipt counts only between the opening and this check time.
const Date checkedAt = openedAt + 1h;

// The controller's texts are compared exactly, so any change to a text there must be repeated
// here.
const QString cancelledText = u"Vorgang abgebrochen. Es wurde kein Installationspaket geöffnet."_s;
const QString awaitingText = u"Das geprüfte Paket ist im Apple Installer geöffnet. Dort die "
                             u"Installation abschließen und anschließend hier prüfen."_s;
// Shown by a controller that takes over a stored checkpoint within its age limit.
const QString restoredText = u"Ein früherer Installationsvorgang wurde wiedergefunden. Bitte "
                             u"Installation prüfen. Der Installer wird nicht erneut geöffnet."_s;
// Shown by a controller whose stored checkpoint is unreadable, inconsistent or outside the age
// limit.
const QString blockedText = u"Der gespeicherte Installationsvorgang ist nicht sicher "
                            u"wiederherstellbar oder zu alt. Bitte Vorgang schließen und bei "
                            u"Bedarf neu beginnen."_s;
const QString cannotInspectText =
    u"Die lokale Installation konnte nicht sicher geprüft werden. Bitte erneut prüfen."_s;
const QString missingRepairReceiptsText =
    u"Version 1.3.0 ist vorhanden. Für die Reparatur fehlen neue passende Installer-Belege für "
    u"alle Komponenten. Der Versionsstand allein bestätigt keinen Abschluss."_s;
const QString installedText =
    u"Installation erkannt: Version 1.3.0. Die vorhandenen Formate wurden erneut geprüft."_s;
// Starts with a space because the update rows append it to installedText.
const QString notRememberedSentence =
    u" Die Formatauswahl wurde ohne neue vollständige Installer-Belege nicht gespeichert."_s;

// A status whose present bundles all carry `version`.
Status statusOf(State state, const QStringList& present, std::optional<QString> version,
                std::optional<QStringList> expectedFormats = std::nullopt) {
    // Every kind of allKinds that is not in `present` is listed as missing.
    QStringList missing;
    // Each present kind other than notices carries `version`. When nothing is present, or only
    // notices, this map stays empty.
    std::map<QString, QString> versions;
    for (const QString& kind : allKinds) {
        if (!present.contains(kind)) {
            missing.append(kind);
        } else if (kind != notices && version) {
            versions[kind] = *version;
        }
    }
    // The overall version is given only if some bundle has one. For example, present = {notices}
    // with version 1.2.0 leaves the map empty, so the status names no version.
    return Status(productId, state, present, missing, versions, {},
                  versions.empty() ? std::nullopt : version, true, expectedFormats);
}

// Nothing present and no version, so every kind is missing.
Status notInstalled() {
    return statusOf(State::notInstalled, {}, std::nullopt);
}

Status installed(const QString& version, const QStringList& present = allKinds) {
    return statusOf(State::installed, present, version);
}

Status incomplete(const QString& version, const QStringList& present) {
    return statusOf(State::incomplete, present, version);
}

// Gives every listed kind the same version and install time. A repeated kind just overwrites its
// own entry.
Receipts receiptsOf(const QStringList& kinds, const QString& version, Date at) {
    Receipts receipts;
    for (const QString& kind : kinds) {
        receipts[kind] = ProductInstallerReceipt{version, at};
    }
    return receipts;
}

// The single pkg artifact's id ends with the version, so the fake download returns a cache path
// ending in that id plus ".pkg".
VerifiedRelease releaseOf(const QString& version) {
    ProductArtifact artifact;
    artifact.artifactId = u"varnel-synthesizer-"_s + version;
    artifact.kind = u"pkg"_s;
    artifact.installerId = u"de.varnelaudio.varnelsynthesizer.installer"_s;
    VerifiedRelease release;
    release.productId = productId;
    release.version = version;
    release.artifacts = {artifact};
    return release;
}

// What the fake services answer, what they were asked, and where one of them waits. Every call
// is recorded by name; a failure or the wait is keyed by the name (every call) or by the name
// and its count ("inspect#2", the second inspection).
struct Script {
    // The release every run fetches, unless a test replaces it.
    VerifiedRelease release = releaseOf(releaseVersion);
    // The nth inspection answers the nth status, later ones the last.
    std::vector<Status> inspections{installed(olderVersion)};
    // The first receipt read, and every later one, answers an empty set unless a test scripts
    // otherwise.
    std::vector<Receipts> receiptReads{Receipts{}};
    // A key is either the bare name, which fails every call, or a label such as "inspect#2", which
    // fails only that call.
    std::map<std::string, std::exception_ptr> failures;
    // A label in the form label() produces. The fake whose label matches suspends on the gate
    // until resume().
    std::string waitAt;
    // Whether the download ends with a cancellation error once the run is asked to stop.
    bool downloadHonoursStop = true;
    // Reported before the download waits, and right before it returns.
    std::vector<ReleaseDownloadProgress> earlyReports;
    // Sent after the wait and the stop check, so they arrive only when the download goes on to
    // return a path.
    std::vector<ReleaseDownloadProgress> lateReports;

    // Each fake appends its name here before waiting or failing, so even a failed or cancelled
    // call shows in callList().
    QStringList calls;
    // One entry per statusChanged call. It holds nullopt when the controller reports a failed
    // inspection.
    std::vector<std::optional<Status>> reportedStatuses;
    // Filled only after a successful write, so a failing save leaves no id here.
    std::vector<QUuid> savedIds;
    // Recorded before the failure check, so an attempted removal shows even when it is scripted to
    // fail.
    std::vector<std::optional<QUuid>> clearedIds;
    std::vector<std::set<QString>> rememberedFormats;
    // Each download's callback is kept so a test can call it after that download or run has ended.
    std::vector<ReleaseDownloader::Progress> progressCallables;
    // True only while a fake is suspended on the gate. startAndRun waits for this or for the run
    // to end.
    bool waiting = false;
    // One promise serves every wait. Once finished, a later wait passes at once, so a test that
    // needs a second wait installs a new started promise.
    QPromise<void> gate;

    // The gate must be started before any fake awaits its future, and unfinished until resume() is
    // called.
    Script() { gate.start(); }

    // Counts the calls already recorded under the name. Every fake appends before asking, so the
    // nth call reads "name#n"; the second inspection, for example, is "inspect#2".
    std::string label(const QString& name) const {
        return name.toStdString() + '#' + std::to_string(calls.count(name));
    }

    // Checks the bare name before the counted label. It rethrows the stored exception_ptr itself,
    // so every failing call throws the same exception object.
    void failIfScripted(const QString& name) const {
        for (const std::string& key : {name.toStdString(), label(name)}) {
            if (const auto failure = failures.find(key); failure != failures.end()) {
                std::rethrow_exception(failure->second);
            }
        }
    }

    // Index min(count, size) − 1, where the count already includes this call. With three answers,
    // the first call takes index 0 and the fifth call takes index 2, the last answer.
    template <typename T> const T& answer(const std::vector<T>& answers, const QString& name) {
        return answers[std::min<std::size_t>(calls.count(name), answers.size()) - 1];
    }

    // Finishing the promise resumes the fake waiting on it; nothing waits again on this gate until
    // it is replaced.
    void resume() { gate.finish(); }

    // The calls so far, separated by spaces.
    std::string callList() const { return calls.join(QLatin1Char(' ')).toStdString(); }
};

// The order is append, then maybe wait, then maybe fail. The label check sees this call's own
// count, and a scripted failure is thrown only after the gate opens.
QCoro::Task<> enter(std::shared_ptr<Script> script, QString name) {
    script->calls.append(name);
    if (script->waitAt == script->label(name)) {
        script->waiting = true;
        // The future is taken before the co_await, so the fake resumes when resume() finishes the
        // promise.
        const QFuture<void> opened = script->gate.future();
        co_await opened;
        script->waiting = false;
    }
    // Checked after the wait, so a test can cancel while a fake waits and still have that same
    // call fail afterwards.
    script->failIfScripted(name);
}

// Ignores the stop token: a cancel during this call shows only once the controller checks after
// the release returns.
QCoro::Task<VerifiedRelease> scriptedRelease(std::shared_ptr<Script> script, std::stop_token) {
    co_await enter(script, u"release"_s);
    // Returns a copy, so a test that changes script->release affects only later runs.
    co_return VerifiedRelease(script->release);
}

QCoro::Task<Status> scriptedInspect(std::shared_ptr<Script> script) {
    co_await enter(script, u"inspect"_s);
    // Answers from the list by this call's count. That is why the check tests prepend the run's
    // two "before" statuses to the list.
    co_return Status(script->answer(script->inspections, u"inspect"_s));
}

// Early reports go out before the wait, so the controller can show them while the download is
// suspended.
QCoro::Task<QString> scriptedDownload(std::shared_ptr<Script> script, ProductArtifact artifact,
                                      ReleaseDownloader::Progress progress, std::stop_token stop) {
    // Stored first, even when the call later fails, so each started download has an entry in
    // progressCallables.
    script->progressCallables.push_back(progress);
    for (const ReleaseDownloadProgress& report : script->earlyReports) {
        progress(report);
    }
    co_await enter(script, u"download"_s);
    // With downloadHonoursStop false, the download returns its path despite a stop request; the
    // cancel rows expect the same outcome either way.
    if (script->downloadHonoursStop && stop.stop_requested()) {
        throw OperationCancelled();
    }
    for (const ReleaseDownloadProgress& report : script->lateReports) {
        progress(report);
    }
    // The returned path feeds verify and open, which ignore it.
    co_return u"/cache/"_s + artifact.artifactId + u".pkg"_s;
}

// Verify and open only record, wait or fail; they never inspect their arguments.
QCoro::Task<> scriptedVerify(std::shared_ptr<Script> script, QString, QString) {
    co_await enter(script, u"verify"_s);
}

QCoro::Task<> scriptedOpenInstaller(std::shared_ptr<Script> script, QString) {
    co_await enter(script, u"open"_s);
}

// A cancel that arrives while this call waits turns into OperationCancelled after the gate opens.
QCoro::Task<Receipts> scriptedReceipts(std::shared_ptr<Script> script, std::stop_token stop) {
    co_await enter(script, u"receipts"_s);
    // As the reader does between its queries.
    if (stop.stop_requested()) {
        throw OperationCancelled();
    }
    // Answers by count like the inspections, so the check tests list the run's read before the
    // check's read.
    co_return Receipts(script->answer(script->receiptReads, u"receipts"_s));
}

// Writes through the real format-selection store, so tests can read the selection back from disk.
QCoro::Task<> scriptedRememberFormats(std::shared_ptr<Script> script, QString home, QString product,
                                      std::set<QString> formats) {
    co_await enter(script, u"remember"_s);
    ProductFormatSelectionStore(home).write(product, formats);
    // Recorded only after a successful write; a scripted "remember" failure leaves both the store
    // and this list untouched.
    script->rememberedFormats.push_back(formats);
}

// Fake services, but the real checkpoint and format-selection stores in the temporary home.
ProductInstallServices scriptedServices(const std::shared_ptr<Script>& script,
                                        const QString& home) {
    // Each service captures the shared script, so the fakes stay valid when a test destroys its
    // controller while a run is still going.
    ProductInstallServices services;
    // The controller hands each fake its stop token; only download and receipts look at it.
    services.release = [script](std::stop_token stop) { return scriptedRelease(script, stop); };
    services.inspect = [script] { return scriptedInspect(script); };
    services.download = [script](ProductArtifact artifact, ReleaseDownloader::Progress progress,
                                 std::stop_token stop) {
        return scriptedDownload(script, std::move(artifact), std::move(progress), stop);
    };
    services.verify = [script](QString package, QString installerId) {
        return scriptedVerify(script, std::move(package), std::move(installerId));
    };
    services.openInstaller = [script](QString package) {
        return scriptedOpenInstaller(script, std::move(package));
    };
    services.installerReceipts = [script](std::stop_token stop) {
        return scriptedReceipts(script, stop);
    };
    services.rememberFormats = [script, home](QString product, std::set<QString> formats) {
        return scriptedRememberFormats(script, home, std::move(product), std::move(formats));
    };
    // Runs synchronously and never waits. It fails before reading when scripted, and otherwise
    // returns what the real store holds.
    services.loadPending = [script, home] {
        script->calls.append(u"load"_s);
        script->failIfScripted(u"load"_s);
        return ProductInstallCheckpointStore(home).read(productId);
    };
    // The failure check comes before the write, so a failing save leaves the disk and savedIds
    // unchanged.
    services.savePending = [script, home](const ProductInstallCheckpoint& checkpoint) {
        script->calls.append(u"save"_s);
        script->failIfScripted(u"save"_s);
        ProductInstallCheckpointStore(home).write(checkpoint);
        script->savedIds.push_back(checkpoint.id);
    };
    // The id passes straight to the store. The failure check comes after recording, so a failed
    // removal still appears in clearedIds.
    services.clearPending = [script, home](std::optional<QUuid> id) {
        script->calls.append(u"clear"_s);
        script->clearedIds.push_back(id);
        script->failIfScripted(u"clear"_s);
        ProductInstallCheckpointStore(home).remove(productId, id);
    };
    // The statuses are kept in order so tests can compare them with the inspections' answers.
    services.statusChanged = [script](const std::optional<Status>& status) {
        script->reportedStatuses.push_back(status);
    };
    return services;
}

// Names the error so that a test sees which one reached the controller's error texts.
QString messageFor(const std::exception_ptr& error) {
    // The first matching handler wins, so each specific error type sits above std::runtime_error
    // to keep its own name. Tests then see which error reached the feedback.
    try {
        std::rethrow_exception(error);
    } catch (const ReleaseManifestError&) {
        return u"manifest error"_s;
    } catch (const ReleaseDownloadError&) {
        return u"download error"_s;
    } catch (const PackageVerificationError&) {
        return u"package error"_s;
    } catch (const ProductUninstallPlanError&) {
        return u"inspection error"_s;
    } catch (const ProductInstallCheckpointError&) {
        return u"checkpoint error"_s;
    } catch (const std::runtime_error& other) {
        // Plain runtime errors surface their own text, which is how "hosts running" and "disk
        // full" become feedback.
        return QString::fromUtf8(other.what());
    } catch (...) {
        return u"other error"_s;
    }
}

// Canned failures, each rethrown wherever the script lists it.
const std::exception_ptr manifestRefusal =
    std::make_exception_ptr(ReleaseManifestError(ReleaseManifestErrorCode::invalidSignature));
// The rows that use this expect the run to end as cancelled, not failed.
const std::exception_ptr urlCancelled = std::make_exception_ptr(UrlError(UrlError::cancelled));
const std::exception_ptr inspectionFailure =
    std::make_exception_ptr(ProductUninstallPlanError(ProductUninstallPlanErrorCode::unsafeHome));
const std::exception_ptr downloadFailure =
    std::make_exception_ptr(ReleaseDownloadError(ReleaseDownloadErrorCode::hashMismatch, 0));
const std::exception_ptr packageRefusal = std::make_exception_ptr(
    PackageVerificationError(PackageVerificationErrorCode::notarizationMissing));
const std::exception_ptr receiptFailure = std::make_exception_ptr(
    ProductInstallerReceiptError(ProductInstallerReceiptErrorCode::queryFailed));
// A plain runtime error, so its text is the feedback a test expects.
const std::exception_ptr hostsRunning =
    std::make_exception_ptr(std::runtime_error("hosts running"));
// A checkpoint store failure that the rows inject into the checkpoint removal.
const std::exception_ptr storeFailure =
    std::make_exception_ptr(ProductInstallCheckpointError(ProductInstallCheckpointErrorCode::io));

// Lets whatever was posted to the event loop run.
void drainEvents() {
    // Delivers posted events first, then processes the rest. Work the controller posts, such as a
    // progress report from another thread, is applied before the next assertion.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

class ProductInstallControllerTest : public testing::Test {
protected:
    // The clock lambda reads `now` on every call, so a test can move the time after the controller
    // is built.
    std::unique_ptr<ProductInstallController> makeController() {
        return std::make_unique<ProductInstallController>(scriptedServices(script, home.path()),
                                                          &messageFor, [this] { return now; });
    }

    // Starts a run and lets it go until it ends or waits at the script's wait point.
    void startAndRun(ProductInstallController& controller) {
        // Returns when a fake is suspended at the script's wait point or when the run is no longer
        // busy, whichever comes first.
        controller.start();
        runEventsUntil([&] { return script->waiting || !controller.isBusy(); });
    }

    void finishRun(ProductInstallController& controller) {
        // Opens the gate and then drives the event loop until the controller's current operation
        // completes.
        script->resume();
        runSync(controller.waitForOperation());
    }

    // Reads the real store each time, so the result reflects what the controller last wrote or
    // removed.
    std::optional<ProductInstallCheckpoint> storedCheckpoint() const {
        return ProductInstallCheckpointStore(home.path()).read(productId);
    }

    // Each test gets its own home, script and clock. The clock starts at openedAt, so a run's
    // saved checkpoint records openedAt.
    TemporaryHome home;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    Date now = openedAt;
};

TEST_F(ProductInstallControllerTest,
       StartReturnsBeforeTheRunsFirstStepAndTheRunReachesTheInstaller) {
    // Starting must return after only the checkpoint load, already in checkingRelease, and the run
    // must then reach the Installer.
    const std::unique_ptr<ProductInstallController> controller = makeController();
    std::vector<Phase> phases;
    QObject::connect(controller.get(), &ProductInstallController::phaseChanged,
                     [&] { phases.push_back(controller->phase()); });
    // The phase changes before the text that goes with it.
    std::vector<Phase> phasesAtNewFeedback;
    // Records the phase at each feedback change, which shows that feedback is set only once the
    // run reaches awaitingInstaller.
    QObject::connect(controller.get(), &ProductInstallController::feedbackChanged,
                     [&] { phasesAtNewFeedback.push_back(controller->phase()); });

    controller->start();
    EXPECT_EQ(controller->phase(), Phase::checkingRelease);
    EXPECT_TRUE(controller->isBusy());
    EXPECT_TRUE(controller->canCancel());
    // Only the load happens inside start(); every later call happens after start() has returned.
    EXPECT_EQ(script->callList(), "load");

    runSync(controller->waitForOperation());
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::checkingRelease, Phase::downloading,
                                          Phase::verifyingPackage, Phase::openingInstaller,
                                          Phase::awaitingInstaller}));
    EXPECT_EQ(controller->feedback(), awaitingText);
    EXPECT_EQ(phasesAtNewFeedback, std::vector<Phase>{Phase::awaitingInstaller});
    // Both the receipt read and the second inspection come before the save, and the save comes
    // before the Installer opens.
    EXPECT_EQ(script->callList(),
              "load release inspect download verify receipts inspect save open");
    // One report per inspection.
    EXPECT_EQ(script->reportedStatuses.size(), 2u);
    EXPECT_EQ(controller->expectedVersion(), releaseVersion);
    EXPECT_TRUE(controller->hasPendingInstaller());
    EXPECT_FALSE(controller->isBusy());

    const std::optional<ProductInstallCheckpoint> checkpoint = storedCheckpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->version, releaseVersion);
    // Both inspections answer the same older status, so this check cannot tell which of the two
    // the checkpoint kept.
    EXPECT_EQ(checkpoint->beforeInstallation, installed(olderVersion));
    // An empty receipt set, from the script's default answer, rather than nullopt.
    EXPECT_EQ(checkpoint->beforeReceipts, Receipts{});
    // The opening time is the injected clock at the moment of saving.
    EXPECT_EQ(checkpoint->openedAt, openedAt);

    // A run that waits for the Installer refuses a second start.
    controller->start();
    // Lets any work the refused start might have posted run, so the single release call proves
    // nothing began.
    drainEvents();
    EXPECT_EQ(controller->phase(), Phase::awaitingInstaller);
    EXPECT_EQ(script->calls.count(u"release"_s), 1);
}

// One cancel scenario: the call to wait at, and the calls and final state the run must show
// afterwards.
struct CancelRow {
    const char* name;
    const char* waitAt; // the call during which the user cancels
    bool downloadHonoursStop = true;
    const char* calls; // every call of the run, after the checkpoint load
    Phase phase = Phase::cancelled;
    QString feedback = cancelledText;

    // Names the parameter in GoogleTest output.
    friend void PrintTo(const CancelRow& row, std::ostream* out) { *out << row.name; }
};

class CancellationTest : public ProductInstallControllerTest,
                         public testing::WithParamInterface<CancelRow> {};

// Cancels while the row's fake is suspended, then lets the run reach its next cancellation check.
TEST_P(CancellationTest, CancelStopsTheRunAtItsNextCheckOnlyBeforeTheInstallerIsOpened) {
    const CancelRow& row = GetParam();
    script->waitAt = row.waitAt;
    script->downloadHonoursStop = row.downloadHonoursStop;
    const std::unique_ptr<ProductInstallController> controller = makeController();

    startAndRun(*controller);
    ASSERT_TRUE(script->waiting);
    const Phase phaseBefore = controller->phase();
    // Called while the fake is still suspended, so the run has not yet passed its next check.
    controller->cancel();
    // Cancelling only marks the run: nothing changes until the run reaches its next check.
    EXPECT_EQ(controller->phase(), phaseBefore);
    // No feedback is set while the run is waiting.
    EXPECT_EQ(controller->feedback(), std::nullopt);
    // Opens the gate, so the suspended fake finishes and the run reaches its next check.
    finishRun(*controller);

    EXPECT_EQ(script->callList(), std::string("load ") + row.calls);
    EXPECT_EQ(controller->phase(), row.phase);
    EXPECT_EQ(controller->feedback(), row.feedback);
    // Only a cancel that comes while the Installer is being opened leaves a checkpoint and a
    // pending Installer; every earlier cancel leaves neither.
    const bool opened = row.phase == Phase::awaitingInstaller;
    EXPECT_EQ(storedCheckpoint().has_value(), opened);
    EXPECT_EQ(controller->hasPendingInstaller(), opened);
}

// Every row cancels during the labelled call. After a cancel during the release, no inspection
// follows. After a cancel during the first inspection, the download starts, sees the stop and
// throws at once. A download that ignores the stop still ends the run before verify. A cancel
// during the receipt read makes that read throw OperationCancelled, and no second inspection
// follows. A cancel during the second inspection stops the run before the save. Once save and open
// have run, the cancel changes nothing and the Installer stays pending.
INSTANTIATE_TEST_SUITE_P(
    EachStep, CancellationTest,
    testing::Values(
        CancelRow{.name = "release", .waitAt = "release#1", .calls = "release"},
        // No check stands between the inspection and the download, which ends at once.
        CancelRow{
            .name = "firstInspection", .waitAt = "inspect#1", .calls = "release inspect download"},
        CancelRow{.name = "download", .waitAt = "download#1", .calls = "release inspect download"},
        CancelRow{.name = "downloadFinishingAnyway",
                  .waitAt = "download#1",
                  .downloadHonoursStop = false,
                  .calls = "release inspect download"},
        CancelRow{.name = "packageCheck",
                  .waitAt = "verify#1",
                  .calls = "release inspect download verify"},
        // The receipt read ends with a cancellation error, which the run drops before its check.
        CancelRow{.name = "receiptRead",
                  .waitAt = "receipts#1",
                  .calls = "release inspect download verify receipts"},
        CancelRow{.name = "secondInspection",
                  .waitAt = "inspect#2",
                  .calls = "release inspect download verify receipts inspect"},
        CancelRow{.name = "openingTheInstaller",
                  .waitAt = "open#1",
                  .calls = "release inspect download verify receipts inspect save open",
                  .phase = Phase::awaitingInstaller,
                  .feedback = awaitingText}),
    [](const testing::TestParamInfo<CancelRow>& info) { return std::string(info.param.name); });

// Once the Installer is open, cancel neither changes the phase nor removes the stored checkpoint.
TEST_F(ProductInstallControllerTest, CancelWhileAwaitingTheInstallerDoesNothing) {
    const std::unique_ptr<ProductInstallController> controller = makeController();
    controller->start();
    runSync(controller->waitForOperation());
    controller->cancel();
    drainEvents();
    EXPECT_EQ(controller->phase(), Phase::awaitingInstaller);
    EXPECT_TRUE(storedCheckpoint());
}

// One failure scenario: the inspections' answers, the failures, an optional pre-existing
// checkpoint, and the expected calls, statuses and result.
struct FailureRow {
    const char* name;
    std::vector<Status> inspections{installed(olderVersion)};
    std::map<std::string, std::exception_ptr> failures{};
    // When true, the test writes a checkpoint before the run. The real store then refuses the
    // run's own save.
    bool checkpointAlreadyStored = false; // one written before the run, by someone else
    const char* calls;                    // after the checkpoint load
    // The statuses the session model must receive, in order. A failed inspection reports nullopt.
    std::vector<std::optional<Status>> reportedStatuses;
    Phase phase = Phase::failed;
    QString feedback;

    friend void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }
};

class FailureTest : public ProductInstallControllerTest,
                    public testing::WithParamInterface<FailureRow> {};

// Each row fails one step. The run must report its statuses before ending, must remove only the
// checkpoint it wrote, and must leave nothing that blocks a new run.
TEST_P(FailureTest, AFailedStepEndsTheRunWithItsTextAndLeavesNoEvidence) {
    const FailureRow& row = GetParam();
    script->inspections = row.inspections;
    script->failures = row.failures;
    const std::unique_ptr<ProductInstallController> controller = makeController();
    std::optional<ProductInstallCheckpoint> foreign;
    if (row.checkpointAlreadyStored) {
        // Opened an hour before openedAt and with no receipts. It is a valid checkpoint, but not
        // this run's.
        foreign = ProductInstallCheckpoint(releaseVersion, installed(olderVersion), std::nullopt,
                                           openedAt - 1h);
        ProductInstallCheckpointStore(home.path()).write(*foreign);
    }

    // Every status reached the session model before the run ended.
    std::size_t reportedWhenEnded = 0;
    // Notes how many statuses had been reported when the phase changed to one that is not busy,
    // meaning the run had ended.
    QObject::connect(controller.get(), &ProductInstallController::phaseChanged, [&] {
        if (!controller->isBusy()) {
            reportedWhenEnded = script->reportedStatuses.size();
        }
    });

    controller->start();
    runSync(controller->waitForOperation());

    EXPECT_EQ(script->callList(), std::string("load ") + row.calls);
    EXPECT_EQ(script->reportedStatuses, row.reportedStatuses);
    EXPECT_EQ(reportedWhenEnded, row.reportedStatuses.size());
    // A removal names the checkpoint this run wrote, never whatever stands under the name.
    for (const std::optional<QUuid>& cleared : script->clearedIds) {
        ASSERT_EQ(script->savedIds.size(), 1u);
        EXPECT_EQ(cleared, script->savedIds.front());
    }
    EXPECT_EQ(controller->phase(), row.phase);
    EXPECT_EQ(controller->feedback(), row.feedback);
    EXPECT_FALSE(controller->hasPendingInstaller());
    EXPECT_EQ(controller->expectedVersion(), std::nullopt);
    // With no foreign checkpoint, both sides are nullopt, so the run left none behind. With one,
    // it must still be there unchanged.
    EXPECT_EQ(storedCheckpoint(), foreign); // a checkpoint that was there is left alone

    // Without evidence a new run may start at once.
    script->failures.clear();
    script->inspections = {installed(olderVersion)};
    if (foreign) {
        ProductInstallCheckpointStore(home.path()).remove(productId, foreign->id);
    }
    // The same controller starts a full run that reaches the Installer.
    controller->start();
    runSync(controller->waitForOperation());
    EXPECT_EQ(controller->phase(), Phase::awaitingInstaller);
}

// The calls of a run that ends at its second inspection.
const char* const untilSecondInspection = "release inspect download verify receipts inspect";
const QString downgradeText = u"Die lokale Version ist neuer. Ein Downgrade wurde verhindert."_s;

// A refused release ends before any inspection. A URL cancellation ends as cancelled rather than
// failed. A failed inspection reports nullopt. An installation newer than the release is refused
// as a downgrade, even when it is incomplete with a single bundle. A timed-out download ends with
// the generic error text. A newer version that appears by the second inspection stops the run
// before the save. The checkpointCannotBeSaved row scripts no save failure: the pre-stored
// checkpoint makes the real store refuse the write. When the Installer refuses to open, the
// just-written checkpoint is cleared.
INSTANTIATE_TEST_SUITE_P(
    EachStep, FailureTest,
    testing::Values(
        FailureRow{.name = "releaseRefused",
                   .failures = {{"release", manifestRefusal}},
                   .calls = "release",
                   .reportedStatuses = {},
                   .feedback = u"manifest error"_s},
        FailureRow{.name = "releaseFetchCancelledByURLLoading",
                   .failures = {{"release", urlCancelled}},
                   .calls = "release",
                   .reportedStatuses = {},
                   .phase = Phase::cancelled,
                   .feedback = cancelledText},
        FailureRow{.name = "firstInspectionFails",
                   .failures = {{"inspect#1", inspectionFailure}},
                   .calls = "release inspect",
                   .reportedStatuses = {std::nullopt},
                   .feedback = u"inspection error"_s},
        FailureRow{.name = "downgradeRefused",
                   .inspections = {installed(newerVersion)},
                   .calls = "release inspect",
                   .reportedStatuses = {installed(newerVersion)},
                   .feedback = downgradeText},
        FailureRow{.name = "downgradeOfOneNewerBundleRefused",
                   .inspections = {statusOf(State::incomplete, {vst3}, newerVersion)},
                   .calls = "release inspect",
                   .reportedStatuses = {statusOf(State::incomplete, {vst3}, newerVersion)},
                   .feedback = downgradeText},
        FailureRow{.name = "downloadFails",
                   .failures = {{"download", downloadFailure}},
                   .calls = "release inspect download",
                   .reportedStatuses = {installed(olderVersion)},
                   .feedback = u"download error"_s},
        FailureRow{.name = "downloadCancelledByURLLoading",
                   .failures = {{"download", urlCancelled}},
                   .calls = "release inspect download",
                   .reportedStatuses = {installed(olderVersion)},
                   .phase = Phase::cancelled,
                   .feedback = cancelledText},
        FailureRow{
            .name = "downloadTimesOut",
            .failures = {{"download", std::make_exception_ptr(UrlError(UrlError::timedOut))}},
            .calls = "release inspect download",
            .reportedStatuses = {installed(olderVersion)},
            .feedback = u"other error"_s},
        FailureRow{.name = "packageRefused",
                   .failures = {{"verify", packageRefusal}},
                   .calls = "release inspect download verify",
                   .reportedStatuses = {installed(olderVersion)},
                   .feedback = u"package error"_s},
        FailureRow{.name = "newerVersionAppearedMeanwhile",
                   .inspections = {installed(olderVersion), installed(newerVersion)},
                   .calls = untilSecondInspection,
                   .reportedStatuses = {installed(olderVersion), installed(newerVersion)},
                   .feedback = u"Inzwischen ist eine neuere Version installiert. Das Paket wurde "
                               u"nicht geöffnet."_s},
        FailureRow{.name = "secondInspectionFails",
                   .failures = {{"inspect#2", inspectionFailure}},
                   .calls = untilSecondInspection,
                   .reportedStatuses = {installed(olderVersion), std::nullopt},
                   .feedback = u"inspection error"_s},
        // The store refuses to replace a checkpoint: the Installer is never opened.
        FailureRow{.name = "checkpointCannotBeSaved",
                   .checkpointAlreadyStored = true,
                   .calls = "release inspect download verify receipts inspect save",
                   .reportedStatuses = {installed(olderVersion), installed(olderVersion)},
                   .feedback = u"checkpoint error"_s},
        // The checkpoint just written is removed again.
        FailureRow{.name = "installerRefusedWhileHostsRun",
                   .failures = {{"open", hostsRunning}},
                   .calls = "release inspect download verify receipts inspect save open clear",
                   .reportedStatuses = {installed(olderVersion), installed(olderVersion)},
                   .feedback = u"hosts running"_s}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// A failing receipt read does not end the run. The checkpoint then records nullopt receipts, not
// an empty set, so a later check has no earlier receipts to compare against.
TEST_F(ProductInstallControllerTest, AReceiptReadThatFailsDoesNotStopTheRun) {
    script->failures = {{"receipts", receiptFailure}};
    const std::unique_ptr<ProductInstallController> controller = makeController();
    controller->start();
    runSync(controller->waitForOperation());
    EXPECT_EQ(controller->phase(), Phase::awaitingInstaller);
    const std::optional<ProductInstallCheckpoint> checkpoint = storedCheckpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->beforeReceipts, std::nullopt);
}

TEST_F(ProductInstallControllerTest,
       AFailedHandOverWhoseCheckpointStaysCountsAsPendingUntilClosed) {
    // The Installer refuses to open and the checkpoint removal fails as well, so the run's
    // checkpoint stays on disk.
    script->failures = {{"open", hostsRunning}, {"clear", storeFailure}};
    const std::unique_ptr<ProductInstallController> controller = makeController();
    controller->start();
    runSync(controller->waitForOperation());
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(controller->feedback(), u"hosts running"_s);
    EXPECT_TRUE(controller->hasPendingInstaller());
    EXPECT_TRUE(storedCheckpoint());

    // Pending: no new run.
    controller->start();
    EXPECT_EQ(controller->phase(), Phase::failed);

    // Dismissing tries the removal again. If it still fails, the controller moves to unconfirmed
    // with a retry text and keeps the Installer pending.
    controller->dismiss();
    EXPECT_EQ(controller->phase(), Phase::unconfirmed);
    EXPECT_EQ(controller->feedback(),
              u"Der gespeicherte Vorgang konnte nicht geschlossen werden. Bitte erneut "
              u"versuchen."_s);
    EXPECT_TRUE(controller->hasPendingInstaller());

    // Once the removal succeeds, dismiss resets the phase, feedback and progress together.
    script->failures.clear();
    controller->dismiss();
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_EQ(controller->feedback(), std::nullopt);
    EXPECT_EQ(controller->progress(), std::nullopt);
    EXPECT_FALSE(controller->hasPendingInstaller());
    EXPECT_FALSE(storedCheckpoint());
}

TEST_F(ProductInstallControllerTest, ProgressIsAppliedOnlyWhileTheSameAttemptDownloads) {
    // The first report is sent while the download waits. The late one would be sent just before it
    // returns, but verify then fails, so the controller must keep the first.
    const ReleaseDownloadProgress first(100, 1000);
    const ReleaseDownloadProgress late(1000, 1000);
    script->earlyReports = {first};
    script->lateReports = {late};
    script->waitAt = "download#1";
    script->failures = {{"verify#1", packageRefusal}};
    const std::unique_ptr<ProductInstallController> controller = makeController();

    startAndRun(*controller);
    drainEvents();
    // The early report is visible while the download is still suspended.
    EXPECT_EQ(controller->progress(), first);
    // The last report arrives after the download has ended: it is dropped.
    finishRun(*controller);
    drainEvents();
    EXPECT_EQ(controller->phase(), Phase::failed);
    EXPECT_EQ(controller->progress(), first);

    // A second run: a report of the first run's download never reaches it.
    script->earlyReports.clear();
    script->lateReports.clear();
    // The second run waits in its own download, the second download call, on a fresh gate, because
    // the first gate has already finished.
    script->waitAt = "download#2";
    script->gate = QPromise<void>();
    script->gate.start();
    startAndRun(*controller);
    // A new run starts with no progress shown.
    EXPECT_EQ(controller->progress(), std::nullopt);
    // The first run's callback is still callable, but its report must not reach the new run.
    script->progressCallables.front()(ReleaseDownloadProgress(500, 1000));
    drainEvents();
    EXPECT_EQ(controller->progress(), std::nullopt);
    // Reports may come from the download's own thread.
    std::thread([&] {
        script->progressCallables.back()(ReleaseDownloadProgress(700, 1000));
    }).join();
    drainEvents();
    EXPECT_EQ(controller->progress(), ReleaseDownloadProgress(700, 1000));
    finishRun(*controller);
    // After the run, the progress keeps its last value.
    EXPECT_EQ(controller->phase(), Phase::awaitingInstaller);
    // A run that ends keeps its last progress value.
    EXPECT_EQ(controller->progress(), ReleaseDownloadProgress(700, 1000));
}

// The controller is destroyed while verify waits. Because the fakes capture the shared script, the
// run still goes on to save and open.
TEST_F(ProductInstallControllerTest, ARunGoesOnWhenItsControllerIsDestroyed) {
    script->waitAt = "verify#1";
    std::unique_ptr<ProductInstallController> controller = makeController();
    startAndRun(*controller);
    controller.reset();
    script->resume();
    // There is no controller left to wait on, so the test watches the call list for the opening
    // instead.
    runEventsUntil([&] { return script->calls.contains(u"open"_s); });
    EXPECT_TRUE(storedCheckpoint());
}

// A controller that reached "awaiting the Installer" is destroyed, as when the manager quits; a
// new one reads the checkpoint through the real store.
class RestartTest : public ProductInstallControllerTest {
protected:
    // A first controller runs until the Installer is open. The receipts it reads, for the older
    // version a day before the opening, go into the checkpoint. The calls and statuses are then
    // cleared, so assertions start from the next controller's load.
    void SetUp() override {
        script->inspections = {installed(olderVersion)};
        script->receiptReads = {receiptsOf(allKinds, olderVersion, openedAt - 24h)};
        const std::unique_ptr<ProductInstallController> first = makeController();
        first->start();
        runSync(first->waitForOperation());
        ASSERT_EQ(first->phase(), Phase::awaitingInstaller);
        script->calls.clear();
        script->reportedStatuses.clear();
    }

    // A blocked controller refuses a check and a new run; only closing it, which deletes the
    // checkpoint on disk whatever it holds, returns it to idle.
    void expectBlockedUntilClosed(ProductInstallController& controller) {
        // Blocked means unconfirmed with no expected version, yet still pending.
        EXPECT_EQ(controller.phase(), Phase::unconfirmed);
        EXPECT_EQ(controller.feedback(), blockedText);
        EXPECT_EQ(controller.expectedVersion(), std::nullopt);
        EXPECT_TRUE(controller.hasPendingInstaller());

        // Both the check and a new start must do nothing: only the constructor's load appears in
        // the call list, and the file stays.
        runSync(controller.checkInstallation());
        controller.start();
        drainEvents();
        EXPECT_EQ(script->callList(), "load");
        EXPECT_EQ(controller.phase(), Phase::unconfirmed);
        EXPECT_TRUE(QFile::exists(home.filePath(checkpointPath)));

        // Closing clears through the real store, and afterwards the checkpoint file is gone.
        controller.dismiss();
        EXPECT_EQ(controller.phase(), Phase::idle);
        EXPECT_EQ(controller.feedback(), std::nullopt);
        EXPECT_FALSE(controller.hasPendingInstaller());
        EXPECT_FALSE(QFile::exists(home.filePath(checkpointPath)));
        EXPECT_EQ(script->callList(), "load clear");
    }
};

// Two hours after the opening, a new controller takes the checkpoint over as soon as it is
// constructed, without start().
TEST_F(RestartTest, ATakenOverRunIsConfirmedOnlyByFreshReceipts) {
    now = openedAt + 2h;
    const std::unique_ptr<ProductInstallController> controller = makeController();
    EXPECT_EQ(controller->phase(), Phase::unconfirmed);
    EXPECT_EQ(controller->feedback(), restoredText);
    EXPECT_EQ(controller->expectedVersion(), releaseVersion);
    EXPECT_TRUE(controller->hasPendingInstaller());

    // A taken-over run never opens the Installer again, nor starts another run.
    controller->start();
    EXPECT_EQ(controller->phase(), Phase::unconfirmed);

    // The bundles show the version, but the receipts are those seen before the Installer.
    script->inspections = {installed(releaseVersion)};
    runSync(controller->checkInstallation());
    EXPECT_EQ(controller->phase(), Phase::unconfirmed);
    EXPECT_EQ(controller->feedback(), missingRepairReceiptsText);
    EXPECT_TRUE(storedCheckpoint());
    EXPECT_EQ(ProductFormatSelectionStore(home.path()).read(productId), std::nullopt);

    // Receipts for the release, an hour after the opening and before the clock's two hours,
    // confirm the install. The controller remembers every present format except the notices and
    // removes the checkpoint.
    script->receiptReads = {receiptsOf(allKinds, releaseVersion, openedAt + 1h)};
    runSync(controller->checkInstallation());
    EXPECT_EQ(controller->phase(), Phase::confirmed);
    EXPECT_EQ(controller->feedback(),
              u"Installation nach Neustart bestätigt: Version 1.3.0. Neue passende "
              u"Installer-Belege und vorhandene Formate wurden geprüft."_s);
    EXPECT_FALSE(storedCheckpoint());
    EXPECT_FALSE(controller->hasPendingInstaller());
    EXPECT_EQ(ProductFormatSelectionStore(home.path()).read(productId),
              (std::set<QString>{vst3, audioUnit, standalone}));
    // Each check inspects and reads receipts. Only the confirming check goes on to remember the
    // formats and clear the checkpoint.
    EXPECT_EQ(script->callList(), "load inspect receipts inspect receipts remember clear");

    // Confirmed: no evidence is left, so a new run may start.
    controller->start();
    EXPECT_EQ(controller->phase(), Phase::checkingRelease);
    runSync(controller->waitForOperation());
}

struct AgeRow {
    const char* name;
    // Added to the clock after the first run, giving the checkpoint's age when the new controller
    // is built.
    Date::duration age;
    bool takenOver;
    // Where within a second the clock stood when the Installer was opened: the clock ticks in
    // nanoseconds, the stored checkpoint keeps microseconds.
    Date::duration clockOffset = {};

    // Names the parameter in GoogleTest output.
    friend void PrintTo(const AgeRow& row, std::ostream* out) { *out << row.name; }
};

class CheckpointAgeTest : public RestartTest, public testing::WithParamInterface<AgeRow> {
protected:
    // The offset is set before the first run, so that run saves an opening time that far into the
    // second.
    void SetUp() override {
        now = openedAt + GetParam().clockOffset;
        RestartTest::SetUp();
    }
};

// A checkpoint between zero and seven days old is taken over; any other age blocks the controller
// until it is closed.
TEST_P(CheckpointAgeTest, ACheckpointIsTakenOverOnlyUpToSevenDaysAfterTheInstallerOpened) {
    now += GetParam().age;
    const std::unique_ptr<ProductInstallController> controller = makeController();
    EXPECT_EQ(controller->phase(), Phase::unconfirmed);
    EXPECT_TRUE(controller->hasPendingInstaller());
    if (GetParam().takenOver) {
        EXPECT_EQ(controller->feedback(), restoredText);
        EXPECT_EQ(controller->expectedVersion(), releaseVersion);
        return;
    }
    expectBlockedUntilClosed(*controller);
}

// 604'800 s is seven days (7 × 86'400). Exactly seven days is taken over, a second more is not,
// and a clock a second before the opening is not. With the 987'654'321 ns offset, the stored
// opening keeps 987'654 µs. In sevenDaysToTheNanosecond the clock then stands 321 ns past seven
// days from the stored value, yet the row still expects a take-over.
INSTANTIATE_TEST_SUITE_P(
    Ages, CheckpointAgeTest,
    testing::Values(AgeRow{"justOpened", 0s, true}, AgeRow{"sevenDays", 604'800s, true},
                    AgeRow{"sevenDaysAndASecond", 604'801s, false},
                    AgeRow{"aSecondInTheFuture", -1s, false},
                    AgeRow{"justOpenedInANanosecond", 0s, true, 123'456'789ns},
                    AgeRow{"sevenDaysToTheNanosecond", 604'800s, true, 987'654'321ns},
                    AgeRow{"sevenDaysAndASecondFromANanosecond", 604'801s, false, 987'654'321ns}),
    [](const testing::TestParamInfo<AgeRow>& info) { return std::string(info.param.name); });

// Checkpoints that cannot be taken over, whatever their age.
struct BlockedRow {
    // Names the parameter in GoogleTest output.
    const char* name;
    // Spoils the stored checkpoint, or what the checkpoint load answers.
    void (*spoil)(const TemporaryHome&, const std::shared_ptr<Script>&, ProductInstallServices&);

    friend void PrintTo(const BlockedRow& row, std::ostream* out) { *out << row.name; }
};

// The load answers `checkpoint` in place of the stored one, which stays on disk.
void answerLoad(const std::shared_ptr<Script>& script, ProductInstallServices& services,
                const ProductInstallCheckpoint& checkpoint) {
    // Skips the failure check and the store. The checkpoint on disk stays in place, so the
    // controller's clear removes it.
    services.loadPending = [script, checkpoint] {
        script->calls.append(u"load"_s);
        return std::optional(checkpoint);
    };
}

// The stored checkpoint with another opening time, in seconds since 2001.
void changeStoredOpeningTime(const TemporaryHome& home, double seconds) {
    // Rewrites only the opening time in the stored JSON, keeping every other field the first run
    // saved.
    nlohmann::json stored = nlohmann::json::parse(home.readFile(checkpointPath).toStdString());
    stored["openedAt"] = seconds;
    home.writeFile(checkpointPath, QByteArray::fromStdString(stored.dump()));
}

class BlockedCheckpointTest : public RestartTest, public testing::WithParamInterface<BlockedRow> {};

// The services are spoiled before the controller is built, because the controller loads its
// checkpoint while it is constructed.
TEST_P(BlockedCheckpointTest, ACheckpointThatCannotBeTakenOverBlocksUntilClosed) {
    ProductInstallServices services = scriptedServices(script, home.path());
    GetParam().spoil(home, script, services);
    ProductInstallController controller(services, &messageFor, [this] { return now; });
    expectBlockedUntilClosed(controller);
}

// The unreadable row leaves malformed JSON on disk.
INSTANTIATE_TEST_SUITE_P(
    Checkpoints, BlockedCheckpointTest,
    testing::Values(
        BlockedRow{"unreadable",
                   [](const TemporaryHome& home, const std::shared_ptr<Script>&,
                      ProductInstallServices&) { home.writeFile(checkpointPath, "{\"id\": 1,}"); }},
        BlockedRow{"ofAnotherProduct",
                   [](const TemporaryHome&, const std::shared_ptr<Script>& script,
                      ProductInstallServices& services) {
                       // Names another product in the checkpoint's before-status, while the
                       // controller loads for this product.
                       Status foreign = installed(olderVersion);
                       foreign.productId = u"de.varnelaudio.other"_s;
                       answerLoad(script, services,
                                  ProductInstallCheckpoint(releaseVersion, foreign, std::nullopt,
                                                           openedAt));
                   }},
        BlockedRow{"failingItsOwnCheck",
                   [](const TemporaryHome&, const std::shared_ptr<Script>& script,
                      ProductInstallServices& services) {
                       // The release version spelled "1.3"; the row expects such a checkpoint to
                       // be refused as well.
                       answerLoad(script, services,
                                  ProductInstallCheckpoint(u"1.3"_s, installed(olderVersion),
                                                           std::nullopt, openedAt));
                   }},
        // Valid dates, the age from one of them far beyond what a duration holds.
        BlockedRow{
            "openedAtTheLargestDate",
            [](const TemporaryHome& home, const std::shared_ptr<Script>&, ProductInstallServices&) {
                // A valid stored date whose distance from the clock cannot fit in a duration.
                changeStoredOpeningTime(home, std::numeric_limits<double>::max());
            }},
        BlockedRow{
            "openedAMicrosecondAfter1970",
            [](const TemporaryHome& home, const std::shared_ptr<Script>&, ProductInstallServices&) {
                // Negative seconds reach back before the 2001 reference; the row's name states the
                // date this gives.
                changeStoredOpeningTime(home, -978'307'199.999999);
            }}),
    [](const testing::TestParamInfo<BlockedRow>& info) { return std::string(info.param.name); });

// checkInstallation() after a run of this process that reached the Installer at `openedAt`,
// checked at `checkedAt`.
struct CheckRow {
    const char* name;
    // The status both inspections of the run answer, and which the checkpoint keeps.
    Status before; // seen before the Installer was opened, with its receipts
    // Read by the run before the opening and stored in the checkpoint.
    Receipts beforeReceipts{};
    Status after;                        // the check's inspection
    // Answers a fourth inspection, made after a new format selection has been remembered.
    std::optional<Status> reinspected{}; // after remembering a new format selection
    Receipts receipts{};                 // the check's receipt read
    // Keys count calls across the run and the check: the check's inspection is "inspect#3" and its
    // receipt read is "receipts#2".
    std::map<std::string, std::exception_ptr> failures{};
    Phase phase;
    QString feedback;
    // The format sets the controller passes to remember, in order.
    std::vector<std::set<QString>> remembered{};
    // Whether the check leaves the checkpoint on disk, and with it a pending Installer.
    bool checkpointLeft;
    // How far into the whole second `openedAt` the Installer was opened.
    std::chrono::milliseconds openedWithinSecond{0};

    friend void PrintTo(const CheckRow& row, std::ostream* out) { *out << row.name; }
};

class CheckInstallationTest : public ProductInstallControllerTest,
                              public testing::WithParamInterface<CheckRow> {};

// The run reaches the Installer first, with the clock at openedAt plus the row's offset, so the
// checkpoint's opening time falls inside that second.
TEST_P(CheckInstallationTest, TheCheckConfirmsOnlyWhatTheEvidenceShows) {
    const CheckRow& row = GetParam();
    script->inspections = {row.before};
    script->receiptReads = {row.beforeReceipts};
    now = openedAt + row.openedWithinSecond;
    const std::unique_ptr<ProductInstallController> controller = makeController();
    controller->start();
    runSync(controller->waitForOperation());
    ASSERT_EQ(controller->phase(), Phase::awaitingInstaller);

    // The run inspected twice and read the receipts once.
    script->inspections = {row.before, row.before, row.after};
    if (row.reinspected) {
        script->inspections.push_back(*row.reinspected);
    }
    script->receiptReads = {row.beforeReceipts, row.receipts};
    // Failures are set only after the run, so a key like "receipts#2" hits the check and not the
    // run.
    script->failures = row.failures;
    // Every receipt is judged against this check time and the stored opening time.
    now = checkedAt;
    std::vector<Phase> phases;
    QObject::connect(controller.get(), &ProductInstallController::phaseChanged,
                     [&] { phases.push_back(controller->phase()); });
    runSync(controller->checkInstallation());

    // Exactly two phase changes: into checking, then the row's result.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::checkingInstallation, row.phase}));
    EXPECT_EQ(controller->feedback(), row.feedback);
    EXPECT_EQ(script->rememberedFormats, row.remembered);
    EXPECT_EQ(storedCheckpoint().has_value(), row.checkpointLeft);
    EXPECT_EQ(controller->hasPendingInstaller(), row.checkpointLeft);
    // A failed check inspection reports nullopt; otherwise the last report is the latest
    // inspection's answer.
    const std::optional<Status> lastStatus =
        row.failures.count("inspect#3") ? std::nullopt
                                        : std::optional(row.reinspected.value_or(row.after));
    EXPECT_EQ(script->reportedStatuses.back(), lastStatus);
}

// Ten minutes after the opening, so fresh; thirty days before it, so earlier.
const Date fresh = openedAt + 10min;
const Date earlier = openedAt - 30 * 24h;
// Every bundle kind without the notices, as remember receives them when all components are
// present.
const std::vector<std::set<QString>> allFormats{{vst3, audioUnit, standalone}};
const QString repairedText =
    u"Reparatur registriert: Apple Installer hat Version 1.3.0 für alle vorhandenen Komponenten "
    u"erneut installiert. Formate und Version wurden geprüft."_s;
const QString notRecognisedText =
    u"Version 1.3.0 wurde noch nicht erkannt. Die Installation ist möglicherweise noch nicht "
    u"abgeschlossen oder wurde abgebrochen."_s;
const QString incompleteText = u"Die Installation ist noch unvollständig. Bitte den Apple "
                               u"Installer prüfen und danach erneut prüfen."_s;
const QString stillIncompleteText =
    u"Die Installation ist noch unvollständig. Bitte erneut prüfen."_s;
const QString unconfirmedSelectionText =
    u"Die neue Formatauswahl ist noch nicht durch vollständige Installer-Belege bestätigt. Bitte "
    u"erneut prüfen."_s;
const QString selectionNotStoredText =
    u"Die Installation wurde erkannt, aber die Formatauswahl konnte nicht gespeichert werden. "
    u"Bitte erneut prüfen."_s;

// Includes a receipt for the notices, so a repair can show a fresh receipt for every present
// component.
const Receipts freshReceipts = receiptsOf(allKinds, releaseVersion, fresh);
const Receipts earlierReceipts = receiptsOf(allKinds, releaseVersion, earlier);

// Fresh receipts for every kind but one, which has this receipt instead.
Receipts freshReceiptsWith(const QString& kind, Date installedAt,
                           const QString& version = releaseVersion) {
    // The other kinds keep their fresh receipts, so only the replaced kind can make a repair
    // unconfirmed.
    Receipts receipts = freshReceipts;
    receipts[kind] = ProductInstallerReceipt{version, installedAt};
    return receipts;
}

Receipts freshReceiptsWithout(const QString& kind) {
    // Removes one kind's receipt while the rest stay fresh.
    Receipts receipts = freshReceipts;
    receipts.erase(kind);
    return receipts;
}

// The first install brought VST3 only, while VST3 and Audio Unit were remembered.
Status reselected() {
    // Audio Unit is expected but missing, so the status is incomplete although VST3 carries the
    // release.
    return statusOf(State::incomplete, {vst3, notices}, releaseVersion,
                    QStringList{audioUnit, vst3});
}

// A partial set of kinds, for updates where only some components are present.
const QStringList someKinds{vst3, standalone, notices};
const Status olderSome = installed(olderVersion, someKinds);

// An update is confirmed by the bundles alone, but formats are remembered only with fresh receipts
// and bundle versions. A repair needs a fresh, exact-version receipt for every present component.
// A receipt counts only if it lies after the opening time, not within the opening's own second,
// and no later than the check. One equal to the receipts read before the opening does not count. A
// reselected format is stored first and confirmed only if the reinspection is complete. A failure
// to remember the formats leaves the check unconfirmed, and so do a failed inspection and a failed
// checkpoint removal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckInstallationTest,
    testing::Values(
        // A plain update: the bundles alone confirm it; only fresh receipts store the formats.
        CheckRow{.name = "updateWithoutReceipts",
                 .before = installed(olderVersion),
                 .after = installed(releaseVersion),
                 .phase = Phase::confirmed,
                 .feedback = installedText + notRememberedSentence,
                 .checkpointLeft = false},
        CheckRow{.name = "updateWithFreshReceipts",
                 .before = olderSome,
                 .beforeReceipts = receiptsOf(someKinds, olderVersion, earlier),
                 .after = installed(releaseVersion, someKinds),
                 .receipts = freshReceipts,
                 .phase = Phase::confirmed,
                 .feedback = installedText,
                 .remembered = {{vst3, standalone}},
                 .checkpointLeft = false},
        CheckRow{.name = "updateWhoseReceiptsCannotBeRead",
                 .before = installed(olderVersion),
                 .after = installed(releaseVersion),
                 .receipts = freshReceipts,
                 .failures = {{"receipts#2", receiptFailure}},
                 .phase = Phase::confirmed,
                 .feedback = installedText + notRememberedSentence,
                 .checkpointLeft = false},
        // A status naming a version without any bundle version is no evidence for receipts.
        CheckRow{.name = "updateWithoutBundleVersions",
                 .before = installed(olderVersion, {notices}),
                 .after = Status(productId, State::installed, {notices},
                                 {vst3, audioUnit, standalone}, {}, {}, releaseVersion, true,
                                 std::nullopt),
                 .receipts = freshReceipts,
                 .phase = Phase::confirmed,
                 .feedback = installedText + notRememberedSentence,
                 .checkpointLeft = false},
        CheckRow{.name = "otherVersionInstalled",
                 .before = installed(olderVersion),
                 .after = installed(olderVersion),
                 .phase = Phase::unconfirmed,
                 .feedback = notRecognisedText,
                 .checkpointLeft = true},
        CheckRow{.name = "incomplete",
                 .before = installed(olderVersion),
                 .after = incomplete(releaseVersion, {vst3}),
                 .phase = Phase::unconfirmed,
                 .feedback = incompleteText,
                 .checkpointLeft = true},
        // A repair (1.3.0 installed again) needs a fresh receipt of every present component.
        CheckRow{.name = "repairWithFreshReceipts",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceipts,
                 .phase = Phase::confirmed,
                 .feedback = repairedText,
                 .remembered = allFormats,
                 .checkpointLeft = false},
        // Receipts carry whole seconds, and one stamped with the opening's second may be from
        // before the opening: only a receipt later than the opening is fresh.
        CheckRow{.name = "repairWithReceiptAtTheOpening",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(audioUnit, openedAt),
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        CheckRow{.name = "repairWithReceiptOfTheOpeningSecond",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(audioUnit, openedAt),
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true,
                 .openedWithinSecond = 900ms},
        CheckRow{.name = "repairWithReceiptOfTheSecondAfterTheOpening",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(audioUnit, openedAt + 1s),
                 .phase = Phase::confirmed,
                 .feedback = repairedText,
                 .remembered = allFormats,
                 .checkpointLeft = false,
                 .openedWithinSecond = 900ms},
        CheckRow{.name = "updateWithReceiptsOfTheOpeningSecond",
                 .before = olderSome,
                 .beforeReceipts = receiptsOf(someKinds, olderVersion, earlier),
                 .after = installed(releaseVersion, someKinds),
                 .receipts = receiptsOf(allKinds, releaseVersion, openedAt),
                 .phase = Phase::confirmed,
                 .feedback = installedText + notRememberedSentence,
                 .checkpointLeft = false,
                 .openedWithinSecond = 500ms},
        CheckRow{.name = "repairWithReceiptAtTheEarlierReceiptsTime",
                 .before = installed(releaseVersion),
                 .beforeReceipts = freshReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceipts,
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        CheckRow{.name = "repairWithReceiptFromTheFuture",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(standalone, checkedAt + 1s),
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        CheckRow{.name = "repairWithReceiptAtTheCheck",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(standalone, checkedAt),
                 .phase = Phase::confirmed,
                 .feedback = repairedText,
                 .remembered = allFormats,
                 .checkpointLeft = false},
        // Version equality is exact text: "01.3.0" names the same number, yet not the release.
        CheckRow{.name = "repairWithReceiptOfAnotherSpelling",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWith(vst3, fresh, u"01.3.0"_s),
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        CheckRow{.name = "repairWithoutReceiptOfOneKind",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion),
                 .receipts = freshReceiptsWithout(notices),
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        CheckRow{.name = "repairAfterWhichAComponentVanished",
                 .before = installed(releaseVersion),
                 .beforeReceipts = earlierReceipts,
                 .after = installed(releaseVersion, {vst3, audioUnit, notices}),
                 .receipts = freshReceipts,
                 .phase = Phase::unconfirmed,
                 .feedback = missingRepairReceiptsText,
                 .checkpointLeft = true},
        // A first install that left out a remembered format.
        CheckRow{.name = "formatReselectionWithFreshReceipts",
                 .before = notInstalled(),
                 .after = reselected(),
                 .reinspected = statusOf(State::installed, {vst3, notices}, releaseVersion,
                                         QStringList{vst3}),
                 .receipts = receiptsOf({vst3, notices}, releaseVersion, fresh),
                 .phase = Phase::confirmed,
                 .feedback = installedText,
                 .remembered = {{vst3}},
                 .checkpointLeft = false},
        CheckRow{.name = "formatReselectionStillIncompleteAfterwards",
                 .before = notInstalled(),
                 .after = reselected(),
                 .reinspected = reselected(),
                 .receipts = receiptsOf({vst3, notices}, releaseVersion, fresh),
                 .phase = Phase::unconfirmed,
                 .feedback = stillIncompleteText,
                 .remembered = {{vst3}},
                 .checkpointLeft = true},
        CheckRow{.name = "formatReselectionWithoutFreshReceipts",
                 .before = notInstalled(),
                 .after = reselected(),
                 .phase = Phase::unconfirmed,
                 .feedback = unconfirmedSelectionText,
                 .checkpointLeft = true},
        // Failures of the check's own calls.
        CheckRow{
            .name = "formatsCannotBeRemembered",
            .before = installed(olderVersion),
            .after = installed(releaseVersion),
            .receipts = freshReceipts,
            .failures = {{"remember", std::make_exception_ptr(std::runtime_error("disk full"))}},
            .phase = Phase::unconfirmed,
            .feedback = selectionNotStoredText,
            .checkpointLeft = true},
        CheckRow{.name = "inspectionFails",
                 .before = installed(olderVersion),
                 .after = installed(releaseVersion),
                 .failures = {{"inspect#3", inspectionFailure}},
                 .phase = Phase::unconfirmed,
                 .feedback = cannotInspectText,
                 .checkpointLeft = true},
        CheckRow{.name = "checkpointCannotBeRemoved",
                 .before = installed(olderVersion),
                 .after = installed(releaseVersion),
                 .failures = {{"clear", storeFailure}},
                 .phase = Phase::unconfirmed,
                 .feedback = cannotInspectText,
                 .checkpointLeft = true}),
    [](const testing::TestParamInfo<CheckRow>& info) { return std::string(info.param.name); });

// A run that ended without evidence, its progress still shown, and a checkpoint on disk that it
// does not know of (left by another run).
struct DismissRow {
    // Names the parameter in GoogleTest output.
    const char* name;
    // Failures scripted for the run, such as a refused package.
    std::map<std::string, std::exception_ptr> failures;
    // When true, the test cancels while the download waits, instead of failing a step.
    bool cancelDuringTheDownload;
    // The phase the run must end in before dismiss is called.
    Phase phase;

    // Names the parameter in GoogleTest output.
    friend void PrintTo(const DismissRow& row, std::ostream* out) { *out << row.name; }
};

class DismissTest : public ProductInstallControllerTest,
                    public testing::WithParamInterface<DismissRow> {};

// The download reports progress and waits, then the run ends either failed or cancelled, still
// showing that progress and with nothing pending.
TEST_P(DismissTest, DismissAfterARunWithoutEvidenceClearsItAndRemovesAnyCheckpoint) {
    const DismissRow& row = GetParam();
    const ReleaseDownloadProgress reported(400, 1000);
    script->earlyReports = {reported};
    script->waitAt = "download#1";
    script->failures = row.failures;
    const std::unique_ptr<ProductInstallController> controller = makeController();
    startAndRun(*controller);
    drainEvents();
    if (row.cancelDuringTheDownload) {
        controller->cancel();
    }
    finishRun(*controller);
    ASSERT_EQ(controller->phase(), row.phase);
    ASSERT_EQ(controller->progress(), reported);
    ASSERT_FALSE(controller->hasPendingInstaller());
    // A checkpoint the controller never wrote is put on disk after the run has ended.
    ProductInstallCheckpointStore(home.path())
        .write(ProductInstallCheckpoint(releaseVersion, installed(olderVersion), std::nullopt,
                                        openedAt));

    // Dismissing resets the phase, feedback and progress, and removes the checkpoint although it
    // is not the run's own.
    controller->dismiss();
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_EQ(controller->feedback(), std::nullopt);
    EXPECT_EQ(controller->progress(), std::nullopt);
    EXPECT_FALSE(storedCheckpoint());
}

// One run ends failed because verify refuses the package; the other ends cancelled because of a
// cancel during the download.
INSTANTIATE_TEST_SUITE_P(
    Runs, DismissTest,
    testing::Values(DismissRow{"failed", {{"verify", packageRefusal}}, false, Phase::failed},
                    DismissRow{"cancelled", {}, true, Phase::cancelled}),
    [](const testing::TestParamInfo<DismissRow>& info) { return std::string(info.param.name); });

} // namespace
