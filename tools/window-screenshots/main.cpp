// Renders every screen and state of the manager's window to PNG files, headless, and checks each
// image: written, not blank, and showing the texts its state must show (read from the window's
// item tree); laid out cleanly (nothing outside its panel, no clipped or overlapping text); every
// button reached by Tab and named for screen readers; the dialogs closed by Escape; the keyboard
// focus of one button of each kind drawn so that it shows (from the pixels). Each state is
// reached by driving the real session model over an environment kept in memory (the test suite's),
// as a user would: signing in, installing, asking for a removal. Then the program's widget windows,
// opened as the program opens them (the save panel and its question whether to replace a file, the
// update check's message box, the notices), each checked for its texts and for labels that read:
// every button, choice box, column header and scroll bar arrow against its own background, from
// the pixels.
// Usage: varnel-window-screenshots <output folder>. Exit status 0 when every image passed; each
// failure is printed.
#include "AppTestSupport.h"
#include "ColourContrast.h"
#include "EventLoopWait.h"
#include "HTTPSTestServer.h"
#include "ManagerQmlEngine.h"
#include "ManagerViewModel.h"
#include "ManagerWidgetPalette.h"
#include "RecordingLogger.h"
#include "RunSync.h"
#include "SoftwareUpdateController.h"
#include "SupportDiagnosticsSavePanel.h"
#include "TemporaryHome.h"
#include "TestCertificateAuthority.h"
#include "TestEnvironment.h"
#include "TestReleaseSigning.h"
#include "ThirdPartyNotices.h"
#include "VarnelSoftwareManagerApp.h"
#include "common/ApplicationBundle.h"
#include "http/NetworkAccessHTTPClient.h"
#include "product/ProductUninstallPlanner.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScrollBar>
#include <QSet>
#include <QTransform>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace varnel {
namespace {

using State = LocalProductInstallationState;
using Status = LocalProductInstallationStatus;
using test::World;

const QString productId = World::productId;
const QString availableVersion = QStringLiteral("1.2.0");

Status statusOf(State state, const QStringList& present, std::optional<QString> version,
                std::optional<QStringList> expectedFormats = std::nullopt) {
    QStringList missing;
    std::map<QString, QString> versions;
    for (const auto& kind : World::kinds) {
        if (!present.contains(kind))
            missing.append(kind);
        else if (kind != QStringLiteral("third-party-notices") && version)
            versions[kind] = *version;
    }
    return {productId, state,    present,
            missing,   versions, {},
            version,   true,     std::move(expectedFormats)};
}

// The release the backend offers: 1.2.0, a package of 100 MB.
nlohmann::json offeredRelease() {
    nlohmann::json release = test::typicalSignedRelease();
    release["version"] = availableVersion.toStdString();
    release["build"] = 1200;
    auto& artifact = release["artifacts"][0];
    artifact["artifact_id"] = "varnel-synthesizer-1.2.0";
    artifact["size_bytes"] = 100'000'000;
    return release;
}

// One session model over a world of its own, with the product's files in a home of its own.
struct Session {
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<test::InMemoryBackend> backend = std::make_shared<test::InMemoryBackend>();
    std::shared_ptr<test::InMemoryTokenStore> tokens = std::make_shared<test::InMemoryTokenStore>();
    test::TemporaryHome home;
    std::unique_ptr<ManagerViewModel> model;

    Session() {
        world->homeDirectory = home.path();
        backend->release = offeredRelease();
        // A stored sign-in, so that the start restores it.
        tokens->put(QStringLiteral("refresh-token-0123456789abcdef-1"));
    }

    // Every component of the product on disk, for the removal to find.
    void placeComponents() const {
        for (const auto& row : ProductUninstallPlanner::manifest)
            home.makeDirectory(row.relativePath.toString());
    }

