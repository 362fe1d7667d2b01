// Renders every screen and state of the manager's window to PNG files, headless, and checks each
// image: written, not blank, and showing the texts its state must show (read from the window's
// item tree); every button reached by Tab and named for screen readers; the dialogs closed by
// Escape. Usage: varnel-window-screenshots <output folder>. Exit status 0 when every image
// passed; each failure is printed.
#include "ManagerQmlEngine.h"
#include "ManagerWindowPresenter.h"
#include "common/ApplicationBundle.h"
#include "common/Errors.h"
#include "product/ProductInstallCheckpoint.h"
#include "product/ProductInstallController.h"

#include <QAccessible>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QPromise>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>

#include <cstdio>
#include <functional>
#include <memory>

namespace varnel {
namespace {

using State = LocalProductInstallationState;
using Status = LocalProductInstallationStatus;

const QString productId = QStringLiteral("de.varnelaudio.varnelsynthesizer");
const QStringList allKinds{QStringLiteral("vst3"), QStringLiteral("audio-unit"),
                           QStringLiteral("standalone"), QStringLiteral("third-party-notices")};
const QString availableVersion = QStringLiteral("1.2.0");

Status statusOf(State state, const QStringList& present, std::optional<QString> version,
                std::optional<QStringList> expectedFormats = std::nullopt) {
    QStringList missing;
    std::map<QString, QString> versions;
    for (const auto& kind : allKinds) {
        if (!present.contains(kind))
            missing.append(kind);
        else if (kind != QStringLiteral("third-party-notices") && version)
            versions[kind] = *version;
    }
    return {productId, state,    present,
            missing,   versions, {},
            version,   true,     std::move(expectedFormats)};
}

ProductReleaseDisplayStatus verified(const Status& status) {
    return ProductReleaseDisplayStatus::verified(
        ProductReleaseAssessment(status, availableVersion));
}

// The one run of a controller that the download scenario starts: it reports 42 % and waits until
// the tool lets it go at the end.
struct DownloadGate {
    QPromise<void> promise;
    DownloadGate() { promise.start(); }
};

QCoro::Task<VerifiedRelease> releaseOf() {
    ProductArtifact artifact;
    artifact.artifactId = QStringLiteral("varnel-synthesizer-1.2.0");
    artifact.kind = QStringLiteral("pkg");
    artifact.sizeBytes = 100'000'000;
    artifact.installerId = QStringLiteral("de.varnelaudio.varnelsynthesizer.installer");
    VerifiedRelease release;
    release.productId = productId;
    release.version = availableVersion;
    release.artifacts = {artifact};
    co_return release;
}

QCoro::Task<Status> inspectionOf(Status status) {
    co_return status;
}

// Without a gate the package is there at once.
QCoro::Task<QString> download(std::shared_ptr<DownloadGate> gate,
                              ReleaseDownloader::Progress progress, std::stop_token stop) {
    progress(ReleaseDownloadProgress(42'000'000, 100'000'000));
    if (gate)
        co_await gate->promise.future();
    if (stop.stop_requested())
        throw OperationCancelled();
    co_return QStringLiteral("/nonexistent/varnel-synthesizer-1.2.0.pkg");
}

QCoro::Task<> nothingToDo() {
    co_return;
}

QCoro::Task<ProductInstallServices::Receipts> noReceipts() {
    co_return {};
}

struct ControllerSetup {
    std::function<std::optional<ProductInstallCheckpoint>()> loadPending;
    bool started = false;               // the run is started
    std::shared_ptr<DownloadGate> gate; // set: the run is held downloading
};

std::unique_ptr<ProductInstallController> makeController(const ControllerSetup& setup,
                                                         const Status& local) {
    ProductInstallServices services;
    services.release = [](std::stop_token) { return releaseOf(); };
    services.inspect = [local] { return inspectionOf(local); };
    services.download = [gate = setup.gate](ProductArtifact, ReleaseDownloader::Progress progress,
                                            std::stop_token stop) {
        return download(gate, std::move(progress), stop);
    };
    // The package check and the Installer pass, so a run goes on to wait for the Installer.
    services.verify = [](QString, QString) { return nothingToDo(); };
    services.openInstaller = [](QString) { return nothingToDo(); };
    services.installerReceipts = [](std::stop_token) { return noReceipts(); };
    services.rememberFormats = [](QString, std::set<QString>) { return nothingToDo(); };
    services.loadPending = setup.loadPending ? setup.loadPending : [] {
        return std::optional<ProductInstallCheckpoint>();
    };
    services.savePending = [](const ProductInstallCheckpoint&) {};
    services.clearPending = [](std::optional<QUuid>) {};
    services.statusChanged = [](const std::optional<Status>&) {};
    auto controller = std::make_unique<ProductInstallController>(
        std::move(services), [](const std::exception_ptr&) {
            return QStringLiteral("Der Vorgang konnte nicht abgeschlossen werden.");
        });
    if (setup.started)
        controller->start();
    return controller;
}

struct Scenario {
    const char* name;
    ManagerWindowState state;
    std::optional<Status> local; // with a card: its status (none: could not be inspected)
    std::optional<ControllerSetup> controller; // with a card: how its controller is made
    QStringList expectedTexts;
    // Waits until the controller shows what the image must show.
    std::function<bool(const ProductInstallController&)> ready;
};

ManagerWindowState library(QList<LibraryProduct> products = {}) {
    ManagerWindowState state;
    state.screen = ManagerScreen::library;
    state.products = std::move(products);
    return state;
}

ManagerWindowState cardState(const std::optional<Status>& local,
                             std::optional<ProductReleaseDisplayStatus> release) {
    auto state = library({{productId, 1}});
    if (local)
        state.installationStatuses.emplace(productId, *local);
    if (release)
        state.releaseStatuses.emplace(productId, *release);
    return state;
}

std::vector<Scenario> scenarios() {
    const auto notInstalled = statusOf(State::notInstalled, {}, std::nullopt);
    const auto installedOlder = statusOf(State::installed, allKinds, QStringLiteral("1.0.0"));
    const auto installedCurrent = statusOf(State::installed, allKinds, availableVersion);
    const auto installedNewer = statusOf(State::installed, allKinds, QStringLiteral("1.3.0"));
    const auto incomplete = statusOf(
        State::incomplete, {QStringLiteral("vst3"), QStringLiteral("third-party-notices")},
        QStringLiteral("1.0.0"), QStringList{QStringLiteral("audio-unit"), QStringLiteral("vst3")});
    const ControllerSetup idle;

    std::vector<Scenario> all;
    {
        ManagerWindowState state;
        state.screen = ManagerScreen::notSetUp;
        state.unavailableText = QStringLiteral("Die Manager-Konfiguration ist unvollständig.");
        all.push_back({"not-set-up",
                       state,
                       {},
                       {},
                       {QStringLiteral("Manager noch nicht eingerichtet"), state.unavailableText,
                        QStringLiteral("Support-Diagnose exportieren")},
                       {}});
    }
    {
        ManagerWindowState state;
        state.screen = ManagerScreen::signIn;
        all.push_back({"sign-in",
                       state,
                       {},
                       {},
                       {QStringLiteral("Willkommen"), QStringLiteral("Anmelden"),
                        QStringLiteral("Support-Diagnose exportieren"),
                        QStringLiteral("VARNEL SOFTWARE MANAGER")},
                       {}});
        state.canRetryRestore = true;
        all.push_back(
            {"sign-in-retry",
             state,
             {},
             {},
             {QStringLiteral("Verbindung prüfen"), QStringLiteral("Erneut versuchen"),
              QStringLiteral("Neu anmelden"),
              QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht geprüft "
                             "werden. Bitte die Verbindung prüfen und erneut versuchen.")},
             {}});
    }
    all.push_back(
        {"signing-in",
         {},
         {},
         {},
         {QStringLiteral("Verbindung wird hergestellt …"), QStringLiteral("Anmeldung abbrechen")},
         {}});
    all.push_back({"empty-library",
                   library(),
                   {},
                   {},
                   {QStringLiteral("Meine Produkte"), QStringLiteral("Noch keine Produkte"),
                    QStringLiteral("Bibliothek erneut laden"), QStringLiteral("Aktualisieren")},
                   {}});
    {
        auto state = cardState(notInstalled, verified(notInstalled));
        state.notice = QStringLiteral("Varnel Synthesizer wurde entfernt.");
        all.push_back({"card-install",
                       state,
                       notInstalled,
                       idle,
                       {QStringLiteral("Varnel Synthesizer - Vesko"),
                        QStringLiteral("Noch nicht installiert"), QStringLiteral("Version 1.2.0"),
                        QStringLiteral("Installieren"), QStringLiteral("AUF DIESEM MAC"),
                        QStringLiteral("VERFÜGBARES RELEASE"), state.notice},
                       {}});
    }
    all.push_back({"card-update",
                   cardState(installedOlder, verified(installedOlder)),
                   installedOlder,
                   idle,
                   {QStringLiteral("Version 1.0.0 installiert"), QStringLiteral("Update auf 1.2.0"),
                    QStringLiteral("Update installieren"), QStringLiteral("Entfernen")},
                   {}});
    all.push_back({"card-repair",
                   cardState(incomplete, verified(incomplete)),
                   incomplete,
                   idle,
                   {QStringLiteral("Installation unvollständig"),
                    QStringLiteral("1.2.0 · Reparatur verfügbar"), QStringLiteral("Reparieren"),
                    QStringLiteral("Audio Unit fehlt")},
                   {}});
    all.push_back({"card-current",
                   cardState(installedCurrent, verified(installedCurrent)),
                   installedCurrent,
                   idle,
                   {QStringLiteral("Version 1.2.0 installiert"), QStringLiteral("1.2.0 · aktuell"),
                    QStringLiteral("Reparieren")},
                   {}});
    all.push_back(
        {"card-newer-installed",
         cardState(installedNewer, verified(installedNewer)),
         installedNewer,
         idle,
         {QStringLiteral("Version 1.3.0 installiert"),
          QStringLiteral("1.2.0 · lokale Version neuer"), QStringLiteral("Lokale Version neuer")},
         {}});
    all.push_back({"card-unknown-status",
                   cardState(std::nullopt, ProductReleaseDisplayStatus::unavailable()),
                   std::nullopt,
                   idle,
                   {QStringLiteral("Status konnte nicht sicher geprüft werden"),
                    QStringLiteral("Derzeit nicht erreichbar oder nicht verifiziert"),
                    QStringLiteral("Erneut prüfen und laden")},
                   {}});
    {
        auto state = cardState(installedOlder, verified(installedOlder));
        state.actionsLocked = true;
        all.push_back({"downloading",
                       state,
                       installedOlder,
                       ControllerSetup{{}, true, std::make_shared<DownloadGate>()},
                       {QStringLiteral("Installationspaket laden und prüfen"),
                        QStringLiteral("42,0 MB von 100,0 MB · 42 %"), QStringLiteral("Abbrechen")},
                       [](const ProductInstallController& controller) {
                           return controller.phase() == ProductInstallPhase::downloading &&
                                  controller.progress().has_value();
                       }});
    }
    {
        auto state = cardState(installedOlder, verified(installedOlder));
        all.push_back({"awaiting-installer",
                       state,
                       installedOlder,
                       ControllerSetup{{}, true, {}},
                       {QStringLiteral("Im Apple Installer fortsetzen"),
                        QStringLiteral("Vorgang schließen"), QStringLiteral("Installation prüfen")},
                       [](const ProductInstallController& controller) {
                           return controller.phase() == ProductInstallPhase::awaitingInstaller;
                       }});
        const auto unusable = []() -> std::optional<ProductInstallCheckpoint> {
            throw ProductInstallCheckpointError(
                ProductInstallCheckpointErrorCode::invalidCheckpoint);
        };
        all.push_back({"blocked-checkpoint",
                       state,
                       installedOlder,
                       ControllerSetup{unusable, false, {}},
                       {QStringLiteral("Abschluss noch nicht bestätigt"),
                        QStringLiteral("nicht sicher wiederherstellbar"),
                        QStringLiteral("Vorgang schließen"), QStringLiteral("Installation prüfen")},
                       {}});
        auto removal = state;
        removal.pendingUninstallComponents =
            QStringList{QStringLiteral("VST3"), QStringLiteral("Audio Unit"),
                        QStringLiteral("Standalone"), QStringLiteral("Lizenzhinweise")};
        all.push_back({"removal-dialog",
                       removal,
                       installedOlder,
                       idle,
                       {QStringLiteral("Varnel Synthesizer entfernen?"),
                        QStringLiteral("Produkt entfernen"), QStringLiteral("Abbrechen"),
                        QStringLiteral("VST3, Audio Unit, Standalone, Lizenzhinweise")},
                       {}});
        auto blocked = state;
        blocked.message =
            QStringLiteral("Bitte zuerst diese Audio-Anwendungen schließen: Logic Pro, REAPER.");
        all.push_back(
            {"alert-removal-blocked",
             blocked,
             installedOlder,
             idle,
             {QStringLiteral("Varnel Software Manager"), blocked.message, QStringLiteral("OK")},
             {}});
    }
    return all;
}

// Waits until the condition holds, however long a loaded machine takes.
void waitFor(const std::function<bool()>& condition) {
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Delivers what is pending, and what that posts in turn: the views follow a change within the
// event loop's turn, and the grab renders what they show.
void settle() {
    QCoreApplication::processEvents();
}

// Every button that shows is reached by Tab and has a name for screen readers.
void checkButtons(QQuickItem* item, const std::function<void(const QString&)>& fail) {
    if (!item->isVisible())
        return;
    if (item->inherits("QQuickAbstractButton")) {
        const QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
        const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
        if (name.isEmpty())
            fail(QStringLiteral("a button has no accessible name"));
        if (!(item->property("focusPolicy").toInt() & Qt::TabFocus))
            fail(QStringLiteral("the button \"") + name +
                 QStringLiteral("\" is not reached by Tab"));
    }
    for (auto* child : item->childItems())
        checkButtons(child, fail);
}

QQuickItem* findCard(QQuickItem* item) {
    if (QString::fromLatin1(item->metaObject()->className()).startsWith(u"ProductRow"))
        return item;
    for (auto* child : item->childItems()) {
        if (auto* card = findCard(child))
            return card;
    }
    return nullptr;
}

void collectTexts(QQuickItem* item, QSet<QString>& texts) {
    if (!item->isVisible())
        return;
    const QVariant text = item->property("text");
    if (text.isValid() && !text.toString().isEmpty())
        texts.insert(text.toString());
    for (auto* child : item->childItems())
        collectTexts(child, texts);
}

// Not blank: more than a handful of colours.
bool looksDrawn(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            colours.insert(image.pixel(x, y));
            if (colours.size() > 32)
                return true;
        }
    }
    return false;
}

