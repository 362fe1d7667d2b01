pragma Singleton
import QtQuick

// The fixed colours of the window, in sRGB.
QtObject {
    readonly property color chassis: Qt.rgba(0.105, 0.097, 0.087, 1)
    readonly property color surface: Qt.rgba(0.152, 0.138, 0.119, 1)
    readonly property color productCard: Qt.rgba(12 / 255, 12 / 255, 13 / 255, 1)
    readonly property color productCardText: Qt.rgba(1, 196 / 255, 0, 1)
    readonly property color inset: Qt.rgba(0, 0, 0, 0.22)
    readonly property color brass: Qt.rgba(0.93, 0.77, 0.47, 1)
    readonly property color seam: Qt.rgba(0.93, 0.77, 0.47, 0.24)
    // Status colours of the dark appearance.
    readonly property color green: "#32d74b"
    readonly property color orange: "#ff9f0a"
    readonly property color secondaryText: Qt.rgba(0.92, 0.92, 0.96, 0.6)
}
