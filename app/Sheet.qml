import QtQuick
import QtQuick.Controls

// A modal sheet centred over the window. While it is open it holds the keyboard: it takes the focus when it
// opens (the item inside marked `focus: true`, usually its first field, gets the keys), Tab goes round its own
// controls only, and nothing behind it reacts to a key. When it closes, the keyboard goes back to the item
// that had it before.
Popup {
    id: sheet

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true

    readonly property PopupFocusReturn focusReturn: PopupFocusReturn {
        popup: sheet
    }
}
