import QtQuick
import QtQuick.Controls

// A plain text button in caption size, never drawn as a button.
AbstractButton {
    id: link
    property color textColor: "#007aff"

    hoverEnabled: true
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    contentItem: Label {
        id: label
        text: link.text
        color: link.textColor
        font.pixelSize: 10
        font.underline: link.hovered
    }
}
