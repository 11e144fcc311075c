import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A secondary explanatory line under a setting.
Label {
    font.pixelSize: 10
    opacity: 0.6
    wrapMode: Text.Wrap
    Layout.fillWidth: true
}
