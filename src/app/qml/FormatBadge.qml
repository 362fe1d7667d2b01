import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One plug-in format of a card, as its presentation describes it.
Control {
    id: badge
    required property var badgeData
    readonly property color toneColor: badgeData.tone === "green" ? ManagerPalette.green
        : badgeData.tone === "orange" ? ManagerPalette.orange : ManagerPalette.secondaryText
    leftPadding: 7
    rightPadding: 7
    topPadding: 5
    bottomPadding: 5
    hoverEnabled: true
    Accessible.role: Accessible.StaticText
    Accessible.name: badgeData.accessibleName
    ToolTip.visible: hovered
    ToolTip.text: badgeData.toolTip
    background: ManagerInset {}
    contentItem: RowLayout {
        spacing: 4
        ManagerIcon {
            symbol: badge.badgeData.icon
            size: 12
            color: badge.toneColor
        }
        Label {
            text: badge.badgeData.label
            font.pixelSize: 11
            color: badge.badgeData.tone === "orange" ? ManagerPalette.orange
                                                    : ManagerPalette.productCardText
            Accessible.ignored: true
        }
    }
}
