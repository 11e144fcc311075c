import QtQuick
import QtQuick.Controls

// The filled, prominent button of a view's main action: the accent colour with white text (the plain style
// would draw it dark grey), dimmed while disabled.
Button {
    highlighted: true
    palette.dark: "#007AFF"
    palette.mid: "#0051A8"
    palette.brightText: "white"
    opacity: enabled ? 1 : 0.5
}
