import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The one window of a start that cannot open the meeting store: what went wrong (the console's line) and
// where the store file is. The application ends when it closes: by "Quit", Return, Escape or the window's
// own close button.
ApplicationWindow {
    id: window
    objectName: "storeErrorWindow"

    required property string message
    required property string storeFile

    width: 520
    height: Math.max(180, content.implicitHeight + 40)
    visible: true
    title: "Vantaro"

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: "Vantaro cannot start"
            font.bold: true
            font.pixelSize: 16
        }
        Label {
            objectName: "storeErrorMessage"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            // The message quotes a path, which may hold anything: never markup.
            textFormat: Text.PlainText
            text: window.message
        }
        Label {
            objectName: "storeFileLocation"
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
            text: "Store file: " + window.storeFile
        }
        Item {
            Layout.fillHeight: true
        }
        Button {
            objectName: "quitButton"
            Layout.alignment: Qt.AlignRight
            text: "Quit"
            focus: true
            onClicked: window.close()
        }
    }

    Shortcut {
        sequences: [StandardKey.Cancel, "Return", "Enter"]
        onActivated: window.close()
    }
}
