import QtQuick
import QtQuick.Controls
import Vantaro

// One meeting in the sidebar: its title and date. A right click opens the menu with "Delete".
ItemDelegate {
    id: row

    required property QtObject meeting
    property string dateText

    signal deleteRequested()
    // A click with Ctrl held: selects the row, or clears the selection when it is the selected one.
    signal toggleRequested()

    Accessible.name: meeting ? meeting.title : ""

    topPadding: 4 + 4
    bottomPadding: 4 + 4

    contentItem: Column {
        spacing: 4
        Label {
            width: parent.width
            text: row.meeting ? row.meeting.title : ""
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "rowDate"
            width: parent.width
            text: row.dateText
            font.pixelSize: 11
            color: palette.placeholderText
            elide: Text.ElideRight
        }
    }

    // A left click selects; with Ctrl held it toggles instead.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: mouse => (mouse.modifiers & Qt.ControlModifier) ? row.toggleRequested() : row.clicked()
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: contextMenu.popup()
    }

    Menu {
        id: contextMenu
        objectName: "meetingContextMenu"
        MenuItem {
            objectName: "deleteMenuButton"
            text: "Delete"
            onTriggered: row.deleteRequested()
            // Destructive: drawn in red with the trash symbol.
            contentItem: Row {
                spacing: 6
                leftPadding: 4
                SymbolIcon {
                    name: "trash"
                    color: "red"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: "Delete"
                    color: "red"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
