import QtQuick

// The inset background shared by the card's icon tile, status panel and badges.
Rectangle {
    color: ManagerPalette.inset
    radius: 6
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.09)
}
