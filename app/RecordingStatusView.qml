import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The floating panel shown while a recording runs: static bars, the elapsed time and a stop button.
Item {
    id: root
    required property QtObject audioRecorder
    required property ActionHandle onStop
    width: 300
    height: 60

    Rectangle {
        id: card
        anchors.fill: parent
        radius: height / 2
        color: Qt.rgba(0.15, 0.15, 0.15, 1.0)
        border.color: Qt.rgba(1, 1, 1, 0.1)
        border.width: 1

        // Dragging the background moves the panel.
        MouseArea {
            anchors.fill: parent
            onPressed: root.Window.window.startSystemMove()
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 16

            Row {
                spacing: 4
                Layout.alignment: Qt.AlignVCenter
                EqualizerBar { barHeight: 12; anchors.verticalCenter: parent.verticalCenter }
                EqualizerBar { barHeight: 20; anchors.verticalCenter: parent.verticalCenter }
                EqualizerBar { barHeight: 16; anchors.verticalCenter: parent.verticalCenter }
            }
            Item { Layout.fillWidth: true }
            Row {
                spacing: 6
                Layout.alignment: Qt.AlignVCenter
                Rectangle {
                    width: 8
                    height: 8
                    radius: 4
                    color: "#FF3B30"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    objectName: "elapsedTime"
                    text: root.audioRecorder ? root.audioRecorder.formattedTime : ""
                    font.family: "DejaVu Sans Mono"
                    font.pixelSize: 13
                    color: "white"
                }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "stopButton"
                Accessible.name: "Stop"
                background: null
                contentItem: SymbolIcon {
                    name: "stop.circle.fill"
                    size: 24
                    color: "#FF3B30"
                }
                onClicked: root.onStop.run()
            }
        }
    }
}
