import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// The unavailable state: the manager's configuration is incomplete.
Item {
    id: screen
    required property ManagerViewModel model
    ManagerCard {
        anchors.centerIn: parent
        width: Math.min(520, parent.width - 48)
        ManagerIcon {
            symbol: "exclamation-triangle"
            size: 36
            color: ManagerPalette.orange
            Layout.alignment: Qt.AlignHCenter
        }
        ManagerHeading {
            text: ManagerViewPresentation.text("Manager noch nicht eingerichtet")
            font.pixelSize: 22
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: screen.model.unavailableText
            color: ManagerPalette.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ManagerButton {
            id: exportAction
            text: ManagerViewPresentation.text("Support-Diagnose exportieren")
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            onClicked: screen.model.exportDiagnostics()
        }
    }
    ScreenFocus {
        firstAction: exportAction
    }
}
