import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// The content of the manager's one window: the screen of the session's state, the error alert
// and the removal dialog. Everything shown comes from the presenter; every control calls it.
Control {
    id: root
    required property QtObject presenter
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
        disabled {
            buttonText: Qt.rgba(0.95, 0.95, 0.97, 0.35)
            windowText: Qt.rgba(0.95, 0.95, 0.97, 0.35)
            brightText: Qt.rgba(0.05, 0.05, 0.05, 0.6)
            dark: Qt.rgba(0.93, 0.77, 0.47, 0.35)
            button: Qt.rgba(1, 1, 1, 0.05)
        }
    }

    background: ManagerPanelTexture {}

    contentItem: Item {
        Loader {
            anchors.fill: parent
            sourceComponent: {
                switch (root.presenter.screen) {
                case "notSetUp": return notSetUpScreen
                case "signIn": return signInScreen
                case "library": return libraryScreen
                default: return connectingScreen
                }
            }
        }
    }

    Component {
        id: connectingScreen
        Item {
            ColumnLayout {
                anchors.centerIn: parent
                spacing: 16
                BusyIndicator {
                    running: true
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: root.presenter.text("Verbindung wird hergestellt …")
                    color: ManagerPalette.secondaryText
                    Layout.alignment: Qt.AlignHCenter
                }
                // A sign-in waiting for the browser can always be given up from here.
                ManagerButton {
                    text: root.presenter.text("Anmeldung abbrechen")
                    flat: true
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.presenter.cancelSignInPressed()
                }
            }
        }
    }

    Component {
        id: notSetUpScreen
        Item {
            ManagerCard {
                anchors.centerIn: parent
                width: Math.min(520, parent.width - 48)
                ManagerIcon {
                    symbol: "exclamation-triangle"
                    size: 36
                    color: ManagerPalette.orange
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: root.presenter.text("Manager noch nicht eingerichtet")
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: root.presenter.unavailableText
                    color: ManagerPalette.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ManagerButton {
                    text: root.presenter.text("Support-Diagnose exportieren")
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.presenter.exportDiagnosticsPressed()
                }
            }
        }
    }

    Component {
        id: signInScreen
        Item {
            ManagerCard {
                anchors.centerIn: parent
                width: 510
                padding: 36
                spacing: 20
                ManagerBrand {
                    logoWidth: 194
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: root.presenter.signIn.title
                    font.pixelSize: 34
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    text: root.presenter.signIn.introduction
                    color: ManagerPalette.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.maximumWidth: 430
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignHCenter
                }
                ManagerButton {
                    text: root.presenter.signIn.mainActionTitle
                    icon.source: Qt.resolvedUrl("icons/" + root.presenter.signIn.mainActionIcon + ".svg")
                    highlighted: true
                    font.pixelSize: 16
                    padding: 12
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.presenter.signInPressed()
                }
                ManagerButton {
                    visible: root.presenter.signIn.showsNewSignIn
                    text: root.presenter.text("Neu anmelden")
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.presenter.newSignInPressed()
                }
                ManagerButton {
                    text: root.presenter.text("Support-Diagnose exportieren")
                    flat: true
                    palette.buttonText: ManagerPalette.brass
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.presenter.exportDiagnosticsPressed()
                }
            }
        }
    }

    Component {
        id: libraryScreen
        ColumnLayout {
            spacing: 0

            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Layout.leftMargin: 28
                Layout.rightMargin: 28
                Layout.topMargin: 22
                Layout.bottomMargin: 22
                ColumnLayout {
                    spacing: 8
                    ManagerBrand {
                        logoWidth: 112
                    }
                    Label {
                        text: root.presenter.text("Meine Produkte")
                        font.pixelSize: 32
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Label {
                        text: root.presenter.text("Installation und Updates Ihrer Varnel-Produkte")
                        color: ManagerPalette.secondaryText
                        font.pixelSize: 15
                    }
                }
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    visible: root.presenter.isReloading
                    running: visible
                    padding: 0
                    Layout.preferredWidth: 22
                    Layout.preferredHeight: 22
                }
                ManagerButton {
                    text: root.presenter.text("Aktualisieren")
                    icon.source: Qt.resolvedUrl("icons/arrow-clockwise.svg")
                    enabled: !root.presenter.actionsLocked
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: root.presenter.text("Bibliothek und Releases aktualisieren")
                    Accessible.name: text
                    onClicked: root.presenter.refreshPressed()
                }
                ManagerButton {
                    icon.source: Qt.resolvedUrl("icons/doc-gearshape.svg")
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: root.presenter.text("Support-Diagnose exportieren")
                    Accessible.name: ToolTip.text
                    onClicked: root.presenter.exportDiagnosticsPressed()
                }
                ManagerButton {
                    icon.source: Qt.resolvedUrl("icons/sign-out.svg")
                    enabled: !root.presenter.actionsLocked
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: root.presenter.text("Abmelden")
                    Accessible.name: ToolTip.text
                    onClicked: root.presenter.signOutPressed()
                }
            }

            Rectangle {
                color: ManagerPalette.seam
                Layout.fillWidth: true
                Layout.preferredHeight: 1
            }

            Rectangle {
                visible: root.presenter.notice !== ""
                color: Qt.rgba(ManagerPalette.green.r, ManagerPalette.green.g, ManagerPalette.green.b, 0.08)
                Layout.fillWidth: true
                Layout.preferredHeight: noticeRow.implicitHeight + 28
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 10
                    ManagerIcon {
                        symbol: "checkmark-circle"
                        color: ManagerPalette.green
                    }
                    Label {
                        text: root.presenter.notice
                        font.pixelSize: 15
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    ManagerButton {
                        flat: true
                        icon.source: Qt.resolvedUrl("icons/xmark.svg")
                        Accessible.name: root.presenter.text("Meldung schließen")
                        onClicked: root.presenter.closeNotice()
                    }
                }
            }

            Item {
                visible: !root.presenter.hasProducts
                Layout.fillWidth: true
                Layout.fillHeight: true
                ColumnLayout {
                    anchors.centerIn: parent
                    width: Math.min(400, parent.width)
                    spacing: 14
                    ManagerIcon {
                        symbol: "shippingbox"
                        size: 36
                        color: ManagerPalette.secondaryText
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        text: root.presenter.emptyLibraryTitle
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Label {
                        text: root.presenter.text("Gekaufte Produkte erscheinen nach der Anmeldung mit dem zugehörigen Konto.")
                        color: ManagerPalette.secondaryText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    ManagerButton {
                        text: root.presenter.text("Bibliothek erneut laden")
                        enabled: !root.presenter.actionsLocked
                        Accessible.name: text
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: root.presenter.refreshPressed()
                    }
                }
            }

            ScrollView {
                id: scroller
                visible: root.presenter.hasProducts
                Layout.fillWidth: true
                Layout.fillHeight: true
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                background: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
                contentWidth: availableWidth

                Column {
                    width: Math.min(1050, scroller.availableWidth)
                    x: (scroller.availableWidth - width) / 2
                    topPadding: 24
                    bottomPadding: 24
                    leftPadding: 24
                    rightPadding: 24
                    spacing: 18
                    // One delegate per product, kept while only its data changes.
                    Repeater {
                        model: root.presenter.cardIds
                        ProductRow {
                            required property string modelData
                            required property int index
                            cardData: root.presenter.cards[index]
                            width: parent.width - 48
                            onInstallRequested: root.presenter.installPressed(modelData)
                            onRemoveRequested: root.presenter.removePressed(modelData)
                            onCancelRequested: root.presenter.cancelInstallation(modelData)
                            onDismissRequested: root.presenter.dismissInstallation(modelData)
                            onCheckRequested: root.presenter.checkInstallation(modelData)
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: alert
        readonly property bool wanted: root.presenter.message !== ""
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
        onClosed: if (wanted) root.presenter.closeMessage()
        Label {
            text: root.presenter.message
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ManagerButton {
                text: qsTr("OK")
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }

    Dialog {
        id: removal
        readonly property bool wanted: root.presenter.hasPendingUninstall
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, root.width - 48)
        modal: true
        focus: true
        title: root.presenter.removalTitle
        palette: root.palette
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onClosed: if (wanted) root.presenter.cancelRemoval()
        Label {
            text: root.presenter.removalMessage
            wrapMode: Text.Wrap
            width: parent.width
        }
        footer: DialogButtonBox {
            ManagerButton {
                text: root.presenter.text("Produkt entfernen")
                palette.buttonText: ManagerPalette.orange
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    // The pending removal is read at the press, before the dialog closes.
                    root.presenter.confirmRemoval()
                    removal.close()
                }
            }
            ManagerButton {
                text: root.presenter.text("Abbrechen")
                Accessible.name: text
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
