import QtQuick
import QtQuick.Layouts
import Vantaro

// Page 2: speaker recognition and AI summaries.
OnboardingPageLayout {
    id: page

    property bool enableDiarization
    property bool enableSummary
    // The user flipped a switch; the owner of the settings stores the value.
    signal enableDiarizationEdited(bool value)
    signal enableSummaryEdited(bool value)

    symbol: "person.2.wave.2"
    symbolColor: style.purple
    title: "Speaker & Summary"
    explanation: "Vantaro can identify different speakers in your meeting and generate AI-powered summaries."

    Item {
        Layout.fillWidth: true
        implicitHeight: toggles.implicitHeight

        ColumnLayout {
            id: toggles
            anchors.fill: parent
            anchors.leftMargin: 60
            anchors.rightMargin: 60
            spacing: 16

            OnboardingToggle {
                objectName: "diarizationToggle"
                Layout.fillWidth: true
                title: "Speaker Recognition"
                help: "Identifies who said what (Person 1, Person 2...)"
                checked: page.enableDiarization
                onToggled: checked => page.enableDiarizationEdited(checked)
            }
            OnboardingToggle {
                objectName: "summaryToggle"
                Layout.fillWidth: true
                title: "AI Summary"
                help: "Requires additional ~2GB model download"
                helpColor: page.style.orange
                checked: page.enableSummary
                onToggled: checked => page.enableSummaryEdited(checked)
            }
        }
    }
}
