import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Varnel.Manager

// The content of the manager's one window: the screen of the session's state, the error alert
// and the removal dialog. Everything shown comes from the session model through the view rules
// of ManagerViewPresentation; every control calls the object that does the work.
Control {
    id: root
    required property ManagerViewModel model
    // The window keeps at least this size; the content grows with it.
    readonly property int minimumWidth: 800
    readonly property int minimumHeight: 560

    implicitWidth: minimumWidth
    implicitHeight: minimumHeight
    // Dark appearance, always, with brass as the accent.
    palette {
        window: ManagerPalette.chassis
        windowText: "#f2f2f7"
        base: ManagerPalette.surface
        alternateBase: Qt.lighter(ManagerPalette.surface, 1.2)
        text: "#f2f2f7"
        button: Qt.rgba(1, 1, 1, 0.12)
        buttonText: "#f2f2f7"
        highlight: ManagerPalette.brass
        highlightedText: ManagerPalette.productCard
        mid: Qt.rgba(1, 1, 1, 0.2)
        light: Qt.rgba(1, 1, 1, 0.25)
        // The Basic style draws prominent buttons, spinners and progress bars in "dark".
        dark: ManagerPalette.brass
        midlight: Qt.rgba(1, 1, 1, 0.18)
        shadow: "black"
        toolTipBase: ManagerPalette.surface
        toolTipText: "#f2f2f7"
        placeholderText: ManagerPalette.secondaryText
        brightText: ManagerPalette.productCard
        link: ManagerPalette.brass
        linkVisited: ManagerPalette.brass
        disabled {
            buttonText: Qt.rgba(0.95, 0.95, 0.97, 0.35)
            windowText: Qt.rgba(0.95, 0.95, 0.97, 0.35)
            text: Qt.rgba(0.95, 0.95, 0.97, 0.35)
            brightText: Qt.rgba(0.05, 0.05, 0.05, 0.6)
            dark: Qt.rgba(0.93, 0.77, 0.47, 0.35)
            button: Qt.rgba(1, 1, 1, 0.05)
        }
    }

    background: ManagerPanelTexture {}

    contentItem: Item {
        // The screen of the session's state, made anew when the state changes. Each screen is
        // given the model as it is made (a bound inline component cannot be loaded in Qt 6.4).
        Loader {
            readonly property url file: {
                switch (root.model.state) {
                case ManagerViewModel.SessionStateCase.unavailable: return "NotSetUpScreen.qml"
                case ManagerViewModel.SessionStateCase.signedOut: return "SignInScreen.qml"
                case ManagerViewModel.SessionStateCase.signedIn: return "LibraryScreen.qml"
                default: return "ConnectingScreen.qml"
                }
            }
            function show() {
                setSource(file, {model: root.model})
            }
            anchors.fill: parent
            onFileChanged: show()
            Component.onCompleted: show()
        }
    }

    Dialog {
        id: alert
        readonly property bool wanted: root.model.message !== ""
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, root.width - 48)
        modal: true
        focus: true
        title: qsTr("Varnel Software Manager")
        palette: root.palette
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onClosed: if (wanted) root.model.message = ""
        // Opens with the keyboard on its one button, drawn, so Return closes it.
        onOpened: alertDismiss.forceActiveFocus(Qt.TabFocusReason)
        Label {
            text: root.model.message
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ManagerButton {
                id: alertDismiss
                text: qsTr("OK")
                Accessible.name: text
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
    }

    Dialog {
        id: removal
        readonly property bool wanted: root.model.removal.hasPendingUninstall
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, root.width - 48)
        modal: true
        focus: true
        title: ManagerViewPresentation.removalTitle()
        palette: root.palette
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onClosed: if (wanted) root.model.removal.cancel()
        // Opens with the keyboard on the safe button, drawn: Return keeps the product.
        onOpened: removalCancel.forceActiveFocus(Qt.TabFocusReason)
        Label {
            text: ManagerViewPresentation.removalMessage(root.model.removal.pendingComponentNames)
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            spacing: 12 // room for the focus ring between the buttons
            ManagerButton {
                text: ManagerViewPresentation.text("Produkt entfernen")
                palette.buttonText: ManagerPalette.orange
                Accessible.name: text
                DialogButtonBox.buttonRole: Dialog.DestructiveRole
                onClicked: {
                    // The pending removal is read at the press, before the dialog closes.
                    root.model.removal.confirm()
                    removal.close()
                }
            }
            ManagerButton {
                id: removalCancel
                text: ManagerViewPresentation.text("Abbrechen")
                Accessible.name: text
                DialogButtonBox.buttonRole: Dialog.RejectRole
            }
        }
    }
}
