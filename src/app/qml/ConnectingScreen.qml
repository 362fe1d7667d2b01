import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// The working state: a restore, sign-in or sign-out runs. A sign-in waiting for the browser can
// always be given up from here.
Item {
    id: screen
    required property ManagerViewModel model
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator {
            running: true
            Accessible.name: connecting.text
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            id: connecting
            text: ManagerViewPresentation.text("Verbindung wird hergestellt …")
            color: ManagerPalette.secondaryText
            Layout.alignment: Qt.AlignHCenter
        }
        // A sign-in waiting for the browser can always be given up from here.
        ManagerButton {
            id: cancelAction
            text: ManagerViewPresentation.text("Anmeldung abbrechen")
            flat: true
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            onClicked: screen.model.cancelLogin()
        }
    }
    ScreenFocus {
        firstAction: cancelAction
    }
}
