import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The first tab: model-loading progress, the headline, the start/stop control and the feature cards.
Rectangle {
    id: home
    // The main window's tab selection; the home tab neither reads nor writes it.
    property int selectedTab
    // The main window's actions (functions without arguments).
    property var startRecording: function () {}
    property var stopRecording: function () {}

    color: palette.window

    HomeViewModel {
        id: model
    }

    // The content fills the tab and scrolls when it needs more height than the window gives it (the loading
    // block, a small window): nothing is cut off.
    ScrollView {
        id: scroll
        objectName: "homeScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: Math.max(availableHeight, content.implicitHeight + 2 * content.margins)

        ColumnLayout {
            id: content
            readonly property int margins: 40
            x: margins
            y: margins
            width: scroll.availableWidth - 2 * margins
            height: scroll.contentHeight - 2 * margins
            spacing: 40

            ColumnLayout {
                objectName: "loadingBlock"
                visible: model.showsLoadingBlock
                spacing: 12
                Layout.alignment: Qt.AlignHCenter
                StatusBadge {
                    text: "Loading Models..."
                    color: "orange"
                    icon: "hourglass"
                    Layout.alignment: Qt.AlignHCenter
                }
                ProgressBar {
                    objectName: "loadingProgressBar"
                    from: 0
                    to: 1.0
                    value: model.loadingProgress
                    Layout.preferredWidth: 300
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    objectName: "detailedStatus"
                    text: model.detailedStatus
                    font.pixelSize: 11
                    opacity: 0.6
                    horizontalAlignment: Text.AlignHCenter
                    Layout.alignment: Qt.AlignHCenter
                }
            }
            Item { Layout.fillHeight: true }

            ColumnLayout {
                spacing: 24
                Layout.alignment: Qt.AlignHCenter
                Label {
                    objectName: "headline"
                    text: "Remember more, stress less\u2014start taking smarter notes!"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    Layout.maximumWidth: 600
                    Layout.alignment: Qt.AlignHCenter
                }
                // One of the two at a time, centred; the box takes the size of the one shown.
                Item {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: model.isRecording ? recordingBlock.implicitWidth : startButton.implicitWidth
                    implicitHeight: model.isRecording ? recordingBlock.implicitHeight : startButton.implicitHeight
                    ProminentButton {
                        id: startButton
                        objectName: "startButton"
                        anchors.centerIn: parent
                        visible: !model.isRecording
                        leftPadding: 40
                        rightPadding: 40
                        topPadding: 16
                        bottomPadding: 16
                        font.pixelSize: 22
                        contentItem: Row {
                            spacing: 8
                            SymbolIcon { name: "waveform.circle.fill"; size: 22; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                            Label { text: "Start Transcribing"; font.pixelSize: 22; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                        }
                        onClicked: home.startRecording()
                    }
                    ColumnLayout {
                        id: recordingBlock
                        objectName: "recordingBlock"
                        anchors.centerIn: parent
                        visible: model.isRecording
                        spacing: 12
                        Layout.alignment: Qt.AlignHCenter
                        Row {
                            spacing: 8
                            Layout.alignment: Qt.AlignHCenter
                            Rectangle { width: 12; height: 12; radius: 6; color: "#FF3B30"; anchors.verticalCenter: parent.verticalCenter }
                            Label {
                                objectName: "recordingTime"
                                text: "Recording: " + model.formattedTime
                                font.pixelSize: 20
                                font.family: "DejaVu Sans Mono"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        Button {
                            objectName: "stopButton"
                            leftPadding: 40
                            rightPadding: 40
                            topPadding: 16
                            bottomPadding: 16
                            Layout.alignment: Qt.AlignHCenter
                            palette.button: "#FF3B30"
                            contentItem: Row {
                                spacing: 8
                                SymbolIcon { name: "stop.circle.fill"; size: 22; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                                Label { text: "Stop Recording"; font.pixelSize: 22; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                            }
                            onClicked: home.stopRecording()
                        }
                    }
                }
            }
            Item { Layout.fillHeight: true }

            GridLayout {
                objectName: "featureGrid"
                columns: 2
                rowSpacing: 20
                columnSpacing: 8
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.fillWidth: true
                FeatureCard {
                    icon: "video.badge.waveform"; title: "Auto Teams Detection"
                    description: "Automatically detects Microsoft Teams meetings"
                    Layout.fillWidth: true; Layout.minimumWidth: 10
                }
                FeatureCard {
                    icon: "lock.shield.fill"; title: "Complete Privacy"
                    description: "All processing happens locally on your computer"
                    Layout.fillWidth: true; Layout.minimumWidth: 10
                }
                FeatureCard {
                    icon: "doc.text.magnifyingglass"; title: "AI Meeting Summaries"
                    description: "Generate summaries with local AI models"
                    Layout.fillWidth: true; Layout.minimumWidth: 10
                }
                FeatureCard {
                    icon: "person.2.badge.gearshape"; title: "Speaker Identification"
                    description: "Recognize and name meeting participants"
                    Layout.fillWidth: true; Layout.minimumWidth: 10
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
