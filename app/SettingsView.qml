import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The main window's settings tab: a scrollable form of six sections over the user's settings, the
// microphone's state, the account and the update check.
Item {
    id: root
    objectName: "settingsView"
    readonly property string title: "Settings"
    property alias viewModel: model

    SettingsViewModel {
        id: model
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 20

            Item {
                Layout.preferredHeight: 0
            }

            // The tab's navigation title, at the head of the form.
            Label {
                objectName: "settingsTitle"
                text: root.title
                font.pixelSize: 22
                font.bold: true
                Layout.leftMargin: 20
            }

            SettingsSection {
                title: "Transcription"
                TextField {
                    objectName: "userNameField"
                    placeholderText: "Your Name"
                    Layout.fillWidth: true
                    text: model.userName
                    onTextEdited: model.userName = text
                }
                SettingsCaption {
                    text: "Your name appears in transcripts when you're the speaker"
                }
                RowLayout {
                    Label {
                        text: "Language"
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    ComboBox {
                        id: languagePicker
                        objectName: "languagePicker"
                        textRole: "text"
                        valueRole: "value"
                        model: [{
                                "text": "Auto-Detect",
                                "value": "auto"
                            }, {
                                "text": "English",
                                "value": "en"
                            }, {
                                "text": "German",
                                "value": "de"
                            }, {
                                "text": "French",
                                "value": "fr"
                            }, {
                                "text": "Spanish",
                                "value": "es"
                            }]
                        currentIndex: ["auto", "en", "de", "fr", "es"].indexOf(root.viewModel.selectedLanguage)
                        onActivated: root.viewModel.selectedLanguage = currentValue
                    }
                }
                Switch {
                    objectName: "diarizationSwitch"
                    text: "Speaker Diarization"
                    checked: model.enableSpeakerDiarization
                    onToggled: model.enableSpeakerDiarization = checked
                }
                SettingsCaption {
                    text: "Identifies different speakers. Disable for 1-on-1 calls."
                }
            }

            SettingsSection {
                title: "Meeting Detection"
                Switch {
                    objectName: "detectMicrophoneSwitch"
                    text: "Detect Microphone Activation"
                    checked: model.autoDetectMicrophone
                    onToggled: model.autoDetectMicrophone = checked
                }
                SettingsCaption {
                    text: "Get notified when Teams, Zoom, or Meet activates your microphone."
                }
                MicrophoneStatusRow {
                    objectName: "microphoneStatusRow"
                    visible: model.autoDetectMicrophone
                    active: model.isMicrophoneActive
                }
            }

            SettingsSection {
                title: "AI Summarization"
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    SettingsCaption {
                        text: "Custom Prompt"
                    }
                    ScrollView {
                        id: promptScroll
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        contentWidth: availableWidth
                        TextArea {
                            objectName: "customPromptEditor"
                            wrapMode: TextEdit.Wrap
                            text: model.customPrompt
                            // Every keystroke is stored; showing the stored text writes nothing back.
                            onTextChanged: if (text !== model.customPrompt)
                                               model.customPrompt = text
                            background: Rectangle {
                                radius: 8
                                color: "transparent"
                                border.width: 1
                                border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                            }
                        }
                    }
                    AccountLink {
                        objectName: "resetPromptButton"
                        text: "Reset to Default"
                        onClicked: model.resetCustomPrompt()
                    }
                }
            }

            SettingsSection {
                title: "Help"
                SymbolButton {
                    objectName: "repeatTutorialButton"
                    text: "Repeat Tutorial"
                    symbol: "questionmark.circle"
                    onClicked: model.repeatTutorial()
                }
                SymbolButton {
                    objectName: "checkForUpdatesButton"
                    text: "Check for Updates"
                    symbol: "arrow.triangle.2.circlepath"
                    onClicked: model.checkForUpdates()
                }
            }

            SettingsSection {
                title: "About"
                SettingsValueRow {
                    label: "Model"
                    value: "Whisper large-v3"
                }
                SettingsValueRow {
                    label: "Privacy"
                    value: "All data processed locally"
                }
            }

            SettingsSection {
                objectName: "accountSection"
                title: "Account"
                footer: "Deleting your account will permanently remove all associated data from our servers. Local meeting recordings and transcripts on your computer are not affected."
                Label {
                    objectName: "notSignedInText"
                    visible: !model.isSignedIn
                    text: "Not signed in"
                    opacity: 0.6
                }
                RowLayout {
                    visible: model.isSignedIn
                    Layout.fillWidth: true
                    SymbolIcon {
                        name: "person.circle"
                        size: 16
                        color: palette.windowText
                    }
                    Label {
                        text: "Signed in as"
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "accountEmailText"
                        text: model.accountEmail
                        opacity: 0.6
                    }
                }
                Button {
                    objectName: "signOutButton"
                    visible: model.isSignedIn
                    text: "Sign Out"
                    palette.buttonText: "red"
                    onClicked: model.signOut()
                }
                SymbolButton {
                    objectName: "deleteAccountButton"
                    visible: model.isSignedIn
                    text: "Delete Account"
                    symbol: "trash"
                    textColor: "red"
                    onClicked: model.showDeleteConfirmation = true
                }
            }

            Item {
                Layout.preferredHeight: 0
            }
        }
    }

    Dialog {
        id: deleteConfirmation
        objectName: "deleteConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // Holds the keyboard while open; Escape is Cancel, and Cancel has the focus.
        focus: true
        title: "Delete Account"
        visible: model.showDeleteConfirmation
        closePolicy: Popup.CloseOnEscape
        onClosed: model.cancelDeleteAccount()

        PopupFocusReturn {
            popup: deleteConfirmation
        }

        Label {
            text: "This action cannot be undone. Your account and all associated data will be permanently deleted."
            wrapMode: Text.Wrap
            width: Math.min(360, root.width - 80)
        }
        footer: RowLayout {
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            Button {
                objectName: "cancelDeleteButton"
                focus: true
                text: "Cancel"
                onClicked: model.cancelDeleteAccount()
            }
            Button {
                objectName: "confirmDeleteButton"
                text: "Delete Account"
                palette.buttonText: "red"
                onClicked: model.confirmDeleteAccount()
            }
            Item {
                Layout.preferredWidth: 4
            }
        }
    }


    UpdateDialog {
        objectName: "updateDialog"
        updater: model.updater
        onOpenFolderRequested: model.openUpdateFolder()
    }
}
