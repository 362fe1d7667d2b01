import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// One product of the account: what is installed here, what the release offers, the two actions,
// the busy line and the install activity panel. A row of the card list (ProductCardList); its
// buttons call the session model and its removal flow.
Pane {
    id: row
    required property ManagerViewModel session
    required property productCardPresentation card
    required property installationActivityPresentation activity
    required property ProductInstallController controller
    // Where the keyboard goes on the card: the install button while it can be pressed, else
    // what the activity panel offers (the install runs there).
    readonly property ManagerButton firstAction: installAction.enabled || !activityPanel.firstAction
                                                 ? installAction : activityPanel.firstAction

    padding: 22
    palette.windowText: ManagerPalette.productCardText
    Accessible.role: Accessible.Grouping
    Accessible.name: row.card.title
    background: Rectangle {
        color: ManagerPalette.productCard
        radius: 10
        border.width: 1
        border.color: ManagerPalette.seam
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 20

        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            ManagerInset {
                Layout.preferredWidth: 54
                Layout.preferredHeight: 54
                Accessible.ignored: true
                ManagerIcon {
                    anchors.centerIn: parent
                    symbol: "waveform"
                    size: 26
                    color: ManagerPalette.brass
                }
            }
            ColumnLayout {
                spacing: 5
                Layout.fillWidth: true
                ManagerHeading {
                    text: row.card.title
                    color: "white"
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                }
                Label {
                    text: row.card.subtitle
                    color: "white"
                    font.pixelSize: 15
                }
            }
        }

        Control {
            Layout.fillWidth: true
            padding: 14
            background: ManagerInset {}
            // Positioners, not layouts: a column is as tall as its wrapped texts are, so the panel
            // holds the taller column whatever wraps (a layout keeps a wrapping label's unwrapped
            // height and let the badges cross the panel's edge).
            contentItem: Item {
                implicitHeight: childrenRect.height
                Column {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.rightMargin: 214 + 14 // the release column and the gap
                    spacing: 9
                    ManagerSectionLabel {
                        title: row.card.localSectionTitle
                    }
                    Label {
                        width: parent.width
                        text: row.card.localStatusText
                        color: row.card.localStatusIsWarning ? ManagerPalette.orange
                                                             : ManagerPalette.productCardText
                        font.pixelSize: 15
                        wrapMode: Text.Wrap
                    }
                    Flow {
                        width: parent.width
                        spacing: 6
                        Repeater {
                            model: row.card.badges
                            FormatBadge {
                                required property formatBadgePresentation modelData
                                badge: modelData
                            }
                        }
                    }
                }
                Column {
                    anchors.right: parent.right
                    width: 214
                    spacing: 9
                    ManagerSectionLabel {
                        title: row.card.releaseSectionTitle
                    }
                    Label {
                        width: parent.width
                        text: row.card.releaseStatusText
                        font.pixelSize: 15
                        font.weight: row.card.releaseStatusIsEmphasized ? Font.DemiBold
                                                                        : Font.Normal
                        wrapMode: Text.Wrap
                    }
                }
            }
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            ManagerButton {
                id: installAction
                text: row.card.installActionTitle
                enabled: row.card.installEnabled
                highlighted: true
                opacity: enabled ? 1 : 0.45
                icon.source: Qt.resolvedUrl("icons/arrow-down-circle.svg")
                Accessible.name: text
                onClicked: row.session.install(row.card.productId)
            }
            Item { Layout.fillWidth: true }
            ManagerButton {
                text: row.card.removeActionTitle
                enabled: row.card.removeEnabled
                // Destructive: red while it can be pressed.
                palette.buttonText: enabled ? "#ff6961" : Qt.rgba(0.95, 0.95, 0.97, 0.35)
                icon.source: Qt.resolvedUrl("icons/trash.svg")
                Accessible.name: text
                onClicked: row.session.removal.request(row.card.productId)
            }
        }

        RowLayout {
            visible: row.card.busy
            BusyIndicator {
                running: parent.visible
                Accessible.name: row.card.busyText
                padding: 0
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            Label {
                text: row.card.busyText
                font.pixelSize: 15
            }
        }

        InstallationActivityView {
            id: activityPanel
            activity: row.activity
            controller: row.controller
            Layout.fillWidth: true
        }
    }
}
