import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The first-run assistant: five pages with a row of page dots and the Back/Continue row. Every choice is
// stored the moment it is made. Host it as the content of a modal sheet and close the sheet on
// dismissRequested(), which follows the storing of "hasCompletedOnboarding" = true; create a new view for
// every showing, so that it starts at the first page.
Rectangle {
    id: onboarding
    objectName: "onboardingView"

    property alias viewModel: model
    signal dismissRequested()

    readonly property OnboardingStyle style: OnboardingStyle {}

    implicitWidth: 550
    implicitHeight: 550
    color: palette.window

    OnboardingViewModel {
        id: model
        objectName: "onboardingViewModel"
        onDismissRequested: onboarding.dismissRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "pageIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            Layout.bottomMargin: 10
            spacing: 8

            Repeater {
                model: onboarding.viewModel.totalPages
                Rectangle {
                    required property int index
                    objectName: "pageDot" + index
                    readonly property bool reached: index <= onboarding.viewModel.currentPage
                    width: 8
                    height: 8
                    radius: 4
                    color: reached ? onboarding.style.accent : onboarding.style.secondary
                    opacity: reached ? 1.0 : 0.3
                }
            }
        }

        Loader {
            id: pageContent
            objectName: "pageContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: [privacyPage, meetingPage, speakerPage, languagePage, downloadPage][model.currentPage]
            // The framework's default page change: a short fade in of the new page.
            onLoaded: fadeIn.restart()
            NumberAnimation { id: fadeIn; target: pageContent.item; property: "opacity"; from: 0; to: 1; duration: 200 }
        }

        RowLayout {
            objectName: "navigationButtons"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 30
            visible: model.currentPage <= 3
            spacing: 20

            Button {
                objectName: "backButton"
                visible: model.currentPage >= 1
                text: "Back"
                onClicked: model.previousPage()
            }
            ProminentButton {
                objectName: "continueButton"
                text: "Continue"
                onClicked: model.nextPage()
            }
        }
    }

    Component {
        id: privacyPage
        OnboardingPrivacyView { objectName: "privacyPage" }
    }
    Component {
        id: meetingPage
        OnboardingMeetingView {
            objectName: "meetingPage"
            autoDetect: model.autoDetectMicrophone
            onAutoDetectEdited: value => model.autoDetectMicrophone = value
        }
    }
    Component {
        id: speakerPage
        OnboardingSpeakerView {
            objectName: "speakerPage"
            enableDiarization: model.enableSpeakerDiarization
            enableSummary: model.enableSummary
            onEnableDiarizationEdited: value => model.enableSpeakerDiarization = value
            onEnableSummaryEdited: value => model.enableSummary = value
        }
    }
    Component {
        id: languagePage
        OnboardingLanguageView {
            objectName: "languagePage"
            selectedLanguage: model.selectedLanguage
            onSelectedLanguageEdited: code => model.selectedLanguage = code
        }
    }
    Component {
        id: downloadPage
        OnboardingDownloadView {
            objectName: "downloadPage"
            // Read once by the page as it is built.
            enableDiarization: model.enableSpeakerDiarization
            enableSummary: model.enableSummary
            onComplete: model.completeOnboarding()
            onBack: model.previousPage()
        }
    }
}
