import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The main window's content while a user is signed in: the three tabs, the toolbar's record control, and the
// wiring of recorder, microphone monitor and floating panels (in the view model).
Page {
    id: root
    objectName: "contentView"

    // The window's store context, from the root view's environment.
    property QtObject modelContext
    readonly property ContentViewModel viewModel: model
    readonly property QtObject recorder: model.audioRecorder

    // Blue accent for the tab bar, the toolbar and every control inside.
    palette.highlight: "#007AFF"

    ContentViewModel {
        id: model
        objectName: "contentViewModel"
        modelContext: root.modelContext
    }

    // The window has come on screen: install the activation callback, start the monitor when detection is on.
    Component.onCompleted: model.setupMicrophoneMonitoring()

    header: ToolBar {
        objectName: "toolbar"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8

            TabBar {
                id: tabBar
                objectName: "tabBar"
                background: null
                currentIndex: model.selectedTab
                onCurrentIndexChanged: model.selectedTab = currentIndex

                Repeater {
                    model: [
                        { label: "Home", symbol: "house.fill", name: "homeTabButton" },
                        { label: "Meetings", symbol: "waveform", name: "meetingsTabButton" },
                        { label: "Settings", symbol: "gear", name: "settingsTabButton" }
                    ]
                    delegate: TabButton {
                        id: tabButton
                        required property var modelData
                        objectName: modelData.name
                        width: implicitWidth
                        contentItem: Row {
                            spacing: 6
                            SymbolIcon {
                                name: modelData.symbol
                                color: tabButton.checked ? root.palette.highlight : root.palette.buttonText
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: modelData.label
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        text: modelData.label
                        // The selected tab is underlined in the accent colour; the others sit on the bar.
                        background: Rectangle {
                            implicitHeight: 40
                            color: tabButton.checked ? root.palette.window : "transparent"
                            Rectangle {
                                width: parent.width
                                height: 2
                                anchors.bottom: parent.bottom
                                color: tabButton.checked ? root.palette.highlight : "transparent"
                            }
                        }
                    }
                }
            }

            Item {
                Layout.fillWidth: true
            }

            // The primary action: the running recording with its Stop, or "Start Recording".
            Item {
                objectName: "recordingToolbarItem"
                implicitWidth: root.recorder.isRecording ? statusItem.implicitWidth : startButton.implicitWidth
                implicitHeight: Math.max(statusItem.implicitHeight, startButton.implicitHeight)

                RowLayout {
                    id: statusItem
                    objectName: "recordingStatusItem"
                    visible: root.recorder.isRecording
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    Rectangle {
                        width: 8
                        height: 8
                        radius: 4
                        color: "red"
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Label {
                        objectName: "recordingTime"
                        text: root.recorder.formattedTime
                        font.family: "DejaVu Sans Mono"
                        Layout.alignment: Qt.AlignVCenter
                    }
                    ToolButton {
                        objectName: "stopRecordingButton"
                        text: "Stop"
                        palette.buttonText: "red"
                        onClicked: model.stopRecording()
                        contentItem: Row {
                            spacing: 4
                            SymbolIcon {
                                name: "stop.circle.fill"
                                color: "red"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: "Stop"
                                color: "red"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                }

                ToolButton {
                    id: startButton
                    objectName: "startRecordingButton"
                    visible: !root.recorder.isRecording
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Start Recording"
                    onClicked: model.startRecording()
                    contentItem: Row {
                        spacing: 4
                        SymbolIcon {
                            name: "record.circle"
                            color: root.palette.highlight
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: "Start Recording"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }

    StackLayout {
        id: tabs
        objectName: "tabs"
        anchors.fill: parent
        currentIndex: model.selectedTab

        HomeView {
            objectName: "homeView"
            selectedTab: model.selectedTab
            startRecording: function () { model.startRecording() }
            stopRecording: function () { model.stopRecording() }
        }

        MeetingsView {
            id: meetingsView
            meetings: model.meetings
            modelContext: root.modelContext
            // The selection is shared both ways: the list writes it when the user picks a row, the window when
            // a recording's meeting is created.
            Component.onCompleted: selectedMeeting = model.selectedMeeting
            onSelectedMeetingChanged: model.selectedMeeting = selectedMeeting
        }

        SettingsView {
            objectName: "settingsView"
        }
    }

    Connections {
        target: model
        function onSelectedMeetingChanged() {
            meetingsView.selectedMeeting = model.selectedMeeting
        }
    }
}