const char* const windowSource = R"(
import QtQuick
import QtQuick.Window
import Varnel.Manager

Window {
    id: window
    required property QtObject presenter
    width: 960
    height: 700
    color: "black"
    ManagerView {
        anchors.fill: parent
        presenter: window.presenter
    }
}
)";

int run(const QString& outputDirectory) {
    QDir().mkpath(outputDirectory);
    QQmlEngine engine;
    prepareManagerQmlEngine(engine,
                            applicationResourceDirectory(QCoreApplication::applicationDirPath()));
    QQmlComponent component(&engine);
    component.setData(windowSource, QUrl(QStringLiteral("qrc:/window-screenshots/Window.qml")));
    if (component.isError()) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }

    int failures = 0;
    for (auto& scenario : scenarios()) {
        const auto fail = [&](const QString& why) {
            std::fprintf(stderr, "%s: %s\n", scenario.name, qPrintable(why));
            ++failures;
        };
        std::unique_ptr<ProductInstallController> controller;
        if (scenario.controller) {
            controller = makeController(
                *scenario.controller,
                scenario.local.value_or(statusOf(State::notInstalled, {}, std::nullopt)));
            scenario.state.installControllers.emplace(productId, controller.get());
            if (scenario.ready)
                waitFor([&] { return scenario.ready(*controller); });
        }
        QStringList calls;
        ManagerWindowActions actions;
        actions.closeMessage = [&calls] { calls.append(QStringLiteral("closeMessage")); };
        actions.cancelUninstall = [&calls] { calls.append(QStringLiteral("cancelUninstall")); };
        ManagerWindowPresenter presenter(std::move(actions));
        presenter.setState(scenario.state);
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{QStringLiteral("presenter"), QVariant::fromValue(&presenter)}}));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        if (!window) {
            fail(component.errorString());
            continue;
        }
        window->show();
        waitFor([window] { return window->isExposed(); });
        settle();

        const QImage image = window->grabWindow();
        const QString path =
            QDir(outputDirectory)
                .filePath(QString::fromLatin1(scenario.name) + QStringLiteral(".png"));
        if (image.isNull() || !image.save(path))
            fail(QStringLiteral("could not write ") + path);
        else if (!looksDrawn(image))
            fail(QStringLiteral("the image is blank"));

        QSet<QString> texts;
        collectTexts(window->contentItem(), texts);
        for (const auto& expected : scenario.expectedTexts) {
            const bool found = std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
                return text.contains(expected);
            });
            if (!found)
                fail(QStringLiteral("does not show \"") + expected + u'"');
        }
        checkButtons(window->contentItem(), fail);

        // New data for the same cards keeps the cards (and the keyboard focus in them).
        if (const QPointer<QQuickItem> card = findCard(window->contentItem())) {
            auto busy = scenario.state;
            busy.busyProductID = productId;
            presenter.setState(busy);
            settle();
            // Cards dropped by the views go with deferred deletion.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!card)
                fail(QStringLiteral("a change of its data rebuilt the card"));
        }

        // The alert and the removal dialog close with Escape, and closing clears them.
        const QString closing = !scenario.state.message.isEmpty() ? QStringLiteral("closeMessage")
                                : scenario.state.pendingUninstallComponents
                                    ? QStringLiteral("cancelUninstall")
                                    : QString();
        if (!closing.isEmpty()) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
            settle();
            if (calls != QStringList{closing})
                fail(QStringLiteral("Escape did not close it: ") + calls.join(u' '));
        }
        object.reset();
        if (scenario.controller && scenario.controller->gate) {
            // Lets the held run end as cancelled, so nothing is left waiting.
            controller->cancel();
            scenario.controller->gate->promise.finish();
            waitFor([&] { return !controller->isBusy(); });
        }
    }
    std::printf("%d of %zu images failed\n", failures, scenarios().size());
    return failures == 0 ? 0 : 1;
}

} // namespace
} // namespace varnel

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnel-window-screenshots <output folder>\n");
        return 2;
    }
    // Headless and without a graphics device, the same on every machine.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return varnel::run(QString::fromLocal8Bit(argv[1]));
}
