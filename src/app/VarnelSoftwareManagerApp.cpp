#include "VarnelSoftwareManagerApp.h"

#include "ManagerQmlEngine.h"
#include "ManagerViewModel.h"
#include "ManagerWidgetPalette.h"
#include "SoftwareUpdateController.h"
#include "ThirdPartyNotices.h"
#include "common/ApplicationBundle.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTranslator>

#include <algorithm>
#include <stdexcept>

namespace varnel {

namespace {

// The room a window has on its screen: the screen's available area (without panels and docks,
// in the window's logical units) less the window's frame. At a large scale factor a screen holds
// fewer logical units than the window's own size, or even its minimum.
QSize roomOnScreen(const QWindow& window) {
    return window.screen()->availableGeometry().marginsRemoved(window.frameMargins()).size();
}

} // namespace

void prepareManagerApplication(QApplication& application) {
    auto* qtTexts = new QTranslator(&application);
    // Without the catalogue Qt's own texts stay English; nothing else depends on it.
    if (qtTexts->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qtTexts);
    } else {
        delete qtTexts;
    }
}

VarnelSoftwareManagerApp::VarnelSoftwareManagerApp(ManagerViewModel& model,
                                                   SoftwareUpdateController& softwareUpdates,
                                                   QObject* parent)
    : QObject(parent), model_(model), softwareUpdates_(softwareUpdates) {
    // Each time the application becomes active the model re-checks what the Installer or the
    // user changed meanwhile; the model's own guard decides whether anything runs.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) {
                    model_.applicationBecameActive();
                }
            });
}

VarnelSoftwareManagerApp::~VarnelSoftwareManagerApp() = default;

void VarnelSoftwareManagerApp::showWindow() {
    if (!window_) {
        engine_ = std::make_unique<QQmlApplicationEngine>();
        prepareManagerQmlEngine(
            *engine_, applicationResourceDirectory(QCoreApplication::applicationDirPath()));
        engine_->setInitialProperties(
            {{QStringLiteral("application"), QVariant::fromValue<QObject*>(this)},
             {QStringLiteral("model"), QVariant::fromValue<QObject*>(&model_)}});
        // Through the module, so that the views find its singletons and types.
        engine_->loadData(QByteArrayLiteral("import Varnel.Manager\nManagerWindow {}\n"),
                          QUrl(QStringLiteral("qrc:/varnel-software-manager/main.qml")));
        const auto roots = engine_->rootObjects();
        window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
        if (!window_) {
            throw std::runtime_error("the window could not be loaded");
        }
        if (const auto* palette = window_->property("palette").value<QObject*>()) {
            QApplication::setPalette(managerWidgetPalette(*palette));
        }
        openWithinScreen();
        connect(window_, &QWindow::visibleChanged, this, [this](bool visible) {
            if (visible) {
                contentShown();
            }
        });
    }
    window_->showNormal();
    window_->raise();
    window_->requestActivate();
}

void VarnelSoftwareManagerApp::openWithinScreen() {
    viewMinimum_ = window_->minimumSize();
    // With the window system's window made, so that the frame is known where the window system
    // tells it before the window shows.
    window_->create();
    fitWithinScreen();
    connect(window_, &QWindow::screenChanged, this,
            &VarnelSoftwareManagerApp::keepMinimumWithinScreen);
    // An X11 window manager frames the window only as it maps it: once the first frame is on
    // the screen, the frame is known, and the window fits again with it.
    connect(
        window_, &QQuickWindow::frameSwapped, this, [this] { fitWithinScreen(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void VarnelSoftwareManagerApp::fitWithinScreen() {
    keepMinimumWithinScreen();
    window_->resize(window_->size().boundedTo(roomOnScreen(*window_)));
    // A frame that would stick out over an edge of the available area moves in; elsewhere the
    // window system places the window.
    const QRect available = window_->screen()->availableGeometry();
    const QRect frame = window_->frameGeometry();
    const QPoint within(
        std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width())),
        std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height())));
    if (within != frame.topLeft()) {
        window_->setFramePosition(within);
    }
}

void VarnelSoftwareManagerApp::keepMinimumWithinScreen() {
    QScreen* screen = window_->screen();
    connect(screen, &QScreen::availableGeometryChanged, this,
            &VarnelSoftwareManagerApp::keepMinimumWithinScreen, Qt::UniqueConnection);
    window_->setMinimumSize(viewMinimum_.boundedTo(roomOnScreen(*window_)));
}

void VarnelSoftwareManagerApp::contentShown() {
    if (model_.didStart) {
        return;
    }
    model_.didStart = true;
    model_.restore();
}

void VarnelSoftwareManagerApp::showThirdPartyNotices() {
    // Once the menu that triggered it has closed: the modal dialog holds the event loop.
    QMetaObject::invokeMethod(
        this, [] { ThirdPartyNotices::show(); }, Qt::QueuedConnection);
}

} // namespace varnel
