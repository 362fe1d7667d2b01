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
#include <QTranslator>

#include <stdexcept>

namespace varnel {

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
