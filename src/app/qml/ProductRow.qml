import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One product of the account: what is installed here, what the release offers, the two actions,
// the busy line and the install activity panel.
Pane {
    id: card
    required property var cardData
    signal installRequested()
    signal removeRequested()
    signal cancelRequested()
    signal dismissRequested()
    signal checkRequested()

    padding: 22
    palette.windowText: ManagerPalette.productCardText
    Accessible.role: Accessible.Grouping
    Accessible.name: cardData.title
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
                Label {
                    text: card.cardData.title
                    color: "white"
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Label {
                    text: card.cardData.subtitle
                    color: "white"
                    font.pixelSize: 15
                }
            }
        }

        Control {
            Layout.fillWidth: true
            padding: 14
            background: ManagerInset {}
            contentItem: RowLayout {
                spacing: 14
                ColumnLayout {
                    spacing: 9
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    ManagerSectionLabel {
                        title: card.cardData.localSectionTitle
                    }
                    Label {
                        text: card.cardData.localStatusText
                        color: card.cardData.localStatusIsWarning ? ManagerPalette.orange
                                                                  : ManagerPalette.productCardText
                        font.pixelSize: 15
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 6
                        Repeater {
                            model: card.cardData.badges
                            FormatBadge {
                                required property var modelData
                                badgeData: modelData
                            }
                        }
                    }
                }
                ColumnLayout {
                    spacing: 9
                    Layout.preferredWidth: 214
                    Layout.maximumWidth: 214
                    Layout.alignment: Qt.AlignTop
                    ManagerSectionLabel {
                        title: card.cardData.releaseSectionTitle
                    }
                    Label {
                        text: card.cardData.releaseStatusText
                        font.pixelSize: 15
                        font.weight: card.cardData.releaseStatusIsEmphasized ? Font.DemiBold
                                                                             : Font.Normal
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            ManagerButton {
                text: card.cardData.installActionTitle
                enabled: card.cardData.installEnabled
                highlighted: true
                opacity: enabled ? 1 : 0.45
                icon.source: Qt.resolvedUrl("icons/arrow-down-circle.svg")
                Accessible.name: text
                onClicked: card.installRequested()
            }
            Item { Layout.fillWidth: true }
            ManagerButton {
                text: card.cardData.removeActionTitle
                enabled: card.cardData.removeEnabled
                // Destructive: red while it can be pressed.
                palette.buttonText: enabled ? "#ff6961" : Qt.rgba(0.95, 0.95, 0.97, 0.35)
                icon.source: Qt.resolvedUrl("icons/trash.svg")
                Accessible.name: text
                onClicked: card.removeRequested()
            }
        }

        RowLayout {
            visible: card.cardData.busy
            BusyIndicator {
                running: parent.visible
                padding: 0
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            Label {
                text: card.cardData.busyText
                font.pixelSize: 15
            }
        }

        InstallationActivityView {
            activity: card.cardData.activity
            Layout.fillWidth: true
            onCancelRequested: card.cancelRequested()
            onDismissRequested: card.dismissRequested()
            onCheckRequested: card.checkRequested()
        }
    }
}
