import QtQuick

// One of the recording panel's three static bars.
Rectangle {
    property real barHeight: 12
    property color barColor: "#0A84FF"
    width: 4
    height: barHeight
    radius: 2
    color: barColor
}
