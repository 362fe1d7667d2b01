import QtQuick
import QtQuick.Controls.Basic

// The wordmark: the optional logo image, else the text in brass.
Item {
    id: brand
    implicitWidth: width
    implicitHeight: logo.visible ? logo.height : fallback.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("Varnel Software Manager")

    Image {
        id: logo
        source: managerResources.imageURL("manager-logo")
        visible: status === Image.Ready
        anchors.horizontalCenter: parent.horizontalCenter
        width: brand.width
        height: visible && sourceSize.width > 0 ? width * sourceSize.height / sourceSize.width : 0
        fillMode: Image.PreserveAspectFit
        Accessible.ignored: true
    }

    Label {
        id: fallback
        visible: !logo.visible
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("VARNEL SOFTWARE MANAGER")
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.family: "monospace"
        font.letterSpacing: 2
        color: ManagerPalette.brass
        Accessible.ignored: true
    }
}
