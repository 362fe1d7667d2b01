import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// The signed-out state: the sign-in card in its first or its retry wording.
Item {
    id: screen
    required property ManagerViewModel model
    readonly property signInPresentation presentation:
        ManagerViewPresentation.signIn(screen.model.canRetryRestore)
    ManagerCard {
        anchors.centerIn: parent
        width: 510
        padding: 36
        spacing: 20
        ManagerBrand {
            logoWidth: 194
            Layout.alignment: Qt.AlignHCenter
        }
        ManagerHeading {
            text: screen.presentation.title
            font.pixelSize: 34
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: screen.presentation.introduction
            color: ManagerPalette.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.maximumWidth: 430
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignHCenter
        }
        ManagerButton {
            id: mainAction
            text: screen.presentation.mainActionTitle
            icon.source: screen.presentation.mainActionIcon === SignInCard.Icon.arrowClockwise
                         ? Qt.resolvedUrl("icons/arrow-clockwise.svg")
                         : Qt.resolvedUrl("icons/person-circle.svg")
            highlighted: true
            font.pixelSize: 16
            padding: 12
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            // Read at the press: a retry restores, otherwise the user signs in.
            onClicked: screen.model.canRetryRestore ? screen.model.restore() : screen.model.login()
        }
        ManagerButton {
            visible: screen.presentation.showsNewSignIn
            text: ManagerViewPresentation.text("Neu anmelden")
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            onClicked: screen.model.login()
        }
        ManagerButton {
            text: ManagerViewPresentation.text("Support-Diagnose exportieren")
            flat: true
            palette.buttonText: ManagerPalette.brass
            Accessible.name: text
            Layout.alignment: Qt.AlignHCenter
            onClicked: screen.model.exportDiagnostics()
        }
    }
    ScreenFocus {
        firstAction: mainAction
    }
}
