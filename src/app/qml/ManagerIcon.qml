import QtQuick
import QtQuick.Controls.impl

// One of our own icons by name, tinted.
IconImage {
    property string symbol
    property int size: 16
    source: symbol === "" ? "" : Qt.resolvedUrl("icons/" + symbol + ".svg")
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    Accessible.ignored: true
}
