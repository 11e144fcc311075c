#pragma once

#include "engines/core/Result.h"
#include "engines/diarization/Diarizer.h"
#include "engines/speech/Whisper.h"
#include "services/TranscriptAssembly.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <QCoroTask>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vantaro::services {

// Turns a recording's two audio files into the speaker-labelled transcript with the on-device speech engine
// (Whisper large-v3) and the diarizer, and publishes how far loading those models has come.
//
// One per process (shared()), living on the GUI thread: every property is read and written there, and
// setup() and transcribe() must be called there too. The engines' work runs on the service's own worker
// pool while the coroutines wait without blocking the event loop. Models load lazily (setup(), or a
// transcription that finds them missing) and are dropped by unloadModels(); a run that still uses them keeps
// them alive until it ends.
class TranscriptionService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString currentStatus READ currentStatus NOTIFY currentStatusChanged)
    Q_PROPERTY(double loadingProgress READ loadingProgress NOTIFY loadingProgressChanged)
    Q_PROPERTY(QString detailedStatus READ detailedStatus NOTIFY detailedStatusChanged)
    Q_PROPERTY(bool hasSpeechRecognizer READ hasSpeechRecognizer NOTIFY speechRecognizerChanged)
    Q_PROPERTY(bool hasDiarizer READ hasDiarizer NOTIFY diarizerChanged)

public:
    using Error = engines::core::Error;
    template <typename T>
    using Result = engines::core::Result<T>;

    static constexpr const char* errorDomain = "TranscriptionService";
    // The speech model could not be loaded, not even by the automatic reload of a run.
    static constexpr int modelLoadFailedCode = 1;
    // An engine stopped with an exception (out of memory, say) rather than an error of its own.
    static constexpr int engineStoppedCode = 2;
    // The speech model the service runs, and its repository in the model hub (whose cache folder the set-up
    // probes).
    static constexpr const char* speechModelName = "large-v3";
    static constexpr const char* speechModelRepository = "openai/whisper-large-v3";
    // The user setting that switches diarization off when it holds a Boolean false.
    static constexpr const char* diarizationSettingKey = "enableSpeakerDiarization";

    // The process-wide instance, created on first use (on the GUI thread's side) and kept until the process
    // ends.
    static TranscriptionService& shared();

    // An instance of its own (tools and tests); the application uses shared(). Loads nothing.
    explicit TranscriptionService(QObject* parent = nullptr);
    // Waits for engine work still running on the service's pool. An instance must outlive its set-ups and
    // runs (shared() is never destroyed).
    ~TranscriptionService() override;

    bool isReady() const { return m_isReady; }
    QString currentStatus() const { return m_currentStatus; }
    double loadingProgress() const { return m_loadingProgress; }
    QString detailedStatus() const { return m_detailedStatus; }

    // The loaded engines; empty when not loaded (or, for the diarizer, when diarization was switched off at
    // set-up). Whoever holds a copy keeps that engine alive.
    std::shared_ptr<const engines::speech::WhisperEngine> speechRecognizer() const {
        return m_speechRecognizer;
    }
    std::shared_ptr<engines::diarization::Diarizer> diarizer() const { return m_diarizer; }
    bool hasSpeechRecognizer() const { return m_speechRecognizer != nullptr; }
    bool hasDiarizer() const { return m_diarizer != nullptr; }

    // Loads the speech model (downloading it into the hub cache when missing) and, unless the setting
    // switches diarization off, the diarizer, reporting each step through the status properties and the
    // console. Never fails to its caller: a failure shows as "Error loading models" with the error's
    // description and leaves isReady as it was. Overlapping calls all run to their end; the later assignment
    // wins.
    QCoro::Task<> setup();

    // Drops both engines and marks the service not ready at once; the status texts turn to "Models unloaded"
    // in a job queued on the GUI thread. Cancels nothing: a running transcription keeps its engines.
    void unloadModels();

    // Transcribes both files (reloading the models first when they are missing or not ready), diarizes the
    // system-audio file when the setting allows it and a diarizer is loaded, and assembles the transcript and
    // its speaker list. language: a code such as "en"; none lets the engine detect it. Fails with the
    // load-failure error (errorDomain, modelLoadFailedCode) or an engine's error unchanged (engineStoppedCode
    // when it threw); before a failure is returned every engine job of the run has ended (a running one is
    // cancelled first). Never throws.
    QCoro::Task<Result<AssembledTranscript>> transcribe(QUrl systemAudioURL, QUrl micAudioURL,
                                                        std::optional<QString> language, QString userName);

    // The decoding options of both files: the engine's defaults with the language set, a start temperature of
    // 0.2, special tokens removed from the texts and a no-speech threshold of 0.9.
    static engines::speech::DecodingOptions decodingOptions(const std::optional<QString>& language);

    // The error as the console shows it: "Error Domain=D Code=N \"message\"".
    static QString fullDescription(const Error& error);

    // The configuration the next set-up gives its diarizer (default: the diarizer's default offline one).
    // For tools and tests; the application never changes it.
    void setDiarizerConfiguration(const engines::diarization::DiarizerConfiguration& configuration);

    // Whether a window that fails the decoding's quality thresholds is decoded again at higher temperatures
    // (on by default). For tools: random weights fail them in every window, and a benchmark of the road a
    // real model takes, where most windows pass, decodes each window once. The application never changes it.
    void setTemperatureFallback(bool enabled);

    // Diagnostics of a run's engine jobs for tools and tests. The observer is called on the job's worker
    // thread when a job starts and when it ends (with its error, if any); it must be thread-safe. Set it
    // before a run starts.
    enum class EngineJob { systemTranscription, diarization, micTranscription };
    struct EngineJobEvent {
        EngineJob job;
        bool started = false; // false: the job has ended
        std::optional<Error> error;
    };
    using EngineJobObserver = std::function<void(const EngineJobEvent&)>;
    void setEngineJobObserver(EngineJobObserver observer);

