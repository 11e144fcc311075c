import QtQuick
import QtQuick.Controls
import Vantaro

// A tinted capsule with a symbol and a short text.
Item {
    id: badge
    property string text
    property color color: "orange"
    property string icon

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 16
    Rectangle {
        anchors.fill: parent
        radius: 20
        color: Qt.rgba(badge.color.r, badge.color.g, badge.color.b, 0.15)
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        SymbolIcon {
            name: badge.icon
            size: 15
            color: badge.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: badge.text
            font.pixelSize: 13
            font.weight: Font.Medium
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
