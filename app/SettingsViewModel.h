#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace vantaro::platform {
class SettingValue;
}

namespace vantaro::app {

// The settings tab's state: five settings of UserDefaults::standard() (each control writes its key, typed, on
// every change), the watched microphone's state, the signed-in account, the delete confirmation and the
// update check. It starts nothing itself: the settings take effect where they are read.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString userName READ userName WRITE setUserName NOTIFY userNameChanged)
    Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY
                   selectedLanguageChanged)
    Q_PROPERTY(bool autoDetectMicrophone READ autoDetectMicrophone WRITE setAutoDetectMicrophone NOTIFY
                   autoDetectMicrophoneChanged)
    Q_PROPERTY(bool enableSpeakerDiarization READ enableSpeakerDiarization WRITE setEnableSpeakerDiarization
                   NOTIFY enableSpeakerDiarizationChanged)
    Q_PROPERTY(QString customPrompt READ customPrompt WRITE setCustomPrompt NOTIFY customPromptChanged)
    Q_PROPERTY(QString defaultCustomPrompt READ defaultCustomPrompt CONSTANT)
    Q_PROPERTY(bool isMicrophoneActive READ isMicrophoneActive NOTIFY isMicrophoneActiveChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY accountChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountChanged)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY
                   showDeleteConfirmationChanged)
    // The updater whose dialogs the tab shows; null until the first "Check for Updates".
    Q_PROPERTY(QObject* updater READ updater NOTIFY updaterChanged)
public:
    explicit SettingsViewModel(QObject* parent = nullptr);
    ~SettingsViewModel() override;

    // The structured summary instruction shown while no custom prompt is stored (22 lines).
    static QString defaultCustomPrompt();
    // The account row's text for a user's e-mail: the address, or "Apple User" for a user without one.
    static QString accountDisplayName(const QString& email);

    QString userName() const;
    void setUserName(const QString& name);
    QString selectedLanguage() const;
    void setSelectedLanguage(const QString& language);
    bool autoDetectMicrophone() const;
    void setAutoDetectMicrophone(bool enabled);
    bool enableSpeakerDiarization() const;
    void setEnableSpeakerDiarization(bool enabled);
    QString customPrompt() const;
    void setCustomPrompt(const QString& prompt);

    bool isMicrophoneActive() const;
    bool isSignedIn() const;
    QString accountEmail() const;
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool show);
    QObject* updater() const;

    // Stores defaultCustomPrompt under "customPrompt"; nothing else.
    Q_INVOKABLE void resetCustomPrompt();
    // Writes Boolean false under "hasCompletedOnboarding"; the main window then opens the onboarding.
    Q_INVOKABLE void repeatTutorial();
    // Sends a user-initiated check to the update service's updater, creating the service on the first press.
    Q_INVOKABLE void checkForUpdates();
    // Opens the folder of the downloaded update in the desktop's file manager.
    Q_INVOKABLE void openUpdateFolder();
    // Signs out at once, without confirmation.
    Q_INVOKABLE void signOut();
    // The confirmation dialog's "Delete Account": deletes the account once and closes the dialog.
    Q_INVOKABLE void confirmDeleteAccount();
    // The confirmation dialog's "Cancel": closes it and calls nothing.
    Q_INVOKABLE void cancelDeleteAccount();

signals:
    void userNameChanged();
    void selectedLanguageChanged();
    void autoDetectMicrophoneChanged();
    void enableSpeakerDiarizationChanged();
    void customPromptChanged();
    void isMicrophoneActiveChanged();
    void accountChanged();
    void showDeleteConfirmationChanged();
    void updaterChanged();

private:
    std::unique_ptr<platform::SettingValue> m_userName;
    std::unique_ptr<platform::SettingValue> m_selectedLanguage;
    std::unique_ptr<platform::SettingValue> m_autoDetectMicrophone;
    std::unique_ptr<platform::SettingValue> m_enableSpeakerDiarization;
    std::unique_ptr<platform::SettingValue> m_customPrompt;
    bool m_showDeleteConfirmation = false;
};

} // namespace vantaro::app
