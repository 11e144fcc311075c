import QtQuick
import QtQuick.Controls
import Vantaro
import QtQuick.Layouts

// The meetings tab: the meetings grouped by date on the left, the selected meeting on the right. The main
// window passes its live query of meetings (newest first) and its store context, and shares the selection
// through selectedMeeting (write it to select a meeting, observe it for the user's choice).
SplitView {
    id: root
    objectName: "meetingsView"

    property alias meetings: viewModel.meetings
    property alias modelContext: viewModel.modelContext
    property alias selectedMeeting: viewModel.selectedMeeting

    orientation: Qt.Horizontal

    // Groups follow the clock: regroup whenever the tab comes on screen again.
    onVisibleChanged: if (visible) viewModel.refresh()

    MeetingsViewModel {
        id: viewModel
        objectName: "meetingsViewModel"
    }

    ListView {
        id: sidebar
        objectName: "sidebar"
        SplitView.minimumWidth: 200
        SplitView.preferredWidth: 250
        SplitView.maximumWidth: 350
        clip: true
        model: viewModel.sections
        ScrollBar.vertical: ScrollBar {}

        // The keyboard moves the selection through the rows (across the date groups); Escape clears it.
        focus: true
        activeFocusOnTab: true
        Keys.onUpPressed: viewModel.moveSelection(-1)
        Keys.onDownPressed: viewModel.moveSelection(1)
        Keys.onEscapePressed: viewModel.selectedMeeting = null

        delegate: Column {
            id: meetingSection
            required property var modelData
            width: ListView.view.width

            Label {
                text: meetingSection.modelData.title
                font.bold: true
                font.pixelSize: 11
                color: palette.placeholderText
                leftPadding: 10
                topPadding: 10
                bottomPadding: 4
            }

            Repeater {
                model: meetingSection.modelData.meetings
                delegate: MeetingRow {
                    required property var modelData
                    objectName: "meetingRow:" + modelData.title
                    width: meetingSection.width
                    meeting: modelData
                    dateText: viewModel.dateText(modelData.date)
                    highlighted: modelData === viewModel.selectedMeeting
                    onClicked: {
                        sidebar.forceActiveFocus()
                        viewModel.selectedMeeting = modelData
                    }
                    // Ctrl and a click on the selected row clears the selection.
                    onToggleRequested: {
                        sidebar.forceActiveFocus()
                        viewModel.selectedMeeting = highlighted ? null : modelData
                    }
                    onDeleteRequested: viewModel.deleteMeeting(modelData)
                }
            }
        }
    }

    Item {
        objectName: "detailPane"
        SplitView.fillWidth: true

        Loader {
            objectName: "detailLoader"
            anchors.fill: parent
            // The detail view's state lives while some meeting is shown and goes with the empty state.
            active: viewModel.detailMeeting !== null
            sourceComponent: MeetingDetailView {
                meeting: viewModel.detailMeeting
            }
        }

        MeetingPlaceholder {
            objectName: "selectMeetingPlaceholder"
            anchors.fill: parent
            visible: viewModel.detailMeeting === null
            symbol: "list.bullet.rectangle.portrait"
            title: "Select a Meeting"
            description: "Select a meeting from the sidebar or start a new recording."
        }
    }
}
