import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A fixed label on the left and its value on the right, in the secondary colour.
RowLayout {
    property string label
    property string value
    Layout.fillWidth: true
    Label {
        text: parent.label
    }
    Item {
        Layout.fillWidth: true
    }
    Label {
        text: parent.value
        opacity: 0.6
    }
}
