#pragma once

#include "SoftwareUpdateController.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include <memory>

class QApplication;
class QQmlApplicationEngine;

namespace varnel {

class ManagerViewModel;

// Once per process, before the first window: Qt's own texts (the file dialog's labels, standard
// buttons) in German like the rest of the program, from Qt's "qtbase" catalogue.
void prepareManagerApplication(QApplication& application);

// The application's one window over the session model, with the hooks that drive the model:
// the start task, which restores the stored sign-in once per process, and the re-activation
// hook. The model and the update controller are created once per process by the caller and
// must outlive this object. Main thread.
class VarnelSoftwareManagerApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program makes the one application object.")
    Q_PROPERTY(varnel::SoftwareUpdateController* softwareUpdates READ softwareUpdates CONSTANT)

public:
    VarnelSoftwareManagerApp(ManagerViewModel& model, SoftwareUpdateController& softwareUpdates,
                             QObject* parent = nullptr);
    ~VarnelSoftwareManagerApp() override;

    SoftwareUpdateController* softwareUpdates() const { return &softwareUpdates_; }

    // Loads the window ("Varnel Software Manager", with its menu bar) on first use and shows it,
    // or brings the shown one to the front. The window's palette becomes the application
    // palette, so that the widget windows (save panel, message boxes, the notices dialog) match.
    // The window opens within the available area of its screen, and its minimum size never
    // exceeds that area.
    void showWindow();
    // The window, once loaded.
    QQuickWindow* window() const { return window_; }

    // The start task, each time the window's content is shown: the first time in the process
    // it marks the model started and restores the stored sign-in; later it does nothing.
    void contentShown();

    // "Drittanbieter-Lizenzen…": shows the notices from the event loop, after the menu closed.
    Q_INVOKABLE void showThirdPartyNotices();

private:
    // On first load: the window's size and position within its screen's room, its minimum kept
    // within the room of whatever screen it is on.
    void openWithinScreen();
    // The window's size and position within its screen's room, as far as its frame is known.
    void fitWithinScreen();
    // The views' minimum where the screen has room for it, else the room.
    void keepMinimumWithinScreen();

    ManagerViewModel& model_;
    SoftwareUpdateController& softwareUpdates_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> window_;
    // The minimum the views lay out in (the window's own, from QML).
    QSize viewMinimum_;
};

} // namespace varnel
