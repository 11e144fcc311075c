#include "services/TranscriptionService.h"

#include "engines/core/AudioDecoder.h"
#include "engines/core/HubClient.h"
#include "platform/console/Console.h"
#include "platform/settings/UserDefaults.h"
#include "services/EngineJob.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QtConcurrent>

#include <QCoroFuture>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <system_error>

namespace vantaro::services {

namespace speech = engines::speech;
namespace diarization = engines::diarization;
using engines::core::Error;
using engines::core::Result;
using platform::printLine;

using SpeechResults = std::vector<speech::TranscriptionResult>;

// What one file of a run gave: its recognized speech and, for a file that ends early, where it ends.
struct FileTranscription {
    SpeechResults results;
    std::optional<double> endsEarlyAt;
};

// One file transcription of a run: its future and the switch that cancels it.
struct TranscriptionService::RunJob {
    std::stop_source stop;
    QFuture<Result<FileTranscription>> future;
};

namespace {

// A block-scoped object captured by a lambda inside a coroutine reaches the lambda corrupted with GCC 12 (the
// diarizer received garbage settings); building the job in a plain function keeps the copy intact.
QFuture<Result<std::shared_ptr<diarization::Diarizer>>>
createDiarizer(QThreadPool& pool, diarization::DiarizerConfiguration configuration) {
    return runEngineJob(&pool, TranscriptionService::errorDomain, TranscriptionService::engineStoppedCode,
                        [configuration = std::move(configuration)] {
                            return std::make_shared<diarization::Diarizer>(configuration);
                        });
}

void log(const QString& message) {
    printLine(QStringLiteral("🔵 [TranscriptionService] ") + message);
}

// progress × 100 in its shortest round-trip form, with at least one fractional digit ("10.0", "60.0").
QString percentText(double progress) {
    const double percent = progress * 100.0;
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Exponent forms, "inf" and "nan" stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

// A file URL as the engines' path (the file-system encoding of the local path); a URL without a scheme is
// taken as a plain path.
std::filesystem::path filePath(const QUrl& url) {
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::PreferLocalFile);
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QList<RecognitionResult> recognitionResults(const SpeechResults& results) {
    QList<RecognitionResult> converted;
    converted.reserve(qsizetype(results.size()));
    for (const speech::TranscriptionResult& result : results) {
        RecognitionResult window;
        window.segments.reserve(qsizetype(result.segments.size()));
        for (const speech::TranscriptionSegment& segment : result.segments)
            window.segments.append({segment.start, segment.end, QString::fromStdString(segment.text)});
        converted.append(std::move(window));
    }
    return converted;
}

QList<SpeakerTurn> speakerTurns(const std::vector<diarization::SpeakerTurn>& turns) {
    QList<SpeakerTurn> converted;
    converted.reserve(qsizetype(turns.size()));
    for (const diarization::SpeakerTurn& turn : turns)
        converted.append({QString::fromStdString(turn.speaker), turn.start, turn.end});
    return converted;
}

// Decodes one file of a recording and transcribes it. A file cut short (a full disk, a crash) is transcribed
// up to where it ends, and says so; a file that is no audio fails with the decoder's error.
Result<FileTranscription> transcribeFile(const speech::WhisperEngine& engine,
                                         const std::filesystem::path& file,
                                         const speech::DecodingOptions& options, std::stop_token stop) {
    engines::core::AudioDecoder::Options decodeOptions;
    decodeOptions.isCancelled = [stop] { return stop.stop_requested(); };
    decodeOptions.acceptTruncated = true;
    engines::core::AudioDecodeResult audio = engines::core::AudioDecoder::decodeFile(file, decodeOptions);
    if (!audio.ok()) {
        // A stop while decoding is the engine's cancellation, as when the engine reads the file itself.
        if (stop.stop_requested())
            return Error{speech::whisperErrorDomain, int(speech::WhisperError::cancelled),
                         "The transcription was cancelled"};
        return Error{audio.error->domain, audio.error->code, audio.error->message};
    }
    FileTranscription transcription;
    if (audio.cutShort)
        transcription.endsEarlyAt = audio.durationSeconds();
    Result<SpeechResults> results = engine.transcribe(audio.samples, options, stop);
    if (!results)
        return results.error();
    transcription.results = std::move(*results);
    return transcription;
}

void notify(const std::shared_ptr<const TranscriptionService::EngineJobObserver>& observer,
            TranscriptionService::EngineJob job, bool started, std::optional<Error> error = std::nullopt) {
    if (observer && *observer)
        (*observer)({job, started, std::move(error)});
}

} // namespace

TranscriptionService& TranscriptionService::shared() {
    // Never destroyed: engine jobs may still be running when the process ends.
    static TranscriptionService* const instance = [] {
        auto* service = new TranscriptionService;
        if (QCoreApplication* app = QCoreApplication::instance())
            service->moveToThread(app->thread());
        return service;
    }();
    return *instance;
}

TranscriptionService::TranscriptionService(QObject* parent)
    : QObject(parent), m_diarizerConfiguration(diarization::DiarizerConfiguration::defaultOffline()) {
    // Up to three engine jobs of one run overlap, and a set-up may load models beside them; each job spreads
    // its arithmetic over the engines' own kernel threads.
    m_pool.setMaxThreadCount(4);
    log(QStringLiteral("init() called - lazy loading enabled, no models loaded yet"));
}

TranscriptionService::~TranscriptionService() {
    m_pool.waitForDone();
}

QString TranscriptionService::fullDescription(const Error& error) {
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
        .arg(QString::fromStdString(error.domain))
        .arg(error.code)
        .arg(QString::fromStdString(error.message));
}

void TranscriptionService::setDiarizerConfiguration(const diarization::DiarizerConfiguration& configuration) {
    m_diarizerConfiguration = configuration;
}

void TranscriptionService::setTemperatureFallback(bool enabled) {
    m_temperatureFallback = enabled;
}

void TranscriptionService::setEngineJobObserver(EngineJobObserver observer) {
    m_observer = std::make_shared<const EngineJobObserver>(std::move(observer));
}

bool TranscriptionService::diarizationEnabled() const {
    // Only a Boolean false switches it off; absent, true or a value of another kind leave it on.
    const QVariant value =
        platform::UserDefaults::standard().value(QString::fromLatin1(diarizationSettingKey));
    return !(value.typeId() == QMetaType::Bool && !value.toBool());
}

speech::DecodingOptions TranscriptionService::decodingOptions(const std::optional<QString>& language) {
    speech::DecodingOptions options;
    if (language)
        options.language = language->toStdString();
    options.temperature = 0.2f;
    options.skipSpecialTokens = true;
    options.noSpeechThreshold = 0.9f;
    return options;
}

// ---- Models and status ----

void TranscriptionService::updateStatus(const QString& status, const QString& detail, double progress) {
    log(QStringLiteral("updateStatus called: '") + status + QStringLiteral("' at ") + percentText(progress) +
        QStringLiteral("%"));
    setCurrentStatus(status);
    setDetailedStatus(detail);
    setLoadingProgress(progress);
    log(QStringLiteral("updateStatus applied"));
}

QCoro::Task<> TranscriptionService::setup() {
    log(QStringLiteral("setup() started"));

    // Only chooses the next line: whether the model is probably fetched now or read from the cache.
    const engines::core::HubClient hub;
    const auto cacheFolder = hub.repositoryFolder(speechModelRepository);
    std::error_code probeError;
    if (cacheFolder.ok() && std::filesystem::is_directory(*cacheFolder, probeError))
        log(QStringLiteral("Found existing Whisper model cache at ") +
            QString::fromStdString(cacheFolder->string()));
    else
        log(QStringLiteral("No Whisper model cache found - the model will be downloaded"));

    log(QStringLiteral("Updating status to 'Loading Whisper Model'"));
    updateStatus(QStringLiteral("Loading Whisper Model"),
                 QStringLiteral("Downloading Whisper large-v3 (may take 2-3 min on first run)..."), 0.1);

    log(QStringLiteral("Creating Whisper speech engine (%1)...").arg(QLatin1String(speechModelName)));
    QFuture<Result<std::shared_ptr<speech::WhisperEngine>>> creation =
        runEngineJob(&m_pool, errorDomain, engineStoppedCode, [] {
            speech::WhisperCreateOptions options;
            options.model = speechModelName;
            return speech::WhisperEngine::create(options);
        });
    Result<std::shared_ptr<speech::WhisperEngine>> created = co_await creation;
    if (!created) {
        failSetup(created.error());
        co_return;
    }
    setSpeechRecognizer(std::move(*created));
    log(QStringLiteral("Whisper speech engine created successfully"));
    updateStatus(QStringLiteral("Whisper Loaded ✓"), QStringLiteral("Speech recognition ready"), 0.5);

    if (!diarizationEnabled()) {
        log(QStringLiteral("Diarization DISABLED - skipping model load (saves ~1-2GB RAM)"));
        setDiarizer(nullptr);
    } else {
        log(QStringLiteral("Starting Diarization initialization..."));
        updateStatus(QStringLiteral("Loading Diarization Models"),
                     QStringLiteral("Downloading speaker identification models (may take 1-2 min)..."), 0.6);
        log(QStringLiteral("Creating diarizer configuration..."));
        log(QStringLiteral("Creating diarizer..."));
        // Built off the GUI thread (its feature tables take a moment) and published before its models are
        // ready: a failed preparation leaves it in place.
        QFuture<Result<std::shared_ptr<diarization::Diarizer>>> diarizerCreation =
            createDiarizer(m_pool, m_diarizerConfiguration);
        Result<std::shared_ptr<diarization::Diarizer>> newDiarizer = co_await diarizerCreation;
        if (!newDiarizer) {
            failSetup(newDiarizer.error());
            co_return;
        }
        setDiarizer(std::move(*newDiarizer));
        log(QStringLiteral("Preparing diarization models..."));
        if (std::shared_ptr<diarization::Diarizer> diarizer = m_diarizer) {
            QFuture<Result<void>> preparation = runEngineJob(
                &m_pool, errorDomain, engineStoppedCode, [diarizer] { return diarizer->prepareModels({}); });
            Result<void> prepared = co_await preparation;
            if (!prepared) {
                failSetup(prepared.error());
                co_return;
            }
        }
        log(QStringLiteral("Diarization models prepared successfully"));
    }

    updateStatus(QStringLiteral("All Models Loaded ✓"), QStringLiteral("Ready to record and transcribe!"),
                 1.0);
    log(QStringLiteral("Setting isReady = true"));
    setCurrentStatus(QStringLiteral("Ready"));
    setDetailedStatus(QStringLiteral("All AI models loaded successfully"));
    setLoadingProgress(1.0);
    setIsReady(true);
    log(QStringLiteral("Setup completed successfully"));
}

void TranscriptionService::failSetup(const Error& error) {
    const QString description = fullDescription(error);
    printLine(QStringLiteral("🔴 [TranscriptionService] Error caught: ") + description);
    setCurrentStatus(QStringLiteral("Error loading models"));
    setDetailedStatus(QString::fromStdString(error.message));
    setLoadingProgress(0);
    printLine(QStringLiteral("Init error: ") + description);
}

void TranscriptionService::unloadModels() {
    setSpeechRecognizer(nullptr);
    setDiarizer(nullptr);
    setIsReady(false);
    printLine(QStringLiteral("♻️ [TranscriptionService] Models unloaded - RAM freed"));
    // The texts follow after the caller's current work, so what it shows meanwhile stays consistent.
    QMetaObject::invokeMethod(
        this,
        [this] {
            setCurrentStatus(QStringLiteral("Models unloaded"));
            setDetailedStatus(QStringLiteral("Ready to reload on next use"));
            setLoadingProgress(0);
        },
        Qt::QueuedConnection);
}

// ---- The transcription run ----

// Like createDiarizer: the job is built outside the coroutine so that its captures arrive intact.
QFuture<Result<std::vector<diarization::SpeakerTurn>>>
TranscriptionService::startDiarization(QThreadPool& pool, std::shared_ptr<diarization::Diarizer> diarizer,
                                       std::filesystem::path systemPath,
                                       std::shared_ptr<const EngineJobObserver> observer) {
    return runEngineJob(
        &pool, errorDomain, engineStoppedCode,
        [diarizer = std::move(diarizer), systemPath = std::move(systemPath), observer = std::move(observer)] {
            notify(observer, EngineJob::diarization, true);
            diarization::ProcessOptions options;
            options.acceptTruncatedAudio = true;
            Result<std::vector<diarization::SpeakerTurn>> turns = diarizer->process(systemPath, options);
            notify(observer, EngineJob::diarization, false,
                   turns ? std::nullopt : std::optional<Error>(turns.error()));
            return turns;
        });
}

TranscriptionService::RunJob
TranscriptionService::startTranscription(EngineJob role, const std::filesystem::path& audioFile,
                                         const speech::DecodingOptions& options,
                                         std::shared_ptr<const speech::WhisperEngine> engine) {
    RunJob job;
    const std::stop_token token = job.stop.get_token();
    auto observer = m_observer;
    job.future = runEngineJob(
        &m_pool, errorDomain, engineStoppedCode,
        [engine = std::move(engine), audioFile, options, token, observer, role]() mutable {
            // A recording taken in after a crash may lack a file: nothing was said into it.
            if (audioFile.empty())
                return Result<FileTranscription>(FileTranscription{});
            notify(observer, role, true);
            Result<FileTranscription> results = transcribeFile(*engine, audioFile, options, token);
            // Let go of the engine before the run hears of the end: an unloaded model is freed as soon as the
            // last job is done with it.
            engine.reset();
            notify(observer, role, false, results ? std::nullopt : std::optional<Error>(results.error()));
            return results;
        });
    return job;
}

QCoro::Task<Result<AssembledTranscript>> TranscriptionService::transcribe(QUrl systemAudioURL,
                                                                          QUrl micAudioURL,
                                                                          std::optional<QString> language,
                                                                          QString userName) {
    std::shared_ptr<const speech::WhisperEngine> recognizer = m_speechRecognizer;
    const bool wasReady = m_isReady;
    const bool diarizationOn = diarizationEnabled();

    if (!recognizer || !wasReady) {
        printLine(QStringLiteral("🔄 [TranscriptionService] Models not ready, auto-reloading..."));
        setCurrentStatus(QStringLiteral("Loading AI Models..."));
        setDetailedStatus(QStringLiteral("This may take 30-60 seconds on first use"));
        setLoadingProgress(0.1);
        // Awaited as a variable of its own: GCC 12 mishandles temporaries in co_await expressions.
        QCoro::Task<> reload = setup();
        co_await reload;
        recognizer = m_speechRecognizer;
        if (!recognizer)
            co_return engines::core::makeError(errorDomain, modelLoadFailedCode,
                                               "Failed to load the speech recognition model.");
    }
    const std::shared_ptr<diarization::Diarizer> diarizer = m_diarizer;

    setCurrentStatus(QStringLiteral("Processing Audio..."));

    speech::DecodingOptions options = decodingOptions(language);
    if (!m_temperatureFallback)
        options.temperatureFallbackCount = 0;
    const std::filesystem::path systemPath =
        systemAudioURL.isEmpty() ? std::filesystem::path() : filePath(systemAudioURL);
    const std::filesystem::path micPath =
        micAudioURL.isEmpty() ? std::filesystem::path() : filePath(micAudioURL);
    auto observer = m_observer;

    RunJob system = startTranscription(EngineJob::systemTranscription, systemPath, options, recognizer);

    Diarization diarizationResult;
    if (diarizationOn && diarizer && !systemPath.empty()) {
        QFuture<Result<std::vector<diarization::SpeakerTurn>>> diarizing =
            startDiarization(m_pool, diarizer, systemPath, observer);
        Result<std::vector<diarization::SpeakerTurn>> turns = co_await diarizing;
        if (!turns) {
            system.stop.request_stop();
            Result<FileTranscription> ended = co_await system.future;
            (void)ended;
            co_return turns.error();
        }
        diarizationResult = speakerTurns(*turns);
    }

    // The microphone waits for the diarization: the two would otherwise compete for the same cores.
    RunJob mic = startTranscription(EngineJob::micTranscription, micPath, options, recognizer);

    Result<FileTranscription> systemResults = co_await system.future;
    if (!systemResults) {
        mic.stop.request_stop();
        Result<FileTranscription> ended = co_await mic.future;
        (void)ended;
        co_return systemResults.error();
    }
    Result<FileTranscription> micResults = co_await mic.future;
    if (!micResults)
        co_return micResults.error();

    setCurrentStatus(QStringLiteral("Merging Transcripts..."));
    QFuture<Result<AssembledTranscript>> assembling =
        runEngineJob(&m_pool, errorDomain, engineStoppedCode,
                     [system = std::move(systemResults->results), diarizationResult,
                      mic = std::move(micResults->results), userName] {
                         return assembleTranscript(recognitionResults(system), diarizationResult,
                                                   recognitionResults(mic), userName);
                     });
    Result<AssembledTranscript> assembled = co_await assembling;
    if (assembled) {
        // Where the recording's audio ends first: a disk that filled up cuts both files at about the same
        // time.
        for (const std::optional<double>& end : {systemResults->endsEarlyAt, micResults->endsEarlyAt})
            if (end && (!assembled->audioEndsEarlyAt || *end < *assembled->audioEndsEarlyAt))
                assembled->audioEndsEarlyAt = end;
        setCurrentStatus(QStringLiteral("Ready"));
    }
    co_return assembled;
}

// ---- Observable state ----

void TranscriptionService::setIsReady(bool value) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_isReady == value)
        return;
    m_isReady = value;
    emit isReadyChanged();
}

void TranscriptionService::setCurrentStatus(const QString& value) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_currentStatus == value)
        return;
    m_currentStatus = value;
    emit currentStatusChanged();
}

void TranscriptionService::setLoadingProgress(double value) {
    Q_ASSERT(QThread::currentThread() == thread());
    // A NaN differs from everything, itself included.
    if (m_loadingProgress == value)
        return;
    m_loadingProgress = value;
    emit loadingProgressChanged();
}

void TranscriptionService::setDetailedStatus(const QString& value) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_detailedStatus == value)
        return;
    m_detailedStatus = value;
    emit detailedStatusChanged();
}

void TranscriptionService::setSpeechRecognizer(std::shared_ptr<const speech::WhisperEngine> engine) {
    Q_ASSERT(QThread::currentThread() == thread());
    m_speechRecognizer = std::move(engine);
    emit speechRecognizerChanged();
}

void TranscriptionService::setDiarizer(std::shared_ptr<diarization::Diarizer> diarizer) {
    Q_ASSERT(QThread::currentThread() == thread());
    m_diarizer = std::move(diarizer);
    emit diarizerChanged();
}

} // namespace vantaro::services
