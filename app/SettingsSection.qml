import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One titled group of the settings form, with an optional footer note.
ColumnLayout {
    id: section
    property string title
    property string footer
    default property alias content: body.data

    spacing: 6
    Layout.fillWidth: true
    Layout.leftMargin: 20
    Layout.rightMargin: 20

    Label {
        text: section.title
        font.bold: true
        opacity: 0.7
    }
    Frame {
        Layout.fillWidth: true
        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 8
        }
    }
    Label {
        visible: section.footer.length > 0
        text: section.footer
        font.pixelSize: 10
        opacity: 0.6
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
