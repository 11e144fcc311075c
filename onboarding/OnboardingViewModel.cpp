/*
 * Backs the first-run assistant with five settings, each held as a SettingValue bound to the
 * standard user defaults, and a page index kept only in memory. Every getter and setter passes
 * straight through to its SettingValue. Property change signals come only from relaying each
 * SettingValue's valueChanged, because the setters never emit themselves. Page moves all go
 * through setCurrentPage, which clamps and signals only a real change.
 */
#include "onboarding/OnboardingViewModel.h"

#include "platform/settings/SettingValue.h"
#include "platform/settings/UserDefaults.h"

#include <algorithm>

namespace vantaro::onboarding {

using platform::SettingValue;
using platform::UserDefaults;

// The five SettingValues are made first and connected after, each with its key and the fallback
// value given here: false, true, true, true and "auto".
OnboardingViewModel::OnboardingViewModel(QObject* parent) : QObject(parent) {
    UserDefaults& defaults = UserDefaults::standard();
    m_hasCompletedOnboarding =
        std::make_unique<SettingValue>(defaults, QStringLiteral("hasCompletedOnboarding"), false);
    m_autoDetectMicrophone =
        std::make_unique<SettingValue>(defaults, QStringLiteral("autoDetectMicrophone"), true);
    m_enableSpeakerDiarization =
        std::make_unique<SettingValue>(defaults, QStringLiteral("enableSpeakerDiarization"), true);
    m_enableSummary = std::make_unique<SettingValue>(defaults, QStringLiteral("enableSummary"), true);
    m_selectedLanguage =
        std::make_unique<SettingValue>(defaults, QStringLiteral("selectedLanguage"), QStringLiteral("auto"));
    // Without these relays, QML bindings would never learn of a write: the setters only forward to
    // SettingValue::setValue.
    connect(m_hasCompletedOnboarding.get(), &SettingValue::valueChanged, this,
            &OnboardingViewModel::hasCompletedOnboardingChanged);
    connect(m_autoDetectMicrophone.get(), &SettingValue::valueChanged, this,
            &OnboardingViewModel::autoDetectMicrophoneChanged);
    connect(m_enableSpeakerDiarization.get(), &SettingValue::valueChanged, this,
            &OnboardingViewModel::enableSpeakerDiarizationChanged);
    connect(m_enableSummary.get(), &SettingValue::valueChanged, this,
            &OnboardingViewModel::enableSummaryChanged);
    connect(m_selectedLanguage.get(), &SettingValue::valueChanged, this,
            &OnboardingViewModel::selectedLanguageChanged);
}

OnboardingViewModel::~OnboardingViewModel() = default;

bool OnboardingViewModel::hasCompletedOnboarding() const {
    return m_hasCompletedOnboarding->value().toBool();
}

void OnboardingViewModel::setHasCompletedOnboarding(bool completed) {
    m_hasCompletedOnboarding->setValue(completed);
}

bool OnboardingViewModel::autoDetectMicrophone() const {
    return m_autoDetectMicrophone->value().toBool();
}

void OnboardingViewModel::setAutoDetectMicrophone(bool enabled) {
    m_autoDetectMicrophone->setValue(enabled);
}

bool OnboardingViewModel::enableSpeakerDiarization() const {
    return m_enableSpeakerDiarization->value().toBool();
}

void OnboardingViewModel::setEnableSpeakerDiarization(bool enabled) {
    m_enableSpeakerDiarization->setValue(enabled);
}

bool OnboardingViewModel::enableSummary() const {
    return m_enableSummary->value().toBool();
}

void OnboardingViewModel::setEnableSummary(bool enabled) {
    m_enableSummary->setValue(enabled);
}

QString OnboardingViewModel::selectedLanguage() const {
    return m_selectedLanguage->value().toString();
}

void OnboardingViewModel::setSelectedLanguage(const QString& language) {
    m_selectedLanguage->setValue(language);
}

void OnboardingViewModel::nextPage() {
    // No bound check here: setCurrentPage clamps, so on the last page this is a no-op.
    setCurrentPage(m_currentPage + 1);
}

void OnboardingViewModel::previousPage() {
    setCurrentPage(m_currentPage - 1);
}

void OnboardingViewModel::completeOnboarding() {
    setHasCompletedOnboarding(true);
    emit dismissRequested();
}

void OnboardingViewModel::setCurrentPage(int page) {
    // The pages 0 to 4 are all there is: a stray extra press never leaves them.
    page = std::clamp(page, 0, pageCount - 1);
    // A press that clamps back to the same page emits nothing. On page 4, nextPage asks for 5,
    // which is clamped to 4 and returns here; on page 0, previousPage's -1 becomes 0.
    if (page == m_currentPage)
        return;
    m_currentPage = page;
    emit currentPageChanged();
}

} // namespace vantaro::onboarding
