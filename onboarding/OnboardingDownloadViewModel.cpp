#include "onboarding/OnboardingDownloadViewModel.h"

#include "engines/core/HubClient.h"
#include "services/SummarizationService.h"
#include "services/TranscriptionService.h"

#include <QCoreApplication>
#include <QFuture>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroTimer>

#include <algorithm>
#include <cmath>
#include <stop_token>
#include <string>
#include <vector>

namespace vantaro::onboarding {

using engines::core::HubClient;
using engines::core::HubConfig;
using engines::core::HubProgress;
using services::SummarizationService;
using services::TranscriptionService;

namespace {

// The files each engine loads, so that fetching them here leaves nothing for the engine to transfer: the
// speech engine's configuration, vocabulary and 16-bit weights, the language model's configuration, tokenizer
// and (possibly sharded) weights.
const std::vector<std::string> kSpeechModelFiles = {"config.json", "generation_config.json", "tokenizer.json",
                                                    "model.safetensors", "model.safetensors.index.json"};
const std::vector<std::string> kSummaryModelFiles = {
    "config.json",       "generation_config.json",       "tokenizer.json",     "tokenizer_config.json",
    "model.safetensors", "model.safetensors.index.json", "model-*.safetensors"};

} // namespace

// One download run: its paced-wait timer, whether it was cancelled, the stop of its transfers, and the byte
// reports of a transfer on the way from a worker thread to the page. Lives on the GUI thread for as long as
// the run's coroutine.
class OnboardingDownloadViewModel::Run : public QObject {
public:
    explicit Run(QPointer<OnboardingDownloadViewModel> page) : m_page(std::move(page)) {
        // A transfer runs on the global pool, which the application's destructor waits for: left going, a
        // model of several gigabytes would keep the process alive with no window, deaf to SIGTERM, until its
        // last byte. Quitting stops it instead (the partial file stays for the next start to resume); the
        // page going away does not.
        if (QCoreApplication* application = QCoreApplication::instance())
            connect(application, &QCoreApplication::aboutToQuit, this, [this] { m_stop.request_stop(); });
    }

    // A paced wait; false when the run was cancelled before or during it.
    QCoro::Task<bool> wait(std::chrono::milliseconds interval) {
        if (m_cancelled)
            co_return false;
        QTimer timer;
        timer.setSingleShot(true);
        m_timer = &timer;
        timer.start(interval);
        co_await &timer;
        m_timer = nullptr;
        co_return !m_cancelled;
    }

    void cancel() {
        m_cancelled = true;
        if (m_timer)
            m_timer->start(0);
    }

    // Fetches the files of `repo` that match `patterns` into the hub cache on a worker thread, moving the
    // page's bar from `from` towards `to` with the bytes transferred. Failures are left to the engine that
    // loads the model next, which meets the same cache and the same network and reports them its own way.
    QCoro::Task<> fetch(std::string repo, std::vector<std::string> patterns, double from, double to) {
        m_transferFrom = from;
        m_transferTo = to;
        m_transferring = true;
        QPointer<Run> self(this);
        QFuture<void> job = QtConcurrent::run(
            QThreadPool::globalInstance(), [self, repo, patterns, stop = m_stop.get_token()] {
                HubClient hub(HubConfig::fromEnvironment());
                const auto report = [self](const HubProgress& progress) {
                    const std::uint64_t done = progress.bytesDone;
                    const std::uint64_t total = progress.bytesTotal;
                    QMetaObject::invokeMethod(
                        self.data(),
                        [self, done, total] {
                            if (self)
                                self->reportTransfer(done, total);
                        },
                        Qt::QueuedConnection);
                };
                // Not even an exception ends the run here: the engine meets the same cache next.
                try {
                    (void)hub.ensureMatchingFiles(repo, "main", patterns, report, stop);
                } catch (...) {
                }
            });
        co_await job;
        m_transferring = false;
        if (m_page)
            m_page->setTransferText(QString());
    }

private:
    void reportTransfer(std::uint64_t done, std::uint64_t total) {
        // Files already in the cache transfer nothing: the bar keeps the step's own values then.
        if (!m_transferring || !m_page || total == 0 || done == 0)
            return;
        m_page->setDownloadProgress(transferProgress(m_transferFrom, m_transferTo, done, total));
        const QLocale locale(QLocale::English);
        m_page->setTransferText(
            QStringLiteral("%1 of %2")
                .arg(locale.formattedDataSize(qint64(done), 1, QLocale::DataSizeSIFormat),
                     locale.formattedDataSize(qint64(total), 1, QLocale::DataSizeSIFormat)));
    }

