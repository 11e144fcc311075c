#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>

namespace vantaro::services {
class TranscriptionService;
}

namespace vantaro::onboarding {

// The model download page: which optional models to fetch now, and one run that fetches them step by step.
// The speech model (and the diarizer, unless the setting switches it off) is loaded by the shared
// transcription service's set-up, the language model by a throw-away summary of "test" on a new
// summarization service. Part of the progress is paced by fixed waits; while a model's files are being
// transferred, the bar moves with the real bytes inside the room the next step's value leaves.
class OnboardingDownloadViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Given by the onboarding when the page is built: its "enableSpeakerDiarization" and "enableSummary".
    Q_PROPERTY(bool enableDiarization READ enableDiarization WRITE setEnableDiarization NOTIFY
                   enableDiarizationChanged)
    Q_PROPERTY(bool enableSummary READ enableSummary WRITE setEnableSummary NOTIFY enableSummaryChanged)
    Q_PROPERTY(bool downloadDiarizerModel READ downloadDiarizerModel WRITE setDownloadDiarizerModel NOTIFY
                   downloadDiarizerModelChanged)
    Q_PROPERTY(bool downloadSummaryModel READ downloadSummaryModel WRITE setDownloadSummaryModel NOTIFY
                   downloadSummaryModelChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    // downloadProgress × 100 truncated toward zero (0.8333 shows 83).
    Q_PROPERTY(int downloadPercentage READ downloadPercentage NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString currentDownload READ currentDownload NOTIFY currentDownloadChanged)
    Q_PROPERTY(int currentStep READ currentStep NOTIFY currentStepChanged)
    Q_PROPERTY(int totalSteps READ totalSteps NOTIFY totalStepsChanged)
    Q_PROPERTY(bool downloadComplete READ downloadComplete NOTIFY downloadCompleteChanged)
    // Empty while there is no error.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    // "1.2 GB of 3.1 GB" while a model's files are being transferred; empty otherwise.
    Q_PROPERTY(QString transferText READ transferText NOTIFY transferTextChanged)
    // The length of each of the eight paced waits of the speech step (500 ms).
    Q_PROPERTY(int pacedWaitMilliseconds READ pacedWaitMilliseconds WRITE setPacedWaitMilliseconds NOTIFY
                   pacedWaitMillisecondsChanged)
public:
    static constexpr int pacedUpdates = 8;

    explicit OnboardingDownloadViewModel(QObject* parent = nullptr);
    ~OnboardingDownloadViewModel() override;

    bool enableDiarization() const { return m_enableDiarization; }
    void setEnableDiarization(bool enabled);
    bool enableSummary() const { return m_enableSummary; }
    void setEnableSummary(bool enabled);
    bool downloadDiarizerModel() const { return m_downloadDiarizerModel; }
    void setDownloadDiarizerModel(bool download);
    bool downloadSummaryModel() const { return m_downloadSummaryModel; }
    void setDownloadSummaryModel(bool download);
    bool isDownloading() const { return m_isDownloading; }
    double downloadProgress() const { return m_downloadProgress; }
    int downloadPercentage() const;
    QString currentDownload() const { return m_currentDownload; }
    int currentStep() const { return m_currentStep; }
    int totalSteps() const { return m_totalSteps; }
    bool downloadComplete() const { return m_downloadComplete; }
    QString errorMessage() const { return m_errorMessage; }
    QString transferText() const { return m_transferText; }
    int pacedWaitMilliseconds() const { return int(m_pacedWait.count()); }
    void setPacedWaitMilliseconds(int milliseconds);

    // The transcription service whose set-up the run awaits (default: the shared one). Set before a run.
    void setTranscriptionService(services::TranscriptionService* service);

    // Each time the page is shown: the two checkboxes start from the onboarding's two switches.
    Q_INVOKABLE void syncModelSelection();
    // "Start Download": shows the progress view, counts the steps and starts the run, which nothing awaits.
    // Ignored while a run is going on.
    Q_INVOKABLE void startDownload();

    // Cancels the paced waits of a running speech step (the run then ends in the error path). The page itself
    // never cancels a run, not even when it goes away: the downloads carry on.
    void cancelPacedWaits();

    // Where the bar stands when `done` of `total` bytes of a step are transferred, between the value the
    // step has reached (`from`) and the one that follows it (`to`); `from` while the total is unknown.
    static double transferProgress(double from, double to, std::uint64_t done, std::uint64_t total);

signals:
    void enableDiarizationChanged();
    void enableSummaryChanged();
    void downloadDiarizerModelChanged();
    void downloadSummaryModelChanged();
    void isDownloadingChanged();
    void downloadProgressChanged();
    void currentDownloadChanged();
    void currentStepChanged();
    void totalStepsChanged();
    void downloadCompleteChanged();
    void errorMessageChanged();
    void transferTextChanged();
    void pacedWaitMillisecondsChanged();

private:
    class Run;
    struct Plan {
        int totalSteps = 1;
        bool diarizerStep = false;
        bool summaryStep = false;
        std::chrono::milliseconds pacedWait{500};
    };

    static QCoro::Task<> performDownload(QPointer<OnboardingDownloadViewModel> self, std::shared_ptr<Run> run,
                                         Plan plan, QPointer<services::TranscriptionService> service);
    void handleDownloadError(const QString& description);

    void setIsDownloading(bool value);
    void setDownloadProgress(double value);
    void setCurrentDownload(const QString& value);
    void setCurrentStep(int value);
    void setTotalSteps(int value);
    void setDownloadComplete(bool value);
    void setErrorMessage(const QString& value);
    void setTransferText(const QString& value);

    bool m_enableDiarization = false;
    bool m_enableSummary = false;
    bool m_downloadDiarizerModel = true;
    bool m_downloadSummaryModel = true;
    bool m_isDownloading = false;
    double m_downloadProgress = 0.0;
    QString m_currentDownload;
    int m_currentStep = 0;
    int m_totalSteps = 1;
    bool m_downloadComplete = false;
    QString m_errorMessage;
    QString m_transferText;
    std::chrono::milliseconds m_pacedWait{500};
    QPointer<services::TranscriptionService> m_transcriptionService;
    std::weak_ptr<Run> m_run;
};

} // namespace vantaro::onboarding