signals:
    void isReadyChanged();
    void currentStatusChanged();
    void loadingProgressChanged();
    void detailedStatusChanged();
    // Emitted on every write, also when the same engine (or none again) is written.
    void speechRecognizerChanged();
    void diarizerChanged();

private:
    struct RunJob;

    void updateStatus(const QString& status, const QString& detail, double progress);
    void failSetup(const Error& error);
    bool diarizationEnabled() const;
    RunJob startTranscription(EngineJob role, const std::filesystem::path& audioFile,
                              const engines::speech::DecodingOptions& options,
                              std::shared_ptr<const engines::speech::WhisperEngine> engine);
    static QFuture<Result<std::vector<engines::diarization::SpeakerTurn>>>
    startDiarization(QThreadPool& pool, std::shared_ptr<engines::diarization::Diarizer> diarizer,
                     std::filesystem::path systemPath, std::shared_ptr<const EngineJobObserver> observer);

    void setIsReady(bool value);
    void setCurrentStatus(const QString& value);
    void setLoadingProgress(double value);
    void setDetailedStatus(const QString& value);
    void setSpeechRecognizer(std::shared_ptr<const engines::speech::WhisperEngine> engine);
    void setDiarizer(std::shared_ptr<engines::diarization::Diarizer> diarizer);

    bool m_isReady = false;
    QString m_currentStatus = QStringLiteral("Ready to load");
    double m_loadingProgress = 0;
    QString m_detailedStatus = QStringLiteral("Models will load on first transcription");
    std::shared_ptr<const engines::speech::WhisperEngine> m_speechRecognizer;
    std::shared_ptr<engines::diarization::Diarizer> m_diarizer;

    engines::diarization::DiarizerConfiguration m_diarizerConfiguration;
    bool m_temperatureFallback = true;
    std::shared_ptr<const EngineJobObserver> m_observer;
    QThreadPool m_pool; // engine work: model loading, transcriptions, diarization, assembly
};

} // namespace vantaro::services
