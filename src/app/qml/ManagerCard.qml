import QtQuick
import QtQuick.Layouts

// A card of the sign-in and not-set-up screens: surface colour, rounded, with a seam border.
Rectangle {
    id: card
    default property alias content: column.data
    property int padding: 32
    property int spacing: 16
    color: ManagerPalette.surface
    radius: 10
    border.width: 1
    border.color: ManagerPalette.seam
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: card.spacing
    }
}
