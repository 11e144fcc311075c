#include "app/VantaroApp.h"

#include "app/ContentViewModel.h"
#include "platform/console/Console.h"
#include "platform/files/PrivateFiles.h"
#include "platform/identity/IdentityClient.h"
#include "platform/settings/SettingValue.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/AuthService.h"
#include "services/MeetingStore.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

namespace vantaro::app {

namespace {

const QString kOnboardingKey = QStringLiteral("hasCompletedOnboarding");

} // namespace

VantaroApp::VantaroApp(QObject* parent) : QObject(parent) {}

VantaroApp::~VantaroApp() {
    if (m_container)
        saveMainContext();
}

std::optional<platform::store::StoreError> VantaroApp::start() {
    return start(platform::store::ModelConfiguration::defaultStoreFilePath());
}

std::optional<platform::store::StoreError> VantaroApp::start(const QString& storeFilePath) {
    if (auto inUse = lockStore(storeFilePath))
        return inUse;

    // 1. The account service exists before anything can observe it.
    m_authService = &services::AuthService::shared();
    connect(m_authService, &services::AuthService::isAuthenticatedChanged, this,
            &VantaroApp::isAuthenticatedChanged);

    // 2. The onboarding switch, read through the view's own default of false.
    m_onboardingSetting =
        new platform::SettingValue(platform::UserDefaults::standard(), kOnboardingKey, QVariant(false), this);
    m_hasCompletedOnboarding = m_onboardingSetting->value().toBool();
    m_showOnboarding = false;
    connect(m_onboardingSetting, &platform::SettingValue::valueChanged, this,
            &VantaroApp::onboardingSettingDidChange);

    // 3. The one store of the process. Without it nothing can be kept, so nothing else is tried.
    auto container = services::makeSharedModelContainer(storeFilePath);
    if (!container)
        return container.error();
    m_container = std::move(container).value();
    ContentViewModel::markInterruptedTranscriptions(*m_container->mainContext());
    emit modelContextChanged();

    // 4. One call, so every reader sees all five at once.
    platform::UserDefaults::standard().registerDefaults(registeredDefaults());

    // 5. The identity client, before anything uses it.
    QString identityError;
    if (!platform::identity::IdentityClient::defaultInstance().configureFromBundle(&identityError))
        platform::printLine(QStringLiteral("Identity: ") + identityError);

    // 6. From here on isAuthenticated follows the client; a remembered user is signed in right now, so the
    // first window already shows the main window.
    m_authService->setupAuthStateListener();
    return std::nullopt;
}

// One running application per store. A second one would take the first one's transcription in progress
// for one cut short by a crash and mark it failed, and would write its own stale copy of the settings over
// the first one's changes. The lock (a file beside the store naming this process) goes with the process,
// also when it crashes; it is never taken for stale by its age. When no lock file can be made at all, the
// store itself reports the folder's problem.
std::optional<platform::store::StoreError> VantaroApp::lockStore(const QString& storeFilePath) {
    platform::files::makePrivatePath(QFileInfo(storeFilePath).absolutePath());
    auto lock = std::make_unique<QLockFile>(storeFilePath + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_storeLock = std::move(lock);
        return std::nullopt;
    }
    if (lock->error() != QLockFile::LockFailedError)
        return std::nullopt;
    qint64 pid = 0;
    QString host, application;
    lock->getLockInfo(&pid, &host, &application);
    return platform::store::StoreError{
        platform::store::StoreError::inUse,
        QStringLiteral("The store \"%1\" is in use by another running Vantaro (process %2).")
            .arg(storeFilePath)
            .arg(pid)};
}

QString VantaroApp::fatalStoreMessage(const platform::store::StoreError& error) {
    return QStringLiteral("Could not create ModelContainer: ") + error.description();
}

QVariantMap VantaroApp::registeredDefaults() {
    return {
        {QStringLiteral("autoDeleteAudio"), true},
        {QStringLiteral("enableSpeakerDiarization"), true},
        {QStringLiteral("enableSummary"), true},
        {QStringLiteral("autoDetectMicrophone"), true},
        {kOnboardingKey, false},
    };
}

QObject* VantaroApp::modelContext() const {
    return m_container ? m_container->mainContext() : nullptr;
}

bool VantaroApp::isAuthenticated() const {
    return m_authService && m_authService->isAuthenticated();
}

void VantaroApp::setShowOnboarding(bool show) {
    if (m_showOnboarding == show)
        return;
    m_showOnboarding = show;
    emit showOnboardingChanged();
}

void VantaroApp::mainWindowDidAppear() {
    m_mainWindowShown = true;
    if (!m_hasCompletedOnboarding)
        setShowOnboarding(true);
}

void VantaroApp::mainWindowDidDisappear() {
    m_mainWindowShown = false;
}

void VantaroApp::onboardingSettingDidChange() {
    const bool completed = m_onboardingSetting->value().toBool();
    if (completed == m_hasCompletedOnboarding)
        return;
    m_hasCompletedOnboarding = completed;
    emit hasCompletedOnboardingChanged();
    // The sheet hangs on the main window: only while it is shown does the setting open or close it.
    if (m_mainWindowShown)
        setShowOnboarding(!completed);
}

void VantaroApp::prepareToQuit() {
    if (platform::store::ModelContext* context = m_container ? m_container->mainContext() : nullptr)
        ContentViewModel::keepRecordingAtQuit(*context);
    saveMainContext();
}

void VantaroApp::saveMainContext() {
    platform::store::ModelContext* context = m_container ? m_container->mainContext() : nullptr;
    if (!context || !context->hasChanges())
        return;
    const auto saved = context->save();
    if (!saved)
        platform::printLine(QStringLiteral("Could not save the meetings: ") + saved.error().description());
}

} // namespace vantaro::app
