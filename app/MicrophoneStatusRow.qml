import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Whether the watched microphone is in use: a green dot and "Microphone Active", else "Monitoring...".
RowLayout {
    property bool active
    spacing: 8
    Rectangle {
        objectName: "microphoneStatusDot"
        width: 8
        height: 8
        radius: 4
        color: parent.active ? "#34c759" : Qt.rgba(0.5, 0.5, 0.5, 1)
    }
    Label {
        objectName: "microphoneStatusText"
        text: parent.active ? "Microphone Active" : "Monitoring..."
        font.pixelSize: 10
        opacity: 0.6
    }
}
