import QtQuick
import QtQuick.Layouts
import Vantaro

// Page 1: whether a microphone that another application starts using offers a recording.
OnboardingPageLayout {
    id: page

    property bool autoDetect
    // The user flipped the switch; the owner of the setting stores the value.
    signal autoDetectEdited(bool value)

    symbol: "mic.badge.plus"
    symbolColor: style.blue
    title: "Automatic Detection"
    explanation: "Vantaro can detect when a video conferencing app (Teams, Zoom, Meet) activates your microphone and prompt you to start recording."

    Item {
        Layout.fillWidth: true
        implicitHeight: toggle.implicitHeight

        OnboardingToggle {
            id: toggle
            objectName: "autoDetectToggle"
            anchors.fill: parent
            anchors.leftMargin: 60
            anchors.rightMargin: 60
            title: "Detect Microphone Activation"
            help: "Recommended for automatic meeting detection"
            checked: page.autoDetect
            onToggled: checked => page.autoDetectEdited(checked)
        }
    }
}
