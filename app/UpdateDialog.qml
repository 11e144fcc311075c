import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The updater's own dialogs, drawn from its state: checking, up to date, a newer version with its notes,
// the download, the verified archive, or an error.
Dialog {
    id: dialog
    // The updater (null until the first check).
    property QtObject updater
    signal openFolderRequested

    // The updater's states, in the order of Updater::State.
    readonly property int stateIdle: 0
    readonly property int stateChecking: 1
    readonly property int stateUpToDate: 2
    readonly property int stateUpdateAvailable: 3
    readonly property int stateDownloading: 4
    readonly property int stateDownloaded: 5
    readonly property int stateFailed: 6
    readonly property int state: updater ? updater.state : stateIdle

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // Holds the keyboard while open, and gives it back when it closes.
    focus: true
    closePolicy: Popup.NoAutoClose
    visible: state !== stateIdle
    width: Math.min(460, parent ? parent.width - 40 : 460)

    title: {
        switch (state) {
        case stateChecking:
            return "Checking for Updates…"
        case stateUpToDate:
            return "You're up to date!"
        case stateUpdateAvailable:
            return "A new version of Vantaro is available!"
        case stateDownloading:
            return "Downloading Update…"
        case stateDownloaded:
            return "Update Downloaded"
        case stateFailed:
            return "Update Error"
        }
        return ""
    }

    PopupFocusReturn {
        popup: dialog
    }

    ColumnLayout {
        width: parent ? parent.width : 400
        spacing: 12

        Label {
            objectName: "updateMessage"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            // Versions and errors come from the feed: show them as they are, never as markup.
            textFormat: Text.PlainText
            text: {
                if (!dialog.updater)
                    return ""
                switch (dialog.state) {
                case dialog.stateUpToDate:
                    return "Vantaro " + dialog.updater.currentVersion
                            + " is currently the newest version available."
                case dialog.stateUpdateAvailable:
                    return "Vantaro " + dialog.updater.availableVersion + " is now available (you have "
                            + dialog.updater.currentVersion + "). Would you like to download it now?"
                case dialog.stateDownloaded:
                    return "Vantaro " + dialog.updater.availableVersion
                            + " was downloaded and its signature verified. Install it with your package manager from:\n"
                            + dialog.updater.downloadedFilePath
                case dialog.stateFailed:
                    return dialog.updater.errorMessage
                }
                return ""
            }
        }

        ScrollView {
            visible: dialog.state === dialog.stateUpdateAvailable && dialog.updater
                     && dialog.updater.releaseNotes.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: 160
            contentWidth: availableWidth
            TextArea {
                objectName: "releaseNotes"
                readOnly: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: dialog.updater ? dialog.updater.releaseNotes : ""
            }
        }

        ProgressBar {
            visible: dialog.state === dialog.stateDownloading || dialog.state === dialog.stateChecking
            indeterminate: dialog.state === dialog.stateChecking
            value: dialog.updater ? dialog.updater.downloadProgress : 0
            Layout.fillWidth: true
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "skipVersionButton"
            visible: dialog.state === dialog.stateUpdateAvailable
            text: "Skip This Version"
            onClicked: dialog.updater.skipThisVersion()
        }
        Button {
            objectName: "remindLaterButton"
            visible: dialog.state === dialog.stateUpdateAvailable
            text: "Remind Me Later"
            onClicked: dialog.updater.remindMeLater()
        }
        ProminentButton {
            objectName: "installUpdateButton"
            visible: dialog.state === dialog.stateUpdateAvailable
            text: "Install Update"
            onClicked: dialog.updater.installUpdate()
        }
        Button {
            objectName: "showUpdateFolderButton"
            visible: dialog.state === dialog.stateDownloaded
            text: "Show in Folder"
            onClicked: dialog.openFolderRequested()
        }
        Button {
            objectName: "updateCancelButton"
            visible: dialog.state === dialog.stateChecking || dialog.state === dialog.stateDownloading
            text: "Cancel"
            onClicked: dialog.updater.dismiss()
        }
        Button {
            objectName: "updateOkButton"
            visible: dialog.state === dialog.stateUpToDate || dialog.state === dialog.stateDownloaded
                     || dialog.state === dialog.stateFailed
            text: "OK"
            onClicked: dialog.updater.dismiss()
        }
    }
}
