import QtQuick
import QtQuick.Controls
import Vantaro

// A button whose label is a system symbol followed by its text.
Button {
    id: button
    property string symbol
    property color textColor: palette.buttonText

    contentItem: Row {
        spacing: 6
        SymbolIcon {
            name: button.symbol
            size: 15
            color: button.textColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: button.text
            color: button.textColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
