import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// Page 4: which AI models to fetch now, the run that fetches them, and the completion view. The onboarding
// gives the two switches as plain values when it builds the page, and reacts to complete() ("Download
// Later", "Get Started") and back().
Item {
    id: page

    property bool enableDiarization
    property bool enableSummary
    property alias viewModel: model
    signal complete()
    signal back()

    readonly property OnboardingStyle style: OnboardingStyle {}

    OnboardingDownloadViewModel {
        id: model
        objectName: "downloadViewModel"
    }

    // The switches as they are when the page is built (plain values, not followed later); each time the page
    // is shown, the checkboxes start from them.
    Component.onCompleted: {
        model.enableDiarization = page.enableDiarization
        model.enableSummary = page.enableSummary
        model.syncModelSelection()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 24

        Item { Layout.fillHeight: true }

        Loader {
            id: content
            objectName: "downloadContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: model.downloadComplete ? completionView
                                                    : model.isDownloading ? progressView : selectionView
        }

        Item { Layout.preferredHeight: 30 }
    }

    Component {
        id: selectionView

        ColumnLayout {
            objectName: "selectionView"
            spacing: 24

            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "arrow.down.circle"
                size: page.style.symbolSize
                color: page.style.blue
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                spacing: 12
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Download Models"
                    font.pixelSize: page.style.titleSize
                    font.bold: true
                }
                Label {
                    Layout.fillWidth: true
                    text: "Select which AI models to download now. Unselected models will be downloaded on first use."
                    font.pixelSize: page.style.bodySize
                    color: page.style.secondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 50
                Layout.rightMargin: 50
                spacing: 12
                ModelRow {
                    objectName: "whisperRow"
                    Layout.fillWidth: true
                    name: "Whisper (Transcription)"
                    size: "~3 GB"
                    required: true
                }
                ModelRow {
                    objectName: "diarizerRow"
                    Layout.fillWidth: true
                    name: "Diarizer (Speakers)"
                    size: "No download needed"
                    required: false
                    selected: model.downloadDiarizerModel
                    onToggled: checked => model.downloadDiarizerModel = checked
                }
                ModelRow {
                    objectName: "summaryRow"
                    Layout.fillWidth: true
                    name: "Llama (Summary)"
                    size: "~2 GB"
                    required: false
                    selected: model.downloadSummaryModel
                    onToggled: checked => model.downloadSummaryModel = checked
                }
            }
            Label {
                objectName: "errorLabel"
                Layout.alignment: Qt.AlignHCenter
                visible: model.errorMessage !== ""
                text: model.errorMessage
                font.pixelSize: page.style.captionSize
                color: page.style.red
            }
            Item { Layout.fillHeight: true }
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 20
                    Button {
                        objectName: "downloadBackButton"
                        text: "Back"
                        onClicked: page.back()
                    }
                    ProminentButton {
                        objectName: "startDownloadButton"
                        text: "Start Download"
                        onClicked: model.startDownload()
                    }
                }
                Button {
                    objectName: "downloadLaterButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Download Later"
                    flat: true
                    palette.buttonText: page.style.secondary
                    onClicked: page.complete()
                }
            }
        }
    }

    Component {
        id: progressView

        ColumnLayout {
            objectName: "progressView"
            spacing: 16

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Downloading Models"
                font.pixelSize: page.style.title2Size
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "stepLabel"
                Layout.alignment: Qt.AlignHCenter
                text: "Step " + model.currentStep + " of " + model.totalSteps
                font.pixelSize: page.style.captionSize
                color: page.style.secondary
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                ProgressBar {
                    objectName: "downloadProgressBar"
                    Layout.preferredWidth: 350
                    from: 0
                    to: 1.0
                    value: model.downloadProgress
                }
                Label {
                    objectName: "currentDownloadLabel"
                    Layout.alignment: Qt.AlignHCenter
                    text: model.currentDownload
                    font.pixelSize: page.style.calloutSize
                }
                Label {
                    objectName: "percentageLabel"
                    Layout.alignment: Qt.AlignHCenter
                    text: model.downloadPercentage + "%"
                    font.pixelSize: page.style.captionSize
                    color: page.style.secondary
                }
                // The bytes of a model transfer, only while one is running.
                Label {
                    objectName: "transferLabel"
                    Layout.alignment: Qt.AlignHCenter
                    visible: model.transferText !== ""
                    text: model.transferText
                    font.pixelSize: page.style.captionSize
                    color: page.style.secondary
                }
            }
            Label {
                Layout.fillWidth: true
                text: "This may take several minutes depending on your connection..."
                font.pixelSize: page.style.captionSize
                color: page.style.secondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: completionView

        ColumnLayout {
            objectName: "completionView"
            spacing: 24

            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "checkmark.circle.fill"
                size: page.style.symbolSize
                color: page.style.green
            }
            Label {
                objectName: "allSetLabel"
                Layout.alignment: Qt.AlignHCenter
                text: "All Set!"
                font.pixelSize: page.style.titleSize
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                text: "Models downloaded successfully. You're ready to go!"
                font.pixelSize: page.style.bodySize
                color: page.style.secondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Item { Layout.fillHeight: true }
            ProminentButton {
                objectName: "getStartedButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Get Started"
                onClicked: page.complete()
            }
        }
    }
}