    void start(bool configured) {
        ManagerViewModelPlatform platform{
            // The browser takes the sign-in page and never comes back.
            .openBrowser = [](const QUrl&) { return true; },
            .authenticationLogger = std::make_shared<test::RecordingLogger>(),
            .diagnosticsDestination = [] { return std::optional<QString>(); },
            .applicationVersion = [] { return QStringLiteral("1.0.0"); },
            .now = [world = world] { return world->now; },
        };
        if (configured) {
            model = std::make_unique<ManagerViewModel>(
                [this] { return test::inMemoryEnvironment(world, backend, tokens); }, platform);
        } else {
            // The shipped property list, which is not set up.
            model = std::make_unique<ManagerViewModel>(
                [] { return ManagerEnvironment::live(ManagerRuntime{}); }, platform);
        }
        test::runSync(model->restoreTask());
    }
};

struct Scenario {
    const char* name;
    // The world before the model starts.
    std::function<void(Session&)> prepare;
    // What the user does once the stored sign-in is restored, and what the image waits for.
    std::function<void(Session&)> act;
    std::function<bool(const Session&)> ready;
    QStringList expectedTexts;
    bool configured = true;
    // The button that Tab gives the keyboard focus before the image is taken, if any.
    const char* focusedButton = nullptr;
};

bool phaseIs(const Session& session, ProductInstallPhase phase) {
    const auto* controller = session.model->installController(productId);
    return controller && controller->phase() == phase;
}

std::vector<Scenario> scenarios() {
    const auto notInstalled = statusOf(State::notInstalled, {}, std::nullopt);
    const auto installedOlder = statusOf(State::installed, World::kinds, QStringLiteral("1.0.0"));
    const auto installedCurrent = statusOf(State::installed, World::kinds, availableVersion);
    const auto installedNewer = statusOf(State::installed, World::kinds, QStringLiteral("1.3.0"));
    const auto incomplete = statusOf(
        State::incomplete, {QStringLiteral("vst3"), QStringLiteral("third-party-notices")},
        QStringLiteral("1.0.0"), QStringList{QStringLiteral("audio-unit"), QStringLiteral("vst3")});
    const auto installed = [](Status status) {
        return [status](Session& session) { session.world->status = status; };
    };
    const auto nothing = [](Session&) {};
    const auto settled = [](const Session& session) { return !session.model->actionsLocked(); };
    const auto requestRemoval = [](Session& session) {
        session.model->removal()->request(productId);
    };

    std::vector<Scenario> all;
    all.push_back({"not-set-up",
                   nothing,
                   nothing,
                   settled,
                   {QStringLiteral("Manager noch nicht eingerichtet"),
                    QStringLiteral("Die Manager-Konfiguration ist unvollständig."),
                    QStringLiteral("Support-Diagnose exportieren")},
                   false});
    all.push_back({"sign-in",
                   [](Session& session) { session.tokens->put(std::nullopt); },
                   nothing,
                   settled,
                   {QStringLiteral("Willkommen"), QStringLiteral("Anmelden"),
                    QStringLiteral("Support-Diagnose exportieren"),
                    QStringLiteral("VARNEL SOFTWARE MANAGER")}});
    all.push_back({"sign-in-retry",
                   [](Session& session) { session.backend->identityServiceUnreachable = true; },
                   nothing,
                   settled,
                   {QStringLiteral("Verbindung prüfen"), QStringLiteral("Erneut versuchen"),
                    QStringLiteral("Neu anmelden"),
                    QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht geprüft "
                                   "werden. Bitte die Verbindung prüfen und erneut versuchen.")}});
    all.push_back(
        {"signing-in",
         [](Session& session) { session.tokens->put(std::nullopt); },
         [](Session& session) { session.model->login(); },
         [](const Session& session) {
             return session.model->stateCase() == ManagerViewModel::SessionStateCase::working;
         },
         {QStringLiteral("Verbindung wird hergestellt …"), QStringLiteral("Anmeldung abbrechen")}});
    all.push_back({"empty-library",
                   [](Session& session) { session.backend->library.clear(); },
                   nothing,
                   settled,
                   {QStringLiteral("Meine Produkte"), QStringLiteral("Noch keine Produkte"),
                    QStringLiteral("Bibliothek erneut laden"), QStringLiteral("Aktualisieren")}});
    // After a removal: the banner says so, and the card offers the install.
    all.push_back(
        {"card-install",
         [installedOlder](Session& session) {
             session.world->status = installedOlder;
             session.placeComponents();
         },
         [notInstalled](Session& session) {
             test::runSync(session.model->removal()->requestTask(productId));
             session.world->status = notInstalled;
             test::runSync(session.model->removal()->confirmTask(productId));
         },
         settled,
         {QStringLiteral("Varnel Synthesizer - Vesko"), QStringLiteral("Noch nicht installiert"),
          QStringLiteral("Version 1.2.0"), QStringLiteral("Installieren"),
          QStringLiteral("AUF DIESEM MAC"), QStringLiteral("VERFÜGBARES RELEASE"),
          QStringLiteral("Das Produkt wurde entfernt. Eigene Presets bleiben erhalten.")}});
    all.push_back({"card-update",
                   installed(installedOlder),
                   nothing,
                   settled,
                   {QStringLiteral("Version 1.0.0 installiert"), QStringLiteral("Update auf 1.2.0"),
                    QStringLiteral("Update installieren"), QStringLiteral("Entfernen")}});
    all.push_back({"card-repair",
                   installed(incomplete),
                   nothing,
                   settled,
                   {QStringLiteral("Installation unvollständig"),
                    QStringLiteral("1.2.0 · Reparatur verfügbar"), QStringLiteral("Reparieren"),
                    QStringLiteral("Audio Unit fehlt")}});
    all.push_back({"card-current",
                   installed(installedCurrent),
                   nothing,
                   settled,
                   {QStringLiteral("Version 1.2.0 installiert"), QStringLiteral("1.2.0 · aktuell"),
                    QStringLiteral("Reparieren")}});
    all.push_back(
        {"card-newer-installed",
         installed(installedNewer),
         nothing,
         settled,
         {QStringLiteral("Version 1.3.0 installiert"),
          QStringLiteral("1.2.0 · lokale Version neuer"), QStringLiteral("Lokale Version neuer")}});
    all.push_back({"card-unknown-status",
                   [](Session& session) {
                       session.world->inspectionFails = true;
                       session.backend->release.reset();
                   },
                   nothing,
                   settled,
                   {QStringLiteral("Status konnte nicht sicher geprüft werden"),
                    QStringLiteral("Derzeit nicht erreichbar oder nicht verifiziert"),
                    QStringLiteral("Erneut prüfen und laden")}});
    all.push_back({"downloading",
                   [installedOlder](Session& session) {
                       session.world->status = installedOlder;
                       session.world->heldDownloadBytes = 42'000'000;
                   },
                   [](Session& session) { session.model->install(productId); },
                   [](const Session& session) {
                       const auto* controller = session.model->installController(productId);
                       return controller && controller->progress().has_value();
                   },
                   {QStringLiteral("Installationspaket laden und prüfen"),
                    QStringLiteral("42,0 MB von 100,0 MB · 42 %"), QStringLiteral("Abbrechen")}});
    all.push_back({"awaiting-installer",
                   installed(installedOlder),
                   [](Session& session) { session.model->install(productId); },
                   [](const Session& session) {
                       return phaseIs(session, ProductInstallPhase::awaitingInstaller);
                   },
                   {QStringLiteral("Im Apple Installer fortsetzen"),
                    QStringLiteral("Vorgang schließen"), QStringLiteral("Installation prüfen")}});
    all.push_back(
        {"blocked-checkpoint",
         [installedOlder](Session& session) {
             session.world->status = installedOlder;
             session.world->checkpointUnusable = true;
         },
         nothing,
         [](const Session& session) { return phaseIs(session, ProductInstallPhase::unconfirmed); },
         {QStringLiteral("Abschluss noch nicht bestätigt"),
          QStringLiteral("nicht sicher wiederherstellbar"), QStringLiteral("Vorgang schließen"),
          QStringLiteral("Installation prüfen")}});
    all.push_back(
        {"removal-dialog",
         [installedOlder](Session& session) {
             session.world->status = installedOlder;
             session.placeComponents();
         },
         requestRemoval,
         [](const Session& session) { return session.model->removal()->hasPendingUninstall(); },
         {QStringLiteral("Varnel Synthesizer entfernen?"), QStringLiteral("Produkt entfernen"),
          QStringLiteral("Abbrechen"),
          QStringLiteral("VST3, Audio Unit, Standalone-App, Lizenzhinweise")}});
    all.push_back(
        {"alert-removal-blocked",
         [installedOlder](Session& session) {
             session.world->status = installedOlder;
             session.world->runningApplications = {
                 {7, std::nullopt, QStringLiteral("REAPER"), std::nullopt},
                 {8, std::nullopt, QStringLiteral("Logic Pro"), std::nullopt}};
         },
         requestRemoval,
         [](const Session& session) { return !session.model->message().isEmpty(); },
         {QStringLiteral("Varnel Software Manager"),
          QStringLiteral("Bitte zuerst diese Audio-Anwendungen schließen: Logic Pro, REAPER."),
          QStringLiteral("OK")}});
    // One button of each kind with the keyboard focus: accent, flat link, default, destructive,
    // icon alone.
    const auto signedOut = [](Session& session) { session.tokens->put(std::nullopt); };
    const auto unchecked = [](Session& session) {
        session.backend->identityServiceUnreachable = true;
    };
    const auto focused = [&](const char* name, std::function<void(Session&)> prepare,
                             const char* button) {
        all.push_back({name, std::move(prepare), nothing, settled, {}, true, button});
    };
    focused("focus-accent", signedOut, "Anmelden");
    focused("focus-link", signedOut, "Support-Diagnose exportieren");
    focused("focus-default", unchecked, "Neu anmelden");
    focused("focus-destructive", installed(installedOlder), "Entfernen");
    focused("focus-icon", installed(installedOlder), "Abmelden");
    return all;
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

// The item's bounds in the window.
QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// A panel of the window: a card of the sign-in screens, or a control drawn on an inset (the
// product card's status panel, a badge, the icon tile).
bool isPanel(const QQuickItem* item) {
    const auto typeIs = [](const QObject* object, QStringView type) {
        return object && QString::fromLatin1(object->metaObject()->className()).startsWith(type);
    };
    return typeIs(item, u"ManagerCard") ||
           typeIs(item->property("background").value<QQuickItem*>(), u"ManagerInset");
}

// Half a pixel of slack for rounding.
bool contains(const QRectF& outer, const QRectF& inner) {
    return outer.adjusted(-0.5, -0.5, 0.5, 0.5).contains(inner);
}

// Nothing visible leaves its panel, no text is cut short or drawn beyond its bounds, and no two
// texts side by side overlap.
void checkLayout(QQuickItem* item, const QQuickItem* panel,
                 const std::function<void(const QString&)>& fail) {
    if (!item->isVisible() || qFuzzyIsNull(item->opacity()))
        return;
    const QString text = item->property("text").toString();
    const QString what =
        text.isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : u'"' + text + u'"';
    if (panel && item->width() > 0 && item->height() > 0 &&
        !contains(sceneRect(panel), sceneRect(item)))
        fail(what + QStringLiteral(" lies outside its panel"));
    if (item->inherits("QQuickText") && !text.isEmpty()) {
        const bool wraps = item->property("wrapMode").toInt() != 0;
        if (item->property("truncated").toBool() ||
            (!wraps && item->implicitWidth() > item->width() + 0.5) ||
            item->property("contentHeight").toReal() > item->height() + 0.5)
            fail(what + QStringLiteral(" is clipped"));
    }
    const QList<QQuickItem*> children = item->childItems();
    for (qsizetype i = 0; i < children.size(); ++i) {
        const QQuickItem* a = children[i];
        if (!a->isVisible() || !a->inherits("QQuickText"))
            continue;
        for (qsizetype j = i + 1; j < children.size(); ++j) {
            const QQuickItem* b = children[j];
            if (!b->isVisible() || !b->inherits("QQuickText"))
                continue;
            const QRectF overlap = sceneRect(a).intersected(sceneRect(b));
            if (overlap.width() > 0.5 && overlap.height() > 0.5)
                fail(u'"' + a->property("text").toString() + QStringLiteral("\" overlaps \"") +
                     b->property("text").toString() + u'"');
        }
    }
    const QQuickItem* inner = isPanel(item) ? item : panel;
    for (auto* child : children)
        checkLayout(child, inner, fail);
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

// The contrast of a label with what it is drawn on, read from the pixels of `area`: the most
// frequent colour there is the background, the colour least like it is the label's.
double labelContrast(const QImage& image, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect pixels = area.intersected(image.rect());
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[image.pixel(x, y)];
    }
    QRgb background = 0;
    int most = 0;
    for (auto entry = counts.cbegin(); entry != counts.cend(); ++entry) {
        if (entry.value() > most) {
            most = entry.value();
            background = entry.key();
        }
    }
    double contrast = 1;
    for (auto entry = counts.cbegin(); entry != counts.cend(); ++entry)
        contrast = std::max(contrast, test::contrastRatio(QColor(entry.key()), QColor(background)));
    return contrast;
}

// Every button, choice box, column header and scroll bar step of a widget window has a label that
// reads against its own background in the window's image: 4.5:1 for text (WCAG 2's minimum), 3:1
// for a symbol alone (its minimum for graphics), 2:1 while the control is disabled. The frame the
// style draws around a control is left out, so that only the label is measured against the face.
void checkLabelContrast(const QWidget& window, const QImage& image,
                        const std::function<void(const QString&)>& fail) {
    constexpr int frame = 3;
    const QTransform toPixels =
        QTransform::fromScale(image.devicePixelRatio(), image.devicePixelRatio());
    const auto check = [&](const QWidget& control, const QRect& area, bool isText,
                           const QString& what) {
        const double minimum = !control.isEnabled() ? 2.0 : isText ? 4.5 : 3.0;
        const QRect inWindow(control.mapTo(&window, area.topLeft()), area.size());
        const double contrast =
            labelContrast(image, toPixels.mapRect(inWindow.adjusted(frame, frame, -frame, -frame)));
        if (contrast < minimum)
            fail(what + QStringLiteral(" reads at %1:1, below %2:1")
                            .arg(contrast, 0, 'f', 2)
                            .arg(minimum, 0, 'f', 1));
    };
    for (const auto* button : window.findChildren<QAbstractButton*>()) {
        if (button->isVisible()) {
            const QString text = button->text().remove(u'&');
            check(
                *button, button->rect(), !text.isEmpty(),
                QStringLiteral("the button \"%1\"").arg(text.isEmpty() ? button->toolTip() : text));
        }
    }
    for (const auto* box : window.findChildren<QComboBox*>()) {
        if (box->isVisible())
            check(*box, box->rect(), true,
                  QStringLiteral("the choice \"%1\"").arg(box->currentText()));
    }
    // A scroll bar's step buttons, the squares at its two ends, and their arrows.
    for (const auto* bar : window.findChildren<QScrollBar*>()) {
        if (!bar->isVisible())
            continue;
        const bool across = bar->orientation() == Qt::Horizontal;
        const int side = across ? bar->height() : bar->width();
        const QRect first(0, 0, side, side);
        const QRect last =
            first.translated(across ? bar->width() - side : 0, across ? 0 : bar->height() - side);
        for (const QRect& step : {first, last})
            check(*bar, step, false, QStringLiteral("a scroll bar's step button"));
    }
    for (const auto* header : window.findChildren<QHeaderView*>()) {
        if (!header->isVisible() || header->orientation() != Qt::Horizontal)
            continue;
        for (int section = 0; section < header->count(); ++section) {
            if (header->isSectionHidden(section))
                continue;
            const QRect area(header->sectionViewportPosition(section), 0,
                             header->sectionSize(section), header->height());
            const QString label = header->model()->headerData(section, Qt::Horizontal).toString();
            check(*header->viewport(), area, true, QStringLiteral("the column \"%1\"").arg(label));
        }
    }
}

// What a widget window shows in words: its labels and buttons, without their mnemonic marks.
QSet<QString> widgetTexts(const QWidget& window) {
    QSet<QString> texts;
    for (const auto* label : window.findChildren<QLabel*>()) {
        if (label->isVisible())
            texts.insert(label->text().remove(u'&'));
    }
    for (const auto* button : window.findChildren<QAbstractButton*>()) {
        if (button->isVisible())
            texts.insert(button->text().remove(u'&'));
    }
    return texts;
}

// Opens a widget window as the program does, with `open` (which returns when a modal one has
// closed, or at once), and hands it to `look` while it shows; `look` closes it.
template <typename Window>
void whileShown(const std::function<void()>& open, const std::function<void(Window&)>& look) {
    const auto shown = [] { return qobject_cast<Window*>(QApplication::activeModalWidget()); };
    bool looked = false;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            test::runEventsUntil([&] { return shown() != nullptr; });
            look(*shown());
            looked = true;
        },
        Qt::QueuedConnection);
    open();
    test::runEventsUntil([&] { return looked; });
}

