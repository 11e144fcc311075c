import QtQuick
import QtQuick.Controls
import Vantaro

// The application's one window; its content is the root view.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    required property VantaroApp app

    width: 1000
    height: 700
    visible: true
    title: "Vantaro"

    RootView {
        anchors.fill: parent
        app: window.app
    }
}
