import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Varnel.Manager

// One plug-in format of a card, as its presentation describes it.
Control {
    id: badgeView
    required property formatBadgePresentation badge
    readonly property color toneColor: badgeView.badge.tone === CardStyle.Tone.green
        ? ManagerPalette.green
        : badgeView.badge.tone === CardStyle.Tone.orange ? ManagerPalette.orange
                                                         : ManagerPalette.secondaryText
    leftPadding: 7
    rightPadding: 7
    topPadding: 5
    bottomPadding: 5
    hoverEnabled: true
    // The label speaks for the badge: Qt 6.4 resets a control's role when accessibility becomes
    // active, and a label keeps its own (ManagerAccessibleItem).
    Accessible.ignored: true
    ToolTip.visible: hovered
    ToolTip.text: badgeView.badge.toolTip
    background: ManagerInset {}
    contentItem: RowLayout {
        spacing: 4
        ManagerIcon {
            symbol: {
                switch (badgeView.badge.icon) {
                case CardStyle.BadgeIcon.exclamationCircle: return "exclamation-circle"
                case CardStyle.BadgeIcon.checkmarkCircleFill: return "checkmark-circle-fill"
                default: return "minus-circle"
                }
            }
            size: 12
            color: badgeView.toneColor
        }
        Label {
            text: badgeView.badge.label
            font.pixelSize: 11
            color: badgeView.badge.tone === CardStyle.Tone.orange ? ManagerPalette.orange
                                                                   : ManagerPalette.productCardText
            Accessible.name: badgeView.badge.accessibleName
            Accessible.description: badgeView.badge.toolTip
        }
    }
}
