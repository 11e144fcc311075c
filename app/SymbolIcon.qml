import QtQuick
import Vantaro

// A system symbol by name ("house.fill"), drawn from the bundled icon font.
Text {
    property string name
    property real size: 16

    text: Symbols.glyph(name)
    font.family: Symbols.fontFamily
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
