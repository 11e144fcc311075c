import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The floating banner offered when another application starts using the microphone.
Item {
    id: root
    required property MeetingDetectedViewModel viewModel
    width: 600
    height: 120

    Component.onCompleted: viewModel.startCountdown()
    Component.onDestruction: viewModel.stopCountdown()

    Rectangle {
        id: card
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(0.1, 0.1, 0.1, 1.0)
        border.color: Qt.rgba(1, 1, 1, 0.1)
        border.width: 1

        RowLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 16

            SymbolIcon {
                name: "video.badge.waveform"
                size: 32
                color: "#0A84FF"
            }
            ColumnLayout {
                spacing: 4
                Label {
                    objectName: "bannerTitle"
                    text: "Meeting Detected"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: "white"
                }
                Label {
                    objectName: "countdownCaption"
                    text: "Dismissing in " + Math.max(0, root.viewModel.remainingSeconds) + "s"
                    font.pixelSize: 11
                    color: Qt.rgba(1, 1, 1, 0.6)
                }
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                objectName: "startTranscribingButton"
                text: "Start Transcribing"
                font.pixelSize: 13
                font.weight: Font.Medium
                padding: 10
                palette.button: "#0A84FF"
                palette.buttonText: "white"
                onClicked: root.viewModel.acceptDetection()
            }
            ToolButton {
                objectName: "closeButton"
                Accessible.name: "Dismiss"
                contentItem: SymbolIcon {
                    name: "xmark"
                    size: 14
                    color: Qt.rgba(1, 1, 1, 0.6)
                }
                background: null
                onClicked: root.viewModel.dismissDetection()
            }
        }
    }
}
