import QtQuick
import QtQuick.Controls.Basic

// A section caption; its colour is the surrounding text colour.
ManagerHeading {
    property string title
    text: title
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.family: "monospace"
    font.letterSpacing: 1.2
}
