import QtQuick
import QtQuick.Layouts
import Vantaro

// Page 0: what happens to the user's data.
OnboardingPageLayout {
    symbol: "lock.shield.fill"
    symbolColor: style.green
    title: "Your Data Stays Private"
    explanation: "All recordings, transcripts, and summaries are processed and stored locally on your computer. Nothing is uploaded to the cloud."

    // Rows as wide as their content, centred as one block.
    Item {
        Layout.fillWidth: true
        Layout.topMargin: 10
        implicitHeight: features.implicitHeight

        ColumnLayout {
            id: features
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12

            PrivacyFeatureRow { icon: "cpu"; text: "AI models run locally" }
            PrivacyFeatureRow { icon: "icloud.slash"; text: "No cloud uploads" }
            PrivacyFeatureRow { icon: "person.crop.circle.badge.checkmark"; text: "Your data belongs to you" }
        }
    }
}