// Renders the program's widget windows, in the application palette the window gives them, and
// checks each image; the number of images, each fault handed to `fail`.
int renderWidgetWindows(const QString& outputDirectory,
                        const std::function<void(const char*, const QString&)>& fail) {
    int images = 0;
    const auto checkShown = [&](const char* name, QWidget& window,
                                const QStringList& expectedTexts) {
        ++images;
        const auto faultOf = [&](const QString& why) { fail(name, why); };
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString path =
            QDir(outputDirectory).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
        if (image.isNull() || !image.save(path))
            faultOf(QStringLiteral("could not write ") + path);
        else if (!looksDrawn(image))
            faultOf(QStringLiteral("the image is blank"));
        const QSet<QString> texts = widgetTexts(window);
        for (const auto& expected : expectedTexts) {
            if (std::none_of(texts.begin(), texts.end(),
                             [&](const QString& text) { return text.contains(expected); }))
                faultOf(QStringLiteral("does not show \"") + expected + u'"');
        }
        checkLabelContrast(window, image, faultOf);
    };

    // The save panel in a home of its own, with a few folders and the file it proposes, so
    // that saving asks whether to replace it.
    {
        const test::TemporaryHome home;
        for (const auto* folder : {"Dokumente", "Downloads", "Musik"})
            home.makeDirectory(QString::fromLatin1(folder));
        home.writeFile(QStringLiteral("Varnel-Software-Manager-Diagnose.json"), "{}");
        const QByteArray realHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        whileShown<QFileDialog>(
            [] { SupportDiagnosticsSavePanel::destination(); },
            [&](QFileDialog& panel) {
                // Once the folder is read: the rows under the column headers.
                const auto* files = panel.findChild<QAbstractItemView*>(QStringLiteral("treeView"));
                test::runEventsUntil([&] {
                    return files == nullptr || files->model()->rowCount(files->rootIndex()) == 4;
                });
                checkShown("save-panel", panel,
                           {QStringLiteral("Suchen in:"), QStringLiteral("Dateiname:"),
                            QStringLiteral("Dateien des Typs:"), QStringLiteral("Speichern"),
                            QStringLiteral("Abbrechen")});
                QDialog& dialog = panel;
                whileShown<QMessageBox>([&] { dialog.accept(); },
                                        [&](QMessageBox& question) {
                                            checkShown("save-panel-replace", question,
                                                       {QStringLiteral("Ja"),
                                                        QStringLiteral("Nein"),
                                                        QStringLiteral("existiert bereits")});
                                            question.reject();
                                        });
                dialog.reject();
            });
        qputenv("HOME", realHome);
    }

    // The update check's report of a newer version, from a feed on a local HTTPS server.
    {
        const test::TestCertificateAuthority authority;
        test::HTTPSTestServer server(authority);
        const nlohmann::json offer = {{"version", "1.5.0"},
                                      {"download_page", "https://varnelaudio.example/manager"}};
        server.route("GET", "/feed.json",
                     test::TestResponse::json(200, test::signedUpdateFeed(offer).dump()));
        SoftwareUpdateController updates(
            BundleInfo{
                {QStringLiteral("VarnelConfigurationReady"), true},
                {QStringLiteral("VarnelUpdateFeedURL"),
                 server.url(QStringLiteral("/feed.json")).toString()},
                {QStringLiteral("VarnelUpdatePublicKey"), test::testOnlyReleasePublicKeyBase64()},
                {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.4.0")}},
            std::make_shared<NetworkAccessHTTPClient>(authority.clientConfiguration()));
        whileShown<QMessageBox>([&] { updates.checkForUpdates(); },
                                [&](QMessageBox& report) {
                                    checkShown("update-check", report,
                                               {QStringLiteral("Eine neue Version ist verfügbar."),
                                                QStringLiteral("Download-Seite öffnen"),
                                                QStringLiteral("Schließen")});
                                    report.reject();
                                });
    }

    // The notices the program ships, from the build tree.
    whileShown<QDialog>(
        [] { ThirdPartyNotices::show(); },
        [&](QDialog& notices) {
            checkShown("notices", notices,
                       {QStringLiteral("Drittanbieter-Lizenzen"), QStringLiteral("Schließen")});
            notices.reject();
        });
    return images;
}

// The keyboard focus of the window's focused button shows, as WCAG 2 asks of a focus indicator:
// with the focus taken away (to an item outside the view, as the menu bar takes it) pixels change
// around the button and nowhere else, and those that change by a contrast of at least 3:1 cover at
// least the area of a line two pixels wide around the button.
void checkFocusShows(QQuickWindow& window, const QImage& focused,
                     const std::function<void(const QString&)>& fail) {
    QQuickItem* button = window.activeFocusItem();
    const QString name = u'"' + test::accessibleName(button) + u'"';
    const QRect bounds = sceneRect(button).toAlignedRect();
    window.property("outside").value<QQuickItem*>()->forceActiveFocus();
    settle();
    const QImage unfocused = window.grabWindow();
    const QRect around = bounds.adjusted(-8, -8, 8, 8);
    int changed = 0;
    int away = 0;
    int contrasting = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            const QRgb was = focused.pixel(x, y);
            const QRgb is = unfocused.pixel(x, y);
            if (was == is)
                continue;
            ++changed;
            if (!around.contains(x, y))
                ++away;
            else if (test::contrastRatio(QColor(was), QColor(is)) >= 3)
                ++contrasting;
        }
    }
    const int line = 4 * (bounds.width() + bounds.height()) - 16;
    if (changed == 0)
        fail(QStringLiteral("the focus of ") + name + QStringLiteral(" does not show"));
    if (away > 0)
        fail(QStringLiteral("the focus of ") + name +
             QStringLiteral(" changes pixels away from it"));
    if (changed > 0 && contrasting < line)
        fail(QStringLiteral("the focus of %1 changes %2 pixels by 3:1, fewer than a line two "
                            "pixels wide around it (%3)")
                 .arg(name)
                 .arg(contrasting)
                 .arg(line));
}