    QPointer<OnboardingDownloadViewModel> m_page;
    QTimer* m_timer = nullptr;
    bool m_cancelled = false;
    std::stop_source m_stop;
    bool m_transferring = false;
    double m_transferFrom = 0;
    double m_transferTo = 0;
};

OnboardingDownloadViewModel::OnboardingDownloadViewModel(QObject* parent)
    : QObject(parent), m_transcriptionService(&TranscriptionService::shared()) {}

OnboardingDownloadViewModel::~OnboardingDownloadViewModel() = default;

void OnboardingDownloadViewModel::setEnableDiarization(bool enabled) {
    if (m_enableDiarization == enabled)
        return;
    m_enableDiarization = enabled;
    emit enableDiarizationChanged();
}

void OnboardingDownloadViewModel::setEnableSummary(bool enabled) {
    if (m_enableSummary == enabled)
        return;
    m_enableSummary = enabled;
    emit enableSummaryChanged();
}

void OnboardingDownloadViewModel::setDownloadDiarizerModel(bool download) {
    if (m_downloadDiarizerModel == download)
        return;
    m_downloadDiarizerModel = download;
    emit downloadDiarizerModelChanged();
}

void OnboardingDownloadViewModel::setDownloadSummaryModel(bool download) {
    if (m_downloadSummaryModel == download)
        return;
    m_downloadSummaryModel = download;
    emit downloadSummaryModelChanged();
}

int OnboardingDownloadViewModel::downloadPercentage() const {
    return int(std::trunc(m_downloadProgress * 100));
}

void OnboardingDownloadViewModel::setPacedWaitMilliseconds(int milliseconds) {
    milliseconds = std::max(0, milliseconds);
    if (m_pacedWait.count() == milliseconds)
        return;
    m_pacedWait = std::chrono::milliseconds(milliseconds);
    emit pacedWaitMillisecondsChanged();
}

void OnboardingDownloadViewModel::setTranscriptionService(TranscriptionService* service) {
    m_transcriptionService = service;
}

void OnboardingDownloadViewModel::syncModelSelection() {
    setDownloadDiarizerModel(m_enableDiarization);
    setDownloadSummaryModel(m_enableSummary);
}

void OnboardingDownloadViewModel::startDownload() {
    // The button is gone once pressed; a second call (a double click that got through) starts nothing.
    if (m_isDownloading)
        return;
    setIsDownloading(true);
    setErrorMessage(QString());
    Plan plan;
    plan.diarizerStep = m_enableDiarization && m_downloadDiarizerModel;
    plan.summaryStep = m_enableSummary && m_downloadSummaryModel;
    plan.totalSteps = 1 + (plan.diarizerStep ? 1 : 0) + (plan.summaryStep ? 1 : 0);
    plan.pacedWait = m_pacedWait;
    setTotalSteps(plan.totalSteps);
    setCurrentStep(0);

    auto run = std::make_shared<Run>(QPointer(this));
    m_run = run;
    // Nobody awaits the run: it goes on by itself on the GUI thread's event loop, also after the page is
    // gone.
    performDownload(QPointer(this), run, plan, m_transcriptionService);
}

void OnboardingDownloadViewModel::cancelPacedWaits() {
    if (auto run = m_run.lock())
        run->cancel();
}

double OnboardingDownloadViewModel::transferProgress(double from, double to, std::uint64_t done,
                                                     std::uint64_t total) {
    if (total == 0)
        return from;
    const double fraction = std::clamp(double(done) / double(total), 0.0, 1.0);
    return from + (to - from) * fraction;
}

QCoro::Task<> OnboardingDownloadViewModel::performDownload(QPointer<OnboardingDownloadViewModel> self,
                                                           std::shared_ptr<Run> run, Plan plan,
                                                           QPointer<TranscriptionService> service) {
    const double steps = plan.totalSteps;

    // 1. The speech model. The start value is not divided by the number of steps.
    if (self) {
        self->setCurrentStep(1);
        self->setCurrentDownload(QStringLiteral("Downloading Whisper transcription model..."));
        self->setDownloadProgress(0.05);
    }

    // 2. Eight paced updates before anything is fetched.
    for (int i = 1; i <= pacedUpdates; ++i) {
        QCoro::Task<bool> wait = run->wait(plan.pacedWait);
        const bool waited = co_await std::move(wait);
        if (!waited) {
            if (self)
                self->handleDownloadError(QStringLiteral("The download was cancelled."));
            co_return;
        }
        if (self)
            self->setDownloadProgress((1.0 / steps) * (i / 10.0));
    }

    // 3. The speech model's files (with their bytes on the bar up to the step's end), then the set-up that
    // loads it and, unless the setting is off, the diarizer. The set-up never fails to its caller; its
    // outcome is the service's own status.
    {
        QCoro::Task<> fetch = run->fetch(TranscriptionService::speechModelRepository, kSpeechModelFiles,
                                         0.8 / steps, 1.0 / steps);
        co_await std::move(fetch);
    }
    if (service) {
        QCoro::Task<> setup = service->setup();
        co_await std::move(setup);
    }

    // 4.
    if (self)
        self->setDownloadProgress(1.0 / steps);

    // 5. The diarizer: loaded by the set-up already, shown as its own step.
    if (plan.diarizerStep && self) {
        self->setCurrentStep(2);
        self->setCurrentDownload(QStringLiteral("Downloading speaker diarization model..."));
        self->setDownloadProgress(2.0 / steps);
    }

    // 6. The language model, always the last step: a throw-away summary loads (and first downloads) it.
    if (plan.summaryStep) {
        const double warmUp = (steps - 0.5) / steps;
        if (self) {
            self->setCurrentStep(plan.totalSteps);
            self->setCurrentDownload(QStringLiteral("Downloading Llama summary model..."));
            self->setDownloadProgress(warmUp);
        }
        auto summarizer = std::make_unique<SummarizationService>();
        {
            QCoro::Task<> fetch =
                run->fetch(summarizer->modelId().toStdString(), kSummaryModelFiles, warmUp, 1.0);
            co_await std::move(fetch);
        }
        {
            // Only the download matters: the answer and any error are dropped.
            QCoro::Task<engines::core::Result<QString>> summary =
                summarizer->summarize(QStringLiteral("test"));
            const engines::core::Result<QString> ignored = co_await std::move(summary);
            (void)ignored;
        }
        {
            QCoro::Task<> unload = summarizer->unloadModel();
            co_await std::move(unload);
        }
        summarizer.reset();
    }

    // 7., 8.
    if (self) {
        self->setDownloadProgress(1.0);
        self->setDownloadComplete(true);
        self->setIsDownloading(false);
    }
}

void OnboardingDownloadViewModel::handleDownloadError(const QString& description) {
    setErrorMessage(QStringLiteral("Download failed: ") + description);
    setIsDownloading(false);
}

void OnboardingDownloadViewModel::setIsDownloading(bool value) {
    if (m_isDownloading == value)
        return;
    m_isDownloading = value;
    emit isDownloadingChanged();
}

void OnboardingDownloadViewModel::setDownloadProgress(double value) {
    if (m_downloadProgress == value)
        return;
    m_downloadProgress = value;
    emit downloadProgressChanged();
}

void OnboardingDownloadViewModel::setCurrentDownload(const QString& value) {
    if (m_currentDownload == value)
        return;
    m_currentDownload = value;
    emit currentDownloadChanged();
}

void OnboardingDownloadViewModel::setCurrentStep(int value) {
    if (m_currentStep == value)
        return;
    m_currentStep = value;
    emit currentStepChanged();
}

void OnboardingDownloadViewModel::setTotalSteps(int value) {
    if (m_totalSteps == value)
        return;
    m_totalSteps = value;
    emit totalStepsChanged();
}

void OnboardingDownloadViewModel::setDownloadComplete(bool value) {
    if (m_downloadComplete == value)
        return;
    m_downloadComplete = value;
    emit downloadCompleteChanged();
}

void OnboardingDownloadViewModel::setErrorMessage(const QString& value) {
    if (m_errorMessage == value)
        return;
    m_errorMessage = value;
    emit errorMessageChanged();
}

void OnboardingDownloadViewModel::setTransferText(const QString& value) {
    if (m_transferText == value)
        return;
    m_transferText = value;
    emit transferTextChanged();
}

} // namespace vantaro::onboarding
