import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// What a product's install controller is doing; nothing while it is idle. Its buttons call the
// controller.
Pane {
    id: panel
    required property installationActivityPresentation activity
    required property ProductInstallController controller
    // Where the keyboard goes in the panel: checking the Installer's work while that can be
    // pressed, else the panel's own button; none while the panel offers nothing.
    readonly property ManagerButton firstAction: checkAction.visible && checkAction.enabled
                                                 ? checkAction
                                                 : panelAction.visible ? panelAction : null

    visible: activity.visible
    padding: 16
    Accessible.role: Accessible.Grouping
    Accessible.name: activity.title
    background: Rectangle {
        color: Qt.rgba(ManagerPalette.brass.r, ManagerPalette.brass.g, ManagerPalette.brass.b, 0.06)
        radius: 10
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            BusyIndicator {
                visible: panel.activity.icon === ActivityPanel.Icon.spinner
                running: visible
                Accessible.name: panel.activity.title
                padding: 0
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            ManagerIcon {
                visible: panel.activity.icon !== ActivityPanel.Icon.spinner
                symbol: panel.activity.icon === ActivityPanel.Icon.confirmed ? "checkmark-circle-fill"
                                                                             : "info-circle"
                color: panel.activity.icon === ActivityPanel.Icon.confirmed ? ManagerPalette.green
                                                                            : ManagerPalette.brass
            }
            Label {
                text: panel.activity.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            ManagerButton {
                id: panelAction
                visible: panel.activity.action !== ActivityPanel.Action.none
                text: panel.activity.actionTitle
                Accessible.name: text
                hoverEnabled: true
                ToolTip.visible: hovered && panel.activity.actionToolTip !== ""
                ToolTip.text: panel.activity.actionToolTip
                onClicked: panel.activity.action === ActivityPanel.Action.cancel
                           ? panel.controller.cancel()
                           : panel.controller.dismiss()
            }
        }

        ColumnLayout {
            visible: panel.activity.showsDownload
            Layout.fillWidth: true
            spacing: 6
            ProgressBar {
                visible: panel.activity.hasProgress
                from: 0
                to: 1
                value: panel.activity.progressFraction
                Accessible.name: panel.activity.progressText
                Layout.fillWidth: true
            }
            Label {
                text: panel.activity.progressText
                font.pixelSize: 12
            }
        }

        Label {
            visible: panel.activity.feedback !== ""
            text: panel.activity.feedback
            font.pixelSize: 15
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        ManagerButton {
            id: checkAction
            visible: panel.activity.showsCheckInstallation
            enabled: panel.activity.checkInstallationEnabled
            text: panel.activity.checkInstallationTitle
            Accessible.name: text
            onClicked: panel.controller.startInstallationCheck()
        }
    }
}
