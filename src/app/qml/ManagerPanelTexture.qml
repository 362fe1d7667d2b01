import QtQuick
import Varnel.Manager

// The window's background: the chassis colour, the optional texture image, a darkening gradient.
Rectangle {
    color: ManagerPalette.chassis
    Accessible.ignored: true

    Image {
        anchors.fill: parent
        // Optional: without the image the layer is left out. Image caches it for the process.
        source: ManagerResources.imageURL("panel_texture")
        visible: status === Image.Ready
        fillMode: Image.PreserveAspectCrop
        clip: true
        opacity: 0.78
        asynchronous: false
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.44) }
        }
    }
}
