import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// Page 3: the meeting language ("auto" detects it).
OnboardingPageLayout {
    id: page

    property string selectedLanguage
    // The user chose a language; the owner of the setting stores its code.
    signal selectedLanguageEdited(string code)
    property var languages: [
        { code: "auto", name: "Auto-Detect" },
        { code: "en", name: "English" },
        { code: "de", name: "German" },
        { code: "fr", name: "French" },
        { code: "es", name: "Spanish" }
    ]

    symbol: "globe"
    symbolColor: style.orange
    title: "Select Language"
    explanation: "Choose your meeting language. Selecting a specific language improves transcription accuracy."

    ColumnLayout {
        objectName: "languagePicker"
        Layout.fillWidth: true
        Layout.leftMargin: 60
        Layout.rightMargin: 60
        spacing: 4

        ButtonGroup { id: languageGroup }

        Label {
            text: "Language"
            font.pixelSize: 13
        }
        Repeater {
            model: page.languages
            RadioButton {
                required property var modelData
                objectName: "language_" + modelData.code
                text: modelData.name
                ButtonGroup.group: languageGroup
                checked: page.selectedLanguage === modelData.code
                topPadding: 2
                bottomPadding: 2
                onClicked: page.selectedLanguageEdited(modelData.code)
            }
        }
    }

    // Only while a specific language is chosen.
    Item {
        Layout.fillWidth: true
        Layout.topMargin: 24
        implicitHeight: hint.implicitHeight
        visible: page.selectedLanguage !== "auto"

        RowLayout {
            id: hint
            objectName: "languageHint"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8

            SymbolIcon {
                name: "checkmark.circle.fill"
                size: 14
                color: page.style.green
            }
            Label {
                text: "Better quality with specific language"
                font.pixelSize: 11
                color: page.style.secondary
            }
        }
    }
}
