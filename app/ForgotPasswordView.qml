import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantaro

// The password-reset sheet: asks the shared account service to send a reset mail to an address the user
// can correct here. It closes only through "Abbrechen".
Item {
    id: root
    objectName: "forgotPasswordView"
    // The sign-in view's e-mail when the sheet opened; the sheet then keeps its own copy.
    property string initialEmail
    property alias viewModel: model
    signal dismissRequested

    implicitWidth: 350
    implicitHeight: 280
    width: 350
    height: 280

    ForgotPasswordViewModel {
        id: model
        email: root.initialEmail
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 20

        Label {
            text: "Passwort zurücksetzen"
            font.pixelSize: 22
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Gib deine E-Mail-Adresse ein. Wir senden dir einen Link zum Zurücksetzen."
            font.pixelSize: 13
            opacity: 0.6
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        TextField {
            objectName: "resetEmailField"
            focus: true
            placeholderText: "E-Mail"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            Layout.preferredWidth: 280
            Layout.alignment: Qt.AlignHCenter
            text: model.email
            onTextEdited: model.email = text
        }
        RowLayout {
            spacing: 12
            Layout.alignment: Qt.AlignHCenter
            Button {
                objectName: "cancelButton"
                text: "Abbrechen"
                onClicked: root.dismissRequested()
            }
            ProminentButton {
                objectName: "sendButton"
                text: "Senden"
                enabled: model.canSend
                onClicked: model.sendResetLink()
            }
        }
        Label {
            objectName: "resetErrorText"
            visible: model.hasError
            text: model.error
            font.pixelSize: 10
            color: "red"
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "resetSuccessText"
            visible: model.hasSuccessMessage
            text: model.successMessage
            font.pixelSize: 10
            color: "green"
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
