import QtQuick
import QtQuick.Controls
import Vantaro
import QtQuick.Layouts

// The modal sheet that names one speaker; open while the view model has a speaker to rename.
Popup {
    id: sheet
    objectName: "renameSheet"

    required property MeetingDetailViewModel viewModel

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 300
    height: 200
    modal: true
    closePolicy: Popup.CloseOnEscape

    // Escape, or the window taking the sheet away, counts as Cancel.
    onClosed: viewModel.cancelRename()

    Connections {
        target: sheet.viewModel
        function onSpeakerToRenameChanged() {
            if (sheet.viewModel.isRenaming)
                sheet.open()
            else
                sheet.close()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 20

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Rename Speaker"
            font.bold: true
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Original: " + sheet.viewModel.speakerToRename
            font.pixelSize: 11
            color: palette.placeholderText
        }
        TextField {
            objectName: "newSpeakerNameField"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 200
            placeholderText: "New Name"
            Accessible.name: placeholderText
            text: sheet.viewModel.newSpeakerName
            onTextEdited: sheet.viewModel.newSpeakerName = text
            onAccepted: sheet.viewModel.saveSpeakerName()
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Button {
                objectName: "cancelRenameButton"
                text: "Cancel"
                onClicked: sheet.viewModel.cancelRename()
            }
            Button {
                objectName: "saveRenameButton"
                text: "Save"
                highlighted: true
                onClicked: sheet.viewModel.saveSpeakerName()
            }
        }
    }
}
