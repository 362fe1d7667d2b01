import QtQuick
import QtQuick.Controls.Basic
import Varnel.Manager

// The manager's one window: the session's view under a menu bar with the application's two
// commands (the desktop has no application menu to hold them). No command opens a second window.
ApplicationWindow {
    id: window
    required property VarnelSoftwareManagerApp application
    required property ManagerViewModel model

    title: qsTr("Varnel Software Manager")
    width: 960
    height: 700
    minimumWidth: view.minimumWidth
    minimumHeight: view.minimumHeight
    // The view's dark palette for the whole window: the menu bar and its menus lie outside the
    // view, and the program's widget windows take it from here (prepared by the application).
    palette: view.palette

    // F10 opens the first menu with its first command current, as desktop programs do; the
    // title's mnemonic (Alt+V) opens it too.
    Shortcut {
        sequence: "F10"
        onActivated: {
            (bar.itemAt(0) as MenuBarItem).triggered()
            if (commands.visible)
                commands.currentIndex = 0
        }
    }

    menuBar: MenuBar {
        id: bar
        Menu {
            id: commands
            title: qsTr("&Varnel Software Manager")
            Action {
                text: ManagerViewPresentation.text("Drittanbieter-Lizenzen…")
                onTriggered: window.application.showThirdPartyNotices()
            }
            Action {
                text: ManagerViewPresentation.text("Nach Updates suchen...")
                enabled: window.application.softwareUpdates.isAvailable
                onTriggered: window.application.softwareUpdates.checkForUpdates()
            }
        }
    }

    ManagerView {
        id: view
        anchors.fill: parent
        model: window.model
    }
}
