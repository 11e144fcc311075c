import QtQuick
import QtQuick.Controls

// A speaker's display name in the participants strip; clicking it opens the rename sheet.
AbstractButton {
    id: chip

    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4

    contentItem: Label {
        text: chip.text
        font.pixelSize: 11
    }
    background: Rectangle {
        radius: 8
        color: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, chip.down ? 0.2 : 0.1)
    }
}
