import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    width: 1000
    height: 700
    visible: true
    title: "Vantaro"

    Label {
        anchors.centerIn: parent
        text: "Vantaro"
    }
}
