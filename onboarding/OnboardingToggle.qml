import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A switch with a two-line label: a headline title over a caption help text.
RowLayout {
    id: toggle

    property alias checked: control.checked
    property string title
    property string help
    property color helpColor: "#8E8E93"
    property alias control: control
    signal toggled(bool checked)

    spacing: 12

    ColumnLayout {
        spacing: 2
        Label {
            text: toggle.title
            font.pixelSize: 14
            font.bold: true
        }
        Label {
            objectName: toggle.objectName + "Help"
            text: toggle.help
            font.pixelSize: 11
            color: toggle.helpColor
        }
    }
    Item { Layout.fillWidth: true }
    Switch {
        id: control
        objectName: toggle.objectName + "Switch"
        onToggled: toggle.toggled(checked)
    }
}
