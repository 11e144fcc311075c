import QtQuick
import QtQuick.Controls
import Vantaro

// An empty pane's message: a symbol, a title and a line of explanation, centred.
Item {
    id: placeholder

    property string symbol
    property string title
    property string description

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 360)
        spacing: 8

        SymbolIcon {
            width: parent.width
            name: placeholder.symbol
            size: 40
            color: palette.placeholderText
            visible: placeholder.symbol.length > 0
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: placeholder.title
            font.bold: true
            font.pixelSize: 20
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: placeholder.description
            color: palette.placeholderText
        }
    }
}
