/*
 * Backs the settings screen. Five preferences are SettingValue objects over the standard
 * UserDefaults, each with a fallback, and each one's valueChanged is forwarded as its property's
 * notify signal. Microphone and account state are not stored here: they are read live from the
 * shared MicrophoneMonitorService and AuthService and re-announced through their change signals.
 * The updater is reached through UpdateService only once that service exists, and checkForUpdates
 * is what brings it into being. Deleting the account goes through a confirmation flag that both of
 * its answers reset.
 */
#include "app/SettingsViewModel.h"

#include "platform/settings/SettingValue.h"
#include "platform/settings/UserDefaults.h"
#include "platform/update/UpdaterController.h"
#include "services/AuthService.h"
#include "services/MicrophoneMonitorService.h"
#include "services/UpdateService.h"

#include "platform/update/Updater.h"

#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace vantaro::app {

using platform::SettingValue;
using platform::UserDefaults;
using services::AuthService;
using services::MicrophoneMonitorService;
using services::UpdateService;

SettingsViewModel::SettingsViewModel(QObject* parent) : QObject(parent) {
    UserDefaults& defaults = UserDefaults::standard();
    // Each SettingValue pairs a UserDefaults key with the value its value() falls back to while
    // nothing is stored under that key.
    m_userName = std::make_unique<SettingValue>(defaults, QStringLiteral("userName"), QStringLiteral("Me"));
    m_selectedLanguage =
        std::make_unique<SettingValue>(defaults, QStringLiteral("selectedLanguage"), QStringLiteral("auto"));
    m_autoDetectMicrophone =
        std::make_unique<SettingValue>(defaults, QStringLiteral("autoDetectMicrophone"), true);
    m_enableSpeakerDiarization =
        std::make_unique<SettingValue>(defaults, QStringLiteral("enableSpeakerDiarization"), true);
    m_customPrompt =
        std::make_unique<SettingValue>(defaults, QStringLiteral("customPrompt"), defaultCustomPrompt());
    // The getters read the SettingValue on every call, so forwarding valueChanged is what makes
    // QML bindings re-read after setValue.
    connect(m_userName.get(), &SettingValue::valueChanged, this, &SettingsViewModel::userNameChanged);
    connect(m_selectedLanguage.get(), &SettingValue::valueChanged, this,
            &SettingsViewModel::selectedLanguageChanged);
    connect(m_autoDetectMicrophone.get(), &SettingValue::valueChanged, this,
            &SettingsViewModel::autoDetectMicrophoneChanged);
    connect(m_enableSpeakerDiarization.get(), &SettingValue::valueChanged, this,
            &SettingsViewModel::enableSpeakerDiarizationChanged);
    connect(m_customPrompt.get(), &SettingValue::valueChanged, this, &SettingsViewModel::customPromptChanged);

    MicrophoneMonitorService& monitor = MicrophoneMonitorService::shared();
    // isMicrophoneActive, isSignedIn and accountEmail hold no copy of their own; these connections
    // are their only change notifications.
    connect(&monitor, &MicrophoneMonitorService::isMicrophoneActiveChanged, this,
            &SettingsViewModel::isMicrophoneActiveChanged);
    AuthService& auth = AuthService::shared();
    connect(&auth, &AuthService::currentUserChanged, this, &SettingsViewModel::accountChanged);
}

SettingsViewModel::~SettingsViewModel() = default;

QString SettingsViewModel::defaultCustomPrompt() {
    // A function-local static, so the text is joined once on the first call; empty QStrings
    // between entries become blank lines after the '\n' join. The same text is the customPrompt
    // fallback and the value resetCustomPrompt restores.
    static const QString prompt =
        QStringList{
            QStringLiteral(
                "Summarize the following meeting clearly, concisely, and in a well-structured format."),
            QString(),
            QStringLiteral("Important: Produce the summary in the same language as the input text."),
            QString(),
            QStringLiteral("Goals of the summary:"),
            QStringLiteral("\u2013 Key decisions"),
            QStringLiteral("\u2013 Open questions / risks"),
            QStringLiteral("\u2013 Responsibilities & next steps (with owners)"),
            QStringLiteral("\u2013 Relevant facts, data, or deadlines"),
            QString(),
            QStringLiteral("Style:"),
            QStringLiteral("\u2013 very clear and concise"),
            QStringLiteral("\u2013 bullet points"),
            QStringLiteral("\u2013 no filler words"),
            QStringLiteral("\u2013 only content that was actually mentioned"),
            QStringLiteral("\u2013 neutral tone, no interpretation"),
            QString(),
            QStringLiteral("Output format:"),
            QStringLiteral("\u2013 Executive Summary (max. 5 bullet points)"),
            QStringLiteral("\u2013 Key Decisions"),
            QStringLiteral("\u2013 To-Dos + Owners + Deadlines"),
            QStringLiteral("\u2013 Open Questions / Risks"),
        }
            .join(u'\n');
    return prompt;
}

