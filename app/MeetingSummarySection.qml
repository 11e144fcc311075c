import QtQuick
import QtQuick.Controls
import Vantaro
import QtQuick.Controls.Basic.impl
import QtQuick.Layouts

// The meeting's summary: copy, generate (a progress indicator while it runs) and edit.
ColumnLayout {
    id: section
    objectName: "summarySection"

    required property MeetingDetailViewModel viewModel
    readonly property QtObject shown: viewModel.meeting
    readonly property bool hasSummary: shown !== null && shown.summary.length > 0

    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: "Summary"
            font.bold: true
        }
        Item { Layout.fillWidth: true }
        SymbolButton {
            objectName: "copySummaryButton"
            visible: section.hasSummary
            flat: true
            symbol: "doc.on.doc"
            text: "Copy"
            onClicked: section.viewModel.copySummary()
        }
        BusyIndicator {
            id: progress
            objectName: "summaryProgress"
            visible: section.viewModel.isSummarizing
            running: visible
            // The small control size; without padding, so the spinner has the whole square to draw in.
            implicitWidth: 20
            implicitHeight: 20
            padding: 0
            // Shown at once rather than faded in: a short generation would end before it appeared.
            contentItem: BusyIndicatorImpl {
                pen: progress.palette.dark
                fill: progress.palette.dark
                running: progress.running
            }
        }
        Button {
            objectName: "generateSummaryButton"
            visible: !section.viewModel.isSummarizing
            text: "Generate Summary"
            onClicked: section.viewModel.generateSummary()
        }
    }

    // Grows with its text, never below 150.
    MeetingTextEditor {
        objectName: "summaryEditor"
        Accessible.name: "Summary"
        Layout.fillWidth: true
        Layout.minimumHeight: 150
        visible: section.hasSummary
        padding: 8
        record: section.shown
        field: "summary"
        background: Rectangle {
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
        }
    }
}
