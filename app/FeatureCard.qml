import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// One of the home tab's four feature descriptions.
Rectangle {
    id: card
    property string icon
    property string title
    property string description

    radius: 12
    color: palette.base
    implicitHeight: Math.min(140, column.implicitHeight + 40)

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 12
        SymbolIcon {
            name: card.icon
            size: 32
            color: "#0A84FF"
            Layout.alignment: Qt.AlignLeft
        }
        Label {
            text: card.title
            font.pixelSize: 15
            font.weight: Font.DemiBold
            Layout.fillWidth: true
        }
        Label {
            text: card.description
            font.pixelSize: 11
            opacity: 0.6
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
}
