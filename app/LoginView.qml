import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The window content while nobody is signed in: sign-in and registration on one screen, with the
// password-reset sheet. Every action is a call of the shared account service through the view model.
Item {
    id: root
    objectName: "loginView"
    property alias viewModel: model

    implicitWidth: Math.max(400, column.implicitWidth + 80)
    implicitHeight: Math.max(500, column.implicitHeight + 80)

    LoginViewModel {
        id: model
    }

    ColumnLayout {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, implicitWidth)
        spacing: 24

        SymbolIcon {
            name: "mic.circle.fill"
            size: 80
            color: palette.highlight
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80
            Layout.alignment: Qt.AlignHCenter
        }

        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            Label {
                text: "Welcome to Vantaro"
                font.pixelSize: 28
                font.bold: true
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                objectName: "subtitle"
                text: model.isSignUp ? "Erstelle ein Konto, um zu starten."
                                     : "Melde dich an, um dein Profil zu synchronisieren."
                font.pixelSize: 13
                opacity: 0.6
                horizontalAlignment: Text.AlignHCenter
                Layout.alignment: Qt.AlignHCenter
            }
        }

        ColumnLayout {
            spacing: 12
            Layout.alignment: Qt.AlignHCenter

            ColumnLayout {
                spacing: 4
                TextField {
                    objectName: "emailField"
                    placeholderText: "E-Mail"
                    Accessible.name: placeholderText
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    Layout.preferredWidth: 280
                    text: model.email
                    onTextEdited: model.email = text
                }
                Label {
                    objectName: "emailHint"
                    visible: !model.isEmailValid
                    text: "Ungültige E-Mail-Adresse"
                    font.pixelSize: 10
                    color: "red"
                }
            }

            ColumnLayout {
                spacing: 4
                TextField {
                    objectName: "passwordField"
                    placeholderText: "Passwort"
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
                    Layout.preferredWidth: 280
                    text: model.password
                    onTextEdited: model.password = text
                }
                RowLayout {
                    objectName: "strengthRow"
                    visible: model.showsStrength
                    spacing: 4
                    Label {
                        text: "Stärke:"
                        font.pixelSize: 10
                        opacity: 0.6
                    }
                    Label {
                        objectName: "strengthLabel"
                        text: model.strengthLabel
                        font.pixelSize: 10
                        font.weight: Font.Medium
                        color: model.strengthColor
                    }
                }
            }
            // Return in either field submits nothing: the button is the only way to send.
        }

        AbstractButton {
            id: submitButton
            objectName: "submitButton"
            Accessible.name: model.isSignUp ? "Konto erstellen" : "Anmelden"
            enabled: model.isSubmitEnabled
            Layout.preferredWidth: 280
            Layout.preferredHeight: 45
            Layout.alignment: Qt.AlignHCenter
            onClicked: model.submit()

            background: Rectangle {
                radius: 8
                color: palette.highlight
                opacity: submitButton.enabled ? (submitButton.down ? 0.8 : 1.0) : 0.5
            }
            contentItem: Item {
                BusyIndicator {
                    objectName: "submitSpinner"
                    visible: model.isLoading
                    running: visible
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    palette.dark: "white"
                }
                Row {
                    objectName: "submitLabel"
                    visible: !model.isLoading
                    spacing: 6
                    anchors.centerIn: parent
                    SymbolIcon {
                        name: model.isSignUp ? "person.badge.plus" : "arrow.right.circle"
                        size: 17
                        color: "white"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        objectName: "submitText"
                        text: model.isSignUp ? "Konto erstellen" : "Anmelden"
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: "white"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }

        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            AccountLink {
                objectName: "modeToggle"
                text: model.isSignUp ? "Schon ein Konto? Anmelden" : "Noch kein Konto? Registrieren"
                textColor: Qt.rgba(0.5, 0.5, 0.5, 1)
                Layout.alignment: Qt.AlignHCenter
                onClicked: model.toggleMode()
            }
            AccountLink {
                objectName: "forgotPasswordLink"
                visible: !model.isSignUp
                text: "Passwort vergessen?"
                textColor: "#007aff"
                Layout.alignment: Qt.AlignHCenter
                onClicked: model.openForgotPassword()
            }
        }

        Label {
            objectName: "errorText"
            visible: model.hasError
            text: model.error
            font.pixelSize: 10
            color: "red"
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.maximumWidth: 280
            Layout.alignment: Qt.AlignHCenter
        }

        Label {
            objectName: "successText"
            visible: model.hasSuccessMessage
            text: model.successMessage
            font.pixelSize: 10
            color: "green"
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.maximumWidth: 280
            Layout.alignment: Qt.AlignHCenter
        }
    }

    // Escape closes it like "Abbrechen".
    Sheet {
        id: forgotPasswordSheet
        objectName: "forgotPasswordSheet"
        padding: 0
        closePolicy: Popup.CloseOnEscape
        visible: model.showForgotPassword
        onClosed: model.showForgotPassword = false

        // Built anew for each presentation, so the sheet starts from the e-mail of that moment.
        Loader {
            focus: true
            active: model.showForgotPassword
            sourceComponent: ForgotPasswordView {
                initialEmail: model.forgotPasswordEmail
                onDismissRequested: model.showForgotPassword = false
            }
        }
    }
}
