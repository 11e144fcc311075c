import QtQuick
import QtQuick.Controls
import Vantaro
import QtQuick.Layouts

// The modal sheet that names one speaker; open while the view model has a speaker to rename. It opens with
// the name selected in its field, so typing replaces it; Return saves, Escape cancels.
Sheet {
    id: sheet
    objectName: "renameSheet"

    required property MeetingDetailViewModel viewModel

    width: 300
    height: 200
    closePolicy: Popup.CloseOnEscape

    // Escape, or the window taking the sheet away, counts as Cancel.
    onClosed: viewModel.cancelRename()

    function selectName() {
        nameField.forceActiveFocus()
        nameField.selectAll()
    }

    Connections {
        target: sheet.viewModel
        function onSpeakerToRenameChanged() {
            if (sheet.viewModel.isRenaming) {
                sheet.open()
                // After the view model has filled in the name.
                Qt.callLater(sheet.selectName)
            } else {
                sheet.close()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 20
        // Save is the default action: Return saves wherever the keyboard is in the sheet.
        Keys.onReturnPressed: sheet.viewModel.saveSpeakerName()
        Keys.onEnterPressed: sheet.viewModel.saveSpeakerName()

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
            id: nameField
            objectName: "newSpeakerNameField"
            focus: true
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
            ProminentButton {
                objectName: "saveRenameButton"
                text: "Save"
                onClicked: sheet.viewModel.saveSpeakerName()
            }
        }
    }
}