QString SettingsViewModel::accountDisplayName(const QString& email) {
    // Only a null email gets the fixed label; an empty but non-null email is returned as it is,
    // empty.
    return email.isNull() ? QStringLiteral("Apple User") : email;
}

QString SettingsViewModel::userName() const {
    return m_userName->value().toString();
}

void SettingsViewModel::setUserName(const QString& name) {
    m_userName->setValue(name);
}

QString SettingsViewModel::selectedLanguage() const {
    return m_selectedLanguage->value().toString();
}

void SettingsViewModel::setSelectedLanguage(const QString& language) {
    m_selectedLanguage->setValue(language);
}

bool SettingsViewModel::autoDetectMicrophone() const {
    return m_autoDetectMicrophone->value().toBool();
}

void SettingsViewModel::setAutoDetectMicrophone(bool enabled) {
    m_autoDetectMicrophone->setValue(enabled);
}

bool SettingsViewModel::enableSpeakerDiarization() const {
    return m_enableSpeakerDiarization->value().toBool();
}

void SettingsViewModel::setEnableSpeakerDiarization(bool enabled) {
    m_enableSpeakerDiarization->setValue(enabled);
}

QString SettingsViewModel::customPrompt() const {
    return m_customPrompt->value().toString();
}

void SettingsViewModel::setCustomPrompt(const QString& prompt) {
    m_customPrompt->setValue(prompt);
}

bool SettingsViewModel::isMicrophoneActive() const {
    return MicrophoneMonitorService::shared().isMicrophoneActive();
}

bool SettingsViewModel::isSignedIn() const {
    return AuthService::shared().currentUser() != nullptr;
}

QString SettingsViewModel::accountEmail() const {
    const auto user = AuthService::shared().currentUser();
    // Signed out yields a null QString, while a signed-in user goes through accountDisplayName.
    return user ? accountDisplayName(user->email()) : QString();
}

void SettingsViewModel::setShowDeleteConfirmation(bool show) {
    // Emits only on a real change, so closing an already closed sheet notifies nothing.
    if (m_showDeleteConfirmation == show)
        return;
    m_showDeleteConfirmation = show;
    emit showDeleteConfirmationChanged();
}

QObject* SettingsViewModel::updater() const {
    // Reads null until the service exists, so binding to this property never creates the service
    // itself.
    return UpdateService::isCreated() ? UpdateService::shared().updaterController().updater() : nullptr;
}

void SettingsViewModel::resetCustomPrompt() {
    // Stores the default text explicitly instead of clearing the key, so the stored value equals
    // the default afterwards.
    m_customPrompt->setValue(defaultCustomPrompt());
}

void SettingsViewModel::repeatTutorial() {
    // Writes false under "hasCompletedOnboarding"; nothing here shows the tutorial itself.
    UserDefaults::standard().setValue(QStringLiteral("hasCompletedOnboarding"), false);
}

void SettingsViewModel::checkForUpdates() {
    // Read before shared(): if the service did not exist, updater() read null until now, so QML is
    // told to read it again.
    const bool created = UpdateService::isCreated();
    UpdateService::shared().updaterController().checkForUpdates();
    if (!created)
        emit updaterChanged();
}

void SettingsViewModel::openUpdateFolder() {
    // Without the service there is no updater and no folder, so nothing opens.
    if (!UpdateService::isCreated())
        return;
    // The folder is opened as a local file URL in the desktop's file manager.
    const auto* updater = UpdateService::shared().updaterController().updater();
    // Installing an archive is the package manager's job; the updater only hands over the verified file.
    QDesktopServices::openUrl(QUrl::fromLocalFile(updater->downloadFolder()));
}

void SettingsViewModel::signOut() {
    AuthService::shared().signOut();
}

void SettingsViewModel::confirmDeleteAccount() {
    // The sheet closes before the request is made, so it is hidden whatever deleteAccount then
    // does.
    setShowDeleteConfirmation(false);
    AuthService::shared().deleteAccount();
}

void SettingsViewModel::cancelDeleteAccount() {
    // Cancelling only hides the sheet; no account call is made.
    setShowDeleteConfirmation(false);
}

} // namespace vantaro::app
