import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// One promise of the privacy page: a green symbol in a 24-wide frame, then the text.
RowLayout {
    id: row

    property string icon
    property string text

    spacing: 12

    SymbolIcon {
        Layout.preferredWidth: 24
        name: row.icon
        size: 18
        color: "#34C759"
    }
    Label {
        text: row.text
        font.pixelSize: 13
    }
}
