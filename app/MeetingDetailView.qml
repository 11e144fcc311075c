import QtQuick
import QtQuick.Controls
import Vantaro
import QtQuick.Layouts

// One meeting: its editable title, date and audio state, the speakers with their names, and (once there is
// a transcript) the summary, the transcript with the speakers' names and the user's notes. Edits go into the
// record at once; the window's store context saves them.
Item {
    id: root
    objectName: "meetingDetailView"

    property alias meeting: detail.meeting
    readonly property QtObject shown: detail.meeting
    readonly property bool hasTranscript: shown !== null && shown.transcript.length > 0

    MeetingDetailViewModel {
        id: detail
        objectName: "meetingDetailViewModel"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        Pane {
            Layout.fillWidth: true
            padding: 16
            background: Rectangle { color: palette.base }

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right

                TextField {
                    objectName: "titleField"
                    Layout.fillWidth: true
                    placeholderText: "Title"
                    Accessible.name: placeholderText
                    font.pixelSize: 22
                    font.bold: true
                    text: root.shown ? root.shown.title : ""
                    onTextEdited: if (root.shown) root.shown.title = text
                }

                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "dateLabel"
                        text: detail.dateText
                        color: palette.placeholderText
                    }
                    Item { Layout.fillWidth: true }
                    Row {
                        objectName: "audioDeletedBadge"
                        visible: root.shown !== null && !detail.hasAudio
                        spacing: 4
                        SymbolIcon {
                            name: "checkmark.shield.fill"
                            color: "green"
                            size: 11
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: "Audio deleted for privacy"
                            color: palette.placeholderText
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }

        MenuSeparator { Layout.fillWidth: true; padding: 0 }

        // Participants
        ColumnLayout {
            objectName: "participantsSection"
            Layout.fillWidth: true
            visible: detail.speakerLabels.length > 0
            spacing: 4

            Flickable {
                Layout.fillWidth: true
                implicitHeight: chips.implicitHeight
                contentWidth: chips.implicitWidth
                flickableDirection: Flickable.HorizontalFlick
                clip: true

                Row {
                    id: chips
                    spacing: 8
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 8
                    bottomPadding: 8

                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Participants:"
                        font.pixelSize: 11
                        color: palette.placeholderText
                    }
                    Repeater {
                        model: detail.speakerLabels
                        delegate: SpeakerChip {
                            required property string modelData
                            objectName: "speakerChip:" + modelData
                            text: detail.speakerNames[modelData] ?? modelData
                            onClicked: detail.beginRename(modelData)
                        }
                    }
                }
            }

            Label {
                Layout.leftMargin: 16
                Layout.bottomMargin: 4
                text: "Click on a name to rename"
                font.pixelSize: 10
                color: palette.placeholderText
            }

            MenuSeparator { Layout.fillWidth: true; padding: 0 }
        }

        MenuSeparator { Layout.fillWidth: true; padding: 0 }

        ScrollView {
            objectName: "transcriptArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.hasTranscript
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: parent.width
                spacing: 20

                MeetingSummarySection {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 16
                    viewModel: detail
                }

                MenuSeparator { Layout.fillWidth: true; padding: 0 }

                RowLayout {
                    objectName: "transcriptHeader"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Label {
                        text: "Transcript"
                        font.bold: true
                    }
                    Item { Layout.fillWidth: true }
                    SymbolButton {
                        objectName: "copyTranscriptButton"
                        flat: true
                        symbol: "doc.on.doc"
                        text: "Copy"
                        onClicked: detail.copyTranscript()
                    }
                }

                TextEdit {
                    objectName: "transcriptText"
                    // Named, a read-only text item would lose its text role and be read as an empty filler.
                    Accessible.role: Accessible.EditableText
                    Accessible.readOnly: true
                    Accessible.name: "Transcript"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    color: palette.text
                    text: detail.displayedTranscript
                }

                MenuSeparator { Layout.fillWidth: true; padding: 0 }

                ColumnLayout {
                    objectName: "notesSection"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16

                    Label {
                        text: "Additional Notes"
                        font.bold: true
                    }
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        contentWidth: availableWidth
                        padding: 4
                        background: Rectangle {
                            radius: 8
                            color: "transparent"
                            border.width: 1
                            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                        }
                        MeetingTextEditor {
                            objectName: "notesEditor"
                            Accessible.name: "Additional Notes"
                            record: root.shown
                            field: "userNotes"
                        }
                    }
                }
            }
        }

        MeetingPlaceholder {
            objectName: "noTranscriptPlaceholder"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.shown !== null && !root.hasTranscript
            symbol: "doc.text"
            title: "No Transcript"
            description: "Recording has not been transcribed yet."
        }
    }

    RenameSpeakerSheet {
        viewModel: detail
    }
}
