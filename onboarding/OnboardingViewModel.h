#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace vantaro::platform {
class SettingValue;
}

namespace vantaro::onboarding {

// The first-run assistant's state: the page number, and the five settings its pages edit. Each setting is
// read from and written to UserDefaults::standard() at once (a default applies only while the key has neither
// a stored nor a registered value), so a choice survives an onboarding that is never finished.
class OnboardingViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasCompletedOnboarding READ hasCompletedOnboarding WRITE setHasCompletedOnboarding NOTIFY
                   hasCompletedOnboardingChanged)
    Q_PROPERTY(bool autoDetectMicrophone READ autoDetectMicrophone WRITE setAutoDetectMicrophone NOTIFY
                   autoDetectMicrophoneChanged)
    Q_PROPERTY(bool enableSpeakerDiarization READ enableSpeakerDiarization WRITE setEnableSpeakerDiarization
                   NOTIFY enableSpeakerDiarizationChanged)
    Q_PROPERTY(bool enableSummary READ enableSummary WRITE setEnableSummary NOTIFY enableSummaryChanged)
    Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY
                   selectedLanguageChanged)
    // 0 (privacy) to 4 (download); not persisted: every new onboarding starts at 0.
    Q_PROPERTY(int currentPage READ currentPage NOTIFY currentPageChanged)
    Q_PROPERTY(int totalPages READ totalPages CONSTANT)
public:
    static constexpr int pageCount = 5;

    explicit OnboardingViewModel(QObject* parent = nullptr);
    ~OnboardingViewModel() override;

    bool hasCompletedOnboarding() const;
    void setHasCompletedOnboarding(bool completed);
    bool autoDetectMicrophone() const;
    void setAutoDetectMicrophone(bool enabled);
    bool enableSpeakerDiarization() const;
    void setEnableSpeakerDiarization(bool enabled);
    bool enableSummary() const;
    void setEnableSummary(bool enabled);
    QString selectedLanguage() const;
    void setSelectedLanguage(const QString& language);

    int currentPage() const { return m_currentPage; }
    int totalPages() const { return pageCount; }

    // One page on; the buttons never check the page's input first.
    Q_INVOKABLE void nextPage();
    // One page back.
    Q_INVOKABLE void previousPage();
    // The only way the onboarding finishes: stores "hasCompletedOnboarding" = true first, then asks the
    // presenting sheet to close (dismissRequested).
    Q_INVOKABLE void completeOnboarding();

signals:
    void hasCompletedOnboardingChanged();
    void autoDetectMicrophoneChanged();
    void enableSpeakerDiarizationChanged();
    void enableSummaryChanged();
    void selectedLanguageChanged();
    void currentPageChanged();
    void dismissRequested();

private:
    void setCurrentPage(int page);

    std::unique_ptr<platform::SettingValue> m_hasCompletedOnboarding;
    std::unique_ptr<platform::SettingValue> m_autoDetectMicrophone;
    std::unique_ptr<platform::SettingValue> m_enableSpeakerDiarization;
    std::unique_ptr<platform::SettingValue> m_enableSummary;
    std::unique_ptr<platform::SettingValue> m_selectedLanguage;
    int m_currentPage = 0;
};

} // namespace vantaro::onboarding
