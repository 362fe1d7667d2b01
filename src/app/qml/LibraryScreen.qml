pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// The signed-in state: the header with its commands, the banner, and the product cards or the
// empty state.
ColumnLayout {
    id: screen
    required property ManagerViewModel model
    // The first card, while there is one.
    readonly property ProductRow firstCard: cards.count > 0 ? cards.itemAt(0) as ProductRow : null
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
            ManagerHeading {
                text: ManagerViewPresentation.text("Meine Produkte")
                font.pixelSize: 32
                font.weight: Font.DemiBold
            }
            Label {
                text: ManagerViewPresentation.text("Installation und Updates Ihrer Varnel-Produkte")
                color: ManagerPalette.secondaryText
                font.pixelSize: 15
            }
        }
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: screen.model.isReloading
            running: visible
            Accessible.name: ManagerViewPresentation.emptyLibraryTitle(true)
            padding: 0
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
        ManagerButton {
            id: refreshAction
            text: ManagerViewPresentation.text("Aktualisieren")
            icon.source: Qt.resolvedUrl("icons/arrow-clockwise.svg")
            enabled: !screen.model.actionsLocked
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: ManagerViewPresentation.text("Bibliothek und Releases aktualisieren")
            Accessible.name: text
            onClicked: screen.model.refreshLibrary()
        }
        ManagerButton {
            icon.source: Qt.resolvedUrl("icons/doc-gearshape.svg")
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: ManagerViewPresentation.text("Support-Diagnose exportieren")
            Accessible.name: ToolTip.text
            onClicked: screen.model.exportDiagnostics()
        }
        ManagerButton {
            icon.source: Qt.resolvedUrl("icons/sign-out.svg")
            enabled: !screen.model.actionsLocked
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: ManagerViewPresentation.text("Abmelden")
            Accessible.name: ToolTip.text
            onClicked: screen.model.logout()
        }
    }

    Rectangle {
        color: ManagerPalette.seam
        Layout.fillWidth: true
        Layout.preferredHeight: 1
    }

    Rectangle {
        visible: screen.model.notice !== ""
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
                text: screen.model.notice
                font.pixelSize: 15
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            ManagerButton {
                flat: true
                icon.source: Qt.resolvedUrl("icons/xmark.svg")
                Accessible.name: ManagerViewPresentation.text("Meldung schließen")
                onClicked: screen.model.notice = ""
            }
        }
    }

    Item {
        visible: !screen.model.hasProducts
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
            ManagerHeading {
                text: ManagerViewPresentation.emptyLibraryTitle(screen.model.isReloading)
                font.pixelSize: 20
                font.weight: Font.DemiBold
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: ManagerViewPresentation.text("Gekaufte Produkte erscheinen nach der Anmeldung mit dem zugehörigen Konto.")
                color: ManagerPalette.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            ManagerButton {
                text: ManagerViewPresentation.text("Bibliothek erneut laden")
                enabled: !screen.model.actionsLocked
                Accessible.name: text
                Layout.alignment: Qt.AlignHCenter
                onClicked: screen.model.refreshLibrary()
            }
        }
    }

    ScrollView {
        id: scroller
        visible: screen.model.hasProducts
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
                id: cards
                model: ProductCardList {
                    session: screen.model
                }
                ProductRow {
                    width: parent.width - 48
                    session: screen.model
                }
            }
        }
    }

    // The user comes for the products: the first card's action, while it can be pressed (its
    // install button, or its activity panel's); else (no card, or nothing to do on it) the
    // header's first button.
    ScreenFocus {
        firstAction: {
            const card = screen.firstCard
            return card && card.firstAction.enabled ? card.firstAction : refreshAction
        }
    }
}
