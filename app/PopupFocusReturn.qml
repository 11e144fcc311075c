import QtQuick
import QtQuick.Templates as T

// Gives the keyboard back, when `popup` closes, to the item that had it when the popup opened: a sheet or
// dialog that took the focus must not leave the window with none.
QtObject {
    required property T.Popup popup

    property Item returnFocusTo: null

    readonly property Connections watcher: Connections {
        target: popup
        function onAboutToShow() {
            const overlay = popup.parent
            const window = overlay ? overlay.Window.window : null
            returnFocusTo = window ? window.activeFocusItem : null
        }
        function onClosed() {
            if (returnFocusTo)
                returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
            returnFocusTo = null
        }
    }
}
