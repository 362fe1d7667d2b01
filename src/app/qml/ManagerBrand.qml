import QtQuick
import QtQuick.Controls.Basic
import Varnel.Manager

// The wordmark: the optional logo image at the given width, else the text in brass. Screen
// readers read either as "Varnel Software Manager".
Item {
    id: brand
    property real logoWidth: 194
    implicitWidth: logo.visible ? logoWidth : fallback.implicitWidth
    implicitHeight: logo.visible ? logo.height : fallback.implicitHeight

    Image {
        id: logo
        source: ManagerResources.imageURL("manager-logo")
        visible: status === Image.Ready
        width: brand.logoWidth
        height: visible && sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 0
        fillMode: Image.PreserveAspectFit
        Accessible.role: Accessible.Graphic
        Accessible.name: qsTr("Varnel Software Manager")
    }

    Label {
        id: fallback
        visible: !logo.visible
        text: qsTr("VARNEL SOFTWARE MANAGER")
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.family: "monospace"
        font.letterSpacing: 2
        color: ManagerPalette.brass
        Accessible.name: qsTr("Varnel Software Manager")
    }
}
