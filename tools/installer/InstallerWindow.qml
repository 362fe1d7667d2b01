import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    width: 540
    height: 420
    visible: true
    title: installer.title.length > 0 ? "Installation – " + installer.title : "Installation"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            text: installer.title.length > 0 ? installer.title + " " + installer.version : ""
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Label {
            Layout.fillWidth: true
            text: installer.message
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Repeater {
            model: installer.components
            CheckBox {
                required property var modelData
                text: modelData.title
                checked: modelData.selected
                enabled: modelData.selectable && installer.phase === "ready"
                Accessible.name: modelData.title
                onToggled: installer.setSelected(modelData.choice, checked)
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8

            Button {
                text: "Abbrechen"
                visible: installer.phase === "checking" || installer.phase === "ready"
                Accessible.name: text
                onClicked: Qt.quit()
            }
            Button {
                text: "Installieren"
                visible: installer.phase !== "done" && installer.phase !== "failed"
                enabled: installer.phase === "ready"
                Accessible.name: text
                onClicked: installer.install()
            }
            Button {
                text: "Schließen"
                visible: installer.phase === "done" || installer.phase === "failed"
                Accessible.name: text
                onClicked: Qt.quit()
            }
        }
    }
}
