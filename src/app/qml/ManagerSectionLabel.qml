import QtQuick
import QtQuick.Controls.Basic

// A section caption; its colour is the surrounding text colour.
Label {
    property string title
    text: title
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.family: "monospace"
    font.letterSpacing: 1.2
    Accessible.role: Accessible.Heading
    Accessible.name: title
}