const char* const windowSource = R"(
import QtQuick
import QtQuick.Window
import Varnel.Manager

Window {
    id: window
    required property ManagerViewModel model
    // Somewhere outside the view to give the keyboard focus to.
    readonly property Item outside: outsideItem
    width: 960
    height: 700
    color: "black"
    palette: view.palette
    ManagerView {
        id: view
        anchors.fill: parent
        model: window.model
    }
    Item {
        id: outsideItem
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
    const std::vector<Scenario> all = scenarios();
    for (const auto& scenario : all) {
        const auto fail = [&](const QString& why) {
            std::fprintf(stderr, "%s: %s\n", scenario.name, qPrintable(why));
            ++failures;
        };
        Session session;
        scenario.prepare(session);
        session.start(scenario.configured);
        scenario.act(session);
        test::runEventsUntil([&] { return scenario.ready(session); });

        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{QStringLiteral("model"), QVariant::fromValue(session.model.get())}}));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        if (!window) {
            fail(component.errorString());
            continue;
        }
        window->show();
        test::runEventsUntil([window] { return window->isExposed(); });
        settle();
        // The widget windows wear the window's palette, as the program hands it to them.
        QApplication::setPalette(
            managerWidgetPalette(*window->property("palette").value<QObject*>()));
        const QString focusedButton = QString::fromUtf8(scenario.focusedButton);
        const bool focusReached = scenario.focusedButton && test::tabTo(*window, focusedButton);
        if (scenario.focusedButton && !focusReached)
            fail(QStringLiteral("Tab does not reach \"") + focusedButton + u'"');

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
        checkLayout(window->contentItem(), nullptr, fail);
        if (focusReached)
            checkFocusShows(*window, image, fail);

        // New data for the same cards keeps the cards (and the keyboard focus in them): a reload
        // locks every card's buttons and inspects each product again.
        ManagerViewModel& model = *session.model;
        if (const QPointer<QQuickItem> card = findCard(window->contentItem());
            card && !model.actionsLocked()) {
            const auto requests = session.backend->requests.size();
            model.refreshLibrary();
            test::runEventsUntil([&] { return !model.isReloading(); });
            if (session.backend->requests.size() == requests)
                fail(QStringLiteral("the reload did not run"));
            // Cards dropped by the views go with deferred deletion.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!card)
                fail(QStringLiteral("a change of its data rebuilt the card"));
        }

        // The alert and the removal dialog close with Escape, and closing clears them.
        const bool hasAlert = !model.message().isEmpty();
        const bool hasDialog = model.removal()->hasPendingUninstall();
        if (hasAlert || hasDialog) {
            test::typeKey(*window, Qt::Key_Escape);
            settle();
            if (!model.message().isEmpty() || model.removal()->hasPendingUninstall())
                fail(QStringLiteral("Escape did not close it"));
        }
        object.reset();

        // Nothing is left waiting: a held download ends cancelled, a sign-in is given up.
        if (auto* controller = model.installController(productId);
            controller && controller->canCancel()) {
            controller->cancel();
            session.world->releaseDownload();
            test::runEventsUntil([&] { return !controller->isBusy(); });
        }
        model.cancelLogin();
        test::runEventsUntil(
            [&] { return model.stateCase() != ManagerViewModel::SessionStateCase::working; });
    }
    const int widgetImages =
        renderWidgetWindows(outputDirectory, [&](const char* name, const QString& why) {
            std::fprintf(stderr, "%s: %s\n", name, qPrintable(why));
            ++failures;
        });
    std::printf("%d faults in %zu images\n", failures, all.size() + widgetImages);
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
    // The backend in memory signs its releases with the test-only key of the source tree.
    if (!qEnvironmentVariableIsSet("VARNEL_TEST_DATA"))
        qputenv("VARNEL_TEST_DATA", VARNEL_TEST_DATA_DIR);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);
    varnel::prepareManagerApplication(application);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return varnel::run(QString::fromLocal8Bit(argv[1]));
}
