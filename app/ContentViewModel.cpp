#include "app/ContentViewModel.h"

#include "app/MeetingDateFormat.h"
#include "app/OverlayWindowManager.h"
#include "platform/console/Console.h"
#include "platform/settings/SettingValue.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/FetchDescriptor.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/ui/FloatingPanel.h"
#include "services/AudioRecorder.h"
#include "services/InterruptedRecordings.h"
#include "services/Meeting.h"
#include "services/MicrophoneMonitorService.h"
#include "services/TranscriptionService.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLocale>
#include <QPromise>
#include <QQmlEngine>
#include <QThreadPool>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTask>

#include <functional>

namespace vantaro::app {

using platform::printLine;
using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using services::Meeting;

namespace {

const QString kSelectedLanguageKey = QStringLiteral("selectedLanguage");
const QString kAutoDetectKey = QStringLiteral("autoDetectMicrophone");
const QString kUserNameKey = QStringLiteral("userName");
const QString kAutoDeleteKey = QStringLiteral("autoDeleteAudio");
const QString kAutoLanguage = QStringLiteral("auto");
// A new meeting's transcript until its transcription has ended.
const QString kTranscriptPlaceholder = QStringLiteral("Loading AI models...");
// The transcript of a meeting whose transcription never ran to its end.
const QString kInterruptedTranscript = QStringLiteral(
    "Transcription failed: Vantaro ended before the recording was transcribed. Its audio files are kept.");

// The meeting's id as the console shows it: upper-case hexadecimal with hyphens.
QString idText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString errorText(const platform::store::StoreError& error) {
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
        .arg(platform::store::StoreError::domain)
        .arg(error.code)
        .arg(error.description());
}

// The meeting with meetingID in context; none when it is not there or the fetch failed.
Meeting* fetchMeeting(ModelContext& context, const QUuid& meetingID) {
    auto fetched =
        context.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), meetingID));
    if (!fetched || fetched.value().isEmpty())
        return nullptr;
    return fetched.value().first();
}

// A new meeting, inserted into context, for a recording that ended now: the system file is its audio.
Meeting* insertRecordedMeeting(ModelContext& context, const QUrl& systemURL, const QString& transcript) {
    const QDateTime now = QDateTime::currentDateTime();
    auto* meeting = new Meeting(ContentViewModel::meetingTitle(now, QLocale()), now, 0, QString());
    meeting->setAudioFilePath(systemURL.toLocalFile());
    meeting->setTranscript(transcript);
    context.insert(meeting);
    return meeting;
}

// Saves context; a failure is written to the console. Returns whether it saved.
bool saveMeetings(ModelContext& context) {
    const auto saved = context.save();
    if (!saved)
        printLine(QStringLiteral("❌ [ContentView] Failed to save meeting: ") + errorText(saved.error()));
    return saved.ok();
}

// Runs work on a pool thread; the future resumes an awaiting coroutine on its own thread.
template <typename T>
QFuture<T> runOnWorker(std::function<T()> work) {
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// Removed when the removal succeeds, or when nothing is left at the path (already gone, never written, or
// no file at all: a recording taken in after a crash may lack one).
bool removeFile(const QString& path) {
    return path.isEmpty() || QFile::remove(path) || !QFileInfo::exists(path);
}

// The recording files that are spoken for: those of the meetings in context (a meeting names the system file,
// its microphone file goes with it) and those of the recorder's current or last recording.
QSet<QString> claimedRecordingFiles(ModelContext& context, const services::AudioRecorder& recorder) {
    QSet<QString> claimed;
    const auto claim = [&](const QString& path) {
        if (path.isEmpty())
            return;
        claimed.insert(path);
        const QString partner = services::partnerRecordingPath(path);
        if (!partner.isEmpty())
            claimed.insert(partner);
    };
    if (auto meetings = context.fetch<Meeting>(FetchDescriptor::of<Meeting>()))
        for (Meeting* meeting : meetings.value())
            claim(meeting->audioFilePath().value_or(QString()));
    claim(recorder.systemRecordingURL().toLocalFile());
    claim(recorder.micRecordingURL().toLocalFile());
    return claimed;
}

// The job of a stored meeting: its files, and the language and speaker name as the settings hold them now.
ContentViewModel::TranscriptionJob makeJob(ModelContext& context, const Meeting& meeting,
                                           const QString& systemAudioPath, const QString& micAudioPath,
                                           bool stored) {
    ContentViewModel::TranscriptionJob job;
    job.meetingID = meeting.id();
    job.systemAudioPath = systemAudioPath;
    job.micAudioPath = micAudioPath;
    job.language = ContentViewModel::transcriptionLanguage(
        platform::SettingValue(platform::UserDefaults::standard(), kSelectedLanguageKey, kAutoLanguage)
            .value()
            .toString());
    job.userName = ContentViewModel::localSpeakerName();
    job.container = context.container()->shared_from_this();
    job.meetingStored = stored;
    return job;
}

} // namespace

ContentViewModel::ContentViewModel(QObject* parent)
    : QObject(parent), m_recorder(services::AudioRecorder::shared()) {
    auto& defaults = platform::UserDefaults::standard();
    m_selectedLanguage = new platform::SettingValue(defaults, kSelectedLanguageKey, kAutoLanguage, this);
    m_autoDetectMicrophone = new platform::SettingValue(defaults, kAutoDetectKey, true, this);
    m_lastAutoDetect = autoDetectMicrophone();
    connect(m_selectedLanguage, &platform::SettingValue::valueChanged, this,
            &ContentViewModel::selectedLanguageChanged);
    connect(m_autoDetectMicrophone, &platform::SettingValue::valueChanged, this,
            &ContentViewModel::autoDetectSettingDidChange);
    // Only changes reach the handler, never the state the window finds when it appears.
    connect(m_recorder, &services::AudioRecorder::isRecordingChanged, this,
            [this] { handleRecordingStateChange(m_recorder->isRecording()); });
    connect(m_recorder, &services::AudioRecorder::recordingInterrupted, this, [this] {
        QCoro::Task<> keeping = keepInterruptedRecording();
        Q_UNUSED(keeping);
    });
}

ContentViewModel::~ContentViewModel() {
    // Nobody may go on being recorded without a panel and a Stop: a recording that outlives its window (a
    // sign-out) is stopped the way Stop does it, and its meeting is stored and transcribed all the same.
    if (m_recorder->isRecording() && !m_isProcessingStop) {
        QCoro::Task<> finishing = finishStop(nullptr, m_recorder, m_modelContext);
        Q_UNUSED(finishing);
    }
    if (m_overlayManager && m_overlayManager->recordingOverlayPanel())
        m_overlayManager->recordingOverlayPanel()->close();
}

void ContentViewModel::componentComplete() {
    if (m_overlayManager)
        return;
    if (QQmlEngine* engine = qmlEngine(this)) {
        m_overlayManager = new OverlayWindowManager(*engine, this);
        emit overlayManagerChanged();
    }
    // The window is up with its store: recordings a crash left without a meeting become meetings now.
    if (m_modelContext) {
        QCoro::Task<> takingIn = takeInInterruptedRecordings(m_modelContext);
        Q_UNUSED(takingIn);
    }
}

QObject* ContentViewModel::modelContext() const {
    return m_modelContext;
}

void ContentViewModel::setModelContext(QObject* object) {
    auto* context = qobject_cast<ModelContext*>(object);
    if (m_modelContext == context)
        return;
    m_modelContext = context;
    delete m_meetings;
    m_meetings = nullptr;
    if (context)
        m_meetings =
            new platform::store::LiveQuery(context,
                                           FetchDescriptor::of<Meeting>().sortedBy(
                                               QStringLiteral("date"), platform::store::SortOrder::reverse),
                                           this);
    emit modelContextChanged();
    emit meetingsChanged();
}

QObject* ContentViewModel::meetings() const {
    return m_meetings;
}

QObject* ContentViewModel::selectedMeeting() const {
    return m_selectedMeeting;
}

void ContentViewModel::setSelectedMeeting(QObject* object) {
    auto* meeting = qobject_cast<Meeting*>(object);
    if (m_selectedMeeting == meeting)
        return;
    m_selectedMeeting = meeting;
    emit selectedMeetingChanged();
}

void ContentViewModel::setSelectedTab(Tab tab) {
    if (m_selectedTab == tab)
        return;
    m_selectedTab = tab;
    emit selectedTabChanged();
}

QString ContentViewModel::selectedLanguage() const {
    return m_selectedLanguage->value().toString();
}

bool ContentViewModel::autoDetectMicrophone() const {
    return m_autoDetectMicrophone->value().toBool();
}

QObject* ContentViewModel::overlayManagerObject() const {
    return m_overlayManager;
}

QObject* ContentViewModel::audioRecorderObject() const {
    return m_recorder;
}

void ContentViewModel::setIsProcessingStop(bool value) {
    if (m_isProcessingStop == value)
        return;
    m_isProcessingStop = value;
    emit isProcessingStopChanged();
}

// ---- Recording start and the life-cycle hooks ----

void ContentViewModel::startRecording() {
    // A start still under way is a duplicate too: the recorder must never run two start sequences.
    if (m_recorder->isRecording() || m_isStarting) {
        printLine(QStringLiteral("⚠️ [ContentView] Already recording, ignoring duplicate start"));
        return;
    }
    m_isStarting = true;
    QCoro::Task<> starting = runStart(QPointer<ContentViewModel>(this), m_recorder, m_modelContext);
    Q_UNUSED(starting);
}

QCoro::Task<> ContentViewModel::runStart(QPointer<ContentViewModel> window, services::AudioRecorder* recorder,
                                         QPointer<ModelContext> context) {
    QCoro::Task<> starting = recorder->startRecording();
    co_await starting;
    if (window) {
        window->m_isStarting = false;
        co_return;
    }
    // The window went away (a sign-out) while the start was under way: with no panel and no toolbar left to
    // stop it, the new recording ends at once and is kept like any stopped one.
    if (recorder->isRecording()) {
        QCoro::Task<> finishing = finishStop(nullptr, recorder, context);
        Q_UNUSED(finishing);
    }
}

void ContentViewModel::setupMicrophoneMonitoring() {
    auto& monitor = services::MicrophoneMonitorService::shared();
    QPointer<ContentViewModel> self(this);
    monitor.setOnMicrophoneActivated([self] {
        if (self)
            self->handleMicrophoneActivated();
    });
    if (autoDetectMicrophone())
        monitor.startMonitoring();
}

void ContentViewModel::autoDetectSettingDidChange() {
    const bool enabled = autoDetectMicrophone();
    if (enabled == m_lastAutoDetect)
        return;
    m_lastAutoDetect = enabled;
    emit autoDetectMicrophoneChanged();
    handleAutoDetectChange(enabled);
}

void ContentViewModel::handleAutoDetectChange(bool enabled) {
    auto& monitor = services::MicrophoneMonitorService::shared();
    if (enabled) {
        monitor.startMonitoring();
        return;
    }
    monitor.stopMonitoring();
    if (m_overlayManager)
        m_overlayManager->hideOverlay();
}

void ContentViewModel::handleRecordingStateChange(bool recording) {
    if (recording) {
        if (m_overlayManager) {
            QPointer<ContentViewModel> self(this);
            m_overlayManager->showRecordingOverlay(m_recorder, [self] {
                if (self)
                    self->stopRecording();
            });
        }
        return;
    }
    if (m_overlayManager) {
        if (platform::ui::FloatingPanel* panel = m_overlayManager->recordingOverlayPanel())
            panel->close();
        m_overlayManager->setRecordingOverlayPanel(nullptr);
    }
    services::MicrophoneMonitorService::shared().resetNotificationState();
}

void ContentViewModel::handleMicrophoneActivated() {
    if (m_recorder->isRecording()) {
        printLine(QStringLiteral("⏭️ [ContentView] Already recording, ignoring mic activation"));
        return;
    }
    printLine(QStringLiteral("🎤 [ContentView] Microphone activated - showing overlay"));
    if (!m_overlayManager)
        return;
    QPointer<ContentViewModel> self(this);
    m_overlayManager->showMeetingDetected(
        [self] {
            if (self)
                self->startRecording();
        },
        [] { services::MicrophoneMonitorService::shared().resetNotificationState(); });
}

// ---- Stop, finish and the background transcription ----

void ContentViewModel::stopRecording() {
    if (m_isProcessingStop) {
        printLine(QStringLiteral(
            "⚠️ [ContentView] stopRecording already in progress, ignoring duplicate call"));
        return;
    }
    setIsProcessingStop(true);
    QCoro::Task<> finishing = finishRecording();
    Q_UNUSED(finishing);
}

QCoro::Task<> ContentViewModel::finishRecording() {
    return finishStop(QPointer<ContentViewModel>(this), m_recorder, m_modelContext);
}

QCoro::Task<> ContentViewModel::finishStop(QPointer<ContentViewModel> self, services::AudioRecorder* recorder,
                                           QPointer<ModelContext> context) {
    // The window may go away while this waits (sign-out), or be gone already: the stopped recording is
    // stored and transcribed all the same.
    // A recorder that is not recording (a Stop that raced a start, or came after the recording ended) still
    // names the last recording's files: taking those again would store a second meeting for them, or
    // transcribe and delete files that are still being written.
    const bool wasRecording = recorder->isRecording();

    QCoro::Task<> stopping = recorder->stopRecording();
    co_await stopping;

    const QUrl systemURL = recorder->systemRecordingURL();
    const QUrl micURL = wasRecording ? recorder->micRecordingURL() : QUrl();
    if (!wasRecording || systemURL.isEmpty() || micURL.isEmpty() || !context) {
        if (self)
            self->setIsProcessingStop(false);
        co_return;
    }

    storeStoppedRecording(self, *context, systemURL, micURL);
}

QCoro::Task<> ContentViewModel::keepInterruptedRecording() {
    QPointer<ContentViewModel> self(this);
    QPointer<ModelContext> context = m_modelContext;
    const QUrl systemURL = m_recorder->systemRecordingURL();
    const QUrl micURL = m_recorder->micRecordingURL();
    // One stop is processed at a time: a recording started while the previous one is still being
    // transcribed waits for that job, as its Stop would.
    while (self && self->m_isProcessingStop) {
        auto processed = qCoro(self.data(), &ContentViewModel::isProcessingStopChanged);
        co_await processed;
    }
    if (!self || !context || systemURL.isEmpty() || micURL.isEmpty())
        co_return;
    self->setIsProcessingStop(true);
    storeStoppedRecording(self, *context, systemURL, micURL);
}

Meeting* ContentViewModel::storeStoppedRecording(QPointer<ContentViewModel> window, ModelContext& context,
                                                 const QUrl& systemURL, const QUrl& micURL) {
    Meeting* meeting = insertRecordedMeeting(context, systemURL, kTranscriptPlaceholder);
    const bool saved = saveMeetings(context);
    if (window)
        window->setSelectedMeeting(meeting);

    // The settings are read now, so a change made during the recording applies.
    TranscriptionJob job = makeJob(context, *meeting, systemURL.toLocalFile(), micURL.toLocalFile(), saved);
    if (window)
        emit window->transcriptionJobStarted(
            job.meetingID, job.language ? QVariant(*job.language) : QVariant(), job.userName);
    QCoro::Task<> transcribing = transcribeInBackground(window, std::move(job));
    Q_UNUSED(transcribing);
    return meeting;
}

QCoro::Task<> ContentViewModel::transcribeInBackground(QPointer<ContentViewModel> window,
                                                       TranscriptionJob job) {
    printLine(QStringLiteral("📝 [ContentView] Starting background transcription for ") +
              idText(job.meetingID));
    // A recording taken in after a crash may lack one of its files: the run reads no audio for it.
    const QUrl systemAudioURL =
        job.systemAudioPath.isEmpty() ? QUrl() : QUrl::fromLocalFile(job.systemAudioPath);
    const QUrl micAudioURL = job.micAudioPath.isEmpty() ? QUrl() : QUrl::fromLocalFile(job.micAudioPath);

    services::TranscriptionService& service = services::TranscriptionService::shared();
    QCoro::Task<services::TranscriptionService::Result<services::AssembledTranscript>> transcribing =
        service.transcribe(systemAudioURL, micAudioURL, job.language, job.userName);
    const services::TranscriptionService::Result<services::AssembledTranscript> result =
        co_await transcribing;

    if (result) {
        ModelContext context(job.container);
        QString transcript = result->transcript;
        const QString note = missingAudioNote(job.interrupted, result->audioEndsEarlyAt);
        if (!note.isEmpty())
            transcript += (transcript.isEmpty() ? QString() : QStringLiteral("\n\n")) + note;
        const TranscriptUpdate update =
            updateMeetingTranscript(context, job.meetingID, transcript, result->speakers);
        // The recording is deleted only once its transcript is kept, or when the user deleted the meeting.
        const bool filesMayGo =
            update == TranscriptUpdate::saved || (update == TranscriptUpdate::notFound && job.meetingStored);
        if (filesMayGo) {
            const QString systemPath = job.systemAudioPath;
            const QString micPath = job.micAudioPath;
            QFuture<bool> deleting = runOnWorker<bool>(
                [systemPath, micPath] { return deleteAudioFilesIfEnabled(systemPath, micPath); });
            const bool deletionRan = co_await deleting;
            if (deletionRan)
                clearAudioFilePath(context, job.meetingID);
        } else {
            printLine(
                QStringLiteral("⚠️ [ContentView] Transcript not stored, keeping the audio files: ") +
                job.systemAudioPath + QStringLiteral(", ") + job.micAudioPath);
        }
    } else {
        printLine(QStringLiteral("❌ [ContentView] Transcription failed: ") +
                  services::TranscriptionService::fullDescription(result.error()));
        ModelContext context(job.container);
        markTranscriptionFailed(context, job.meetingID, QString::fromStdString(result.error().message));
    }

    service.unloadModels();
    if (window) {
        window->setIsProcessingStop(false);
        emit window->transcriptionJobFinished();
    }
}

ContentViewModel::TranscriptUpdate ContentViewModel::updateMeetingTranscript(ModelContext& context,
                                                                             const QUuid& meetingID,
                                                                             const QString& transcript,
                                                                             const QStringList& speakers) {
    printLine(QStringLiteral("📝 [ContentView] Transcription finished. Updating meeting..."));
    auto fetched =
        context.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), meetingID));
    if (!fetched || fetched.value().isEmpty()) {
        printLine(QStringLiteral("❌ [ContentView] Meeting not found for ID: ") + idText(meetingID));
        return fetched ? TranscriptUpdate::notFound : TranscriptUpdate::fetchFailed;
    }
    Meeting* meeting = fetched.value().first();
    meeting->setTranscript(transcript);
    meeting->setDetectedSpeakers(speakers);
    const auto saved = context.save();
    printLine(QStringLiteral("📝 [ContentView] Meeting saved."));
    if (!saved) {
        printLine(QStringLiteral("❌ [ContentView] Failed to save meeting: ") + errorText(saved.error()));
        return TranscriptUpdate::saveFailed;
    }
    return TranscriptUpdate::saved;
}

bool ContentViewModel::deleteAudioFilesIfEnabled(const QString& systemAudioPath,
                                                 const QString& micAudioPath) {
    const QVariant autoDelete = platform::UserDefaults::standard().value(kAutoDeleteKey);
    if (autoDelete.typeId() == QMetaType::Bool && !autoDelete.toBool())
        return false;
    const bool systemRemoved = removeFile(systemAudioPath);
    const bool micRemoved = removeFile(micAudioPath);
    if (systemRemoved && micRemoved)
        printLine(QStringLiteral("🗑️ [ContentView] Audio files deleted for privacy"));
    return true;
}

void ContentViewModel::clearAudioFilePath(ModelContext& context, const QUuid& meetingID) {
    Meeting* meeting = fetchMeeting(context, meetingID);
    if (!meeting)
        return;
    meeting->setAudioFilePath(std::nullopt);
    saveMeetings(context);
}

void ContentViewModel::markTranscriptionFailed(ModelContext& context, const QUuid& meetingID,
                                               const QString& description) {
    Meeting* meeting = fetchMeeting(context, meetingID);
    if (!meeting)
        return;
    meeting->setTranscript(QStringLiteral("Transcription failed: ") + description);
    saveMeetings(context);
}

// ---- Quitting and starting again ----

Meeting* ContentViewModel::keepRecordingAtQuit(ModelContext& context) {
    services::AudioRecorder* recorder = services::AudioRecorder::shared();
    if (recorder->isStoppingRecording()) {
        // The stop's finish step resumes as soon as the files are done and stores the meeting itself.
        QEventLoop loop;
        connect(recorder, &services::AudioRecorder::isStoppingRecordingChanged, &loop, [&] {
            if (!recorder->isStoppingRecording())
                loop.quit();
        });
        if (recorder->isStoppingRecording())
            loop.exec();
        return nullptr;
    }
    if (!recorder->isRecording())
        return nullptr;
    printLine(
        QStringLiteral("⏹️ [ContentView] Quitting while recording: finishing and keeping the recording"));
    QCoro::waitFor(recorder->stopRecording());
    const QUrl systemURL = recorder->systemRecordingURL();
    const QUrl micURL = recorder->micRecordingURL();
    if (systemURL.isEmpty() || micURL.isEmpty())
        return nullptr;
    Meeting* meeting = insertRecordedMeeting(context, systemURL, kInterruptedTranscript);
    saveMeetings(context);
    return meeting;
}

int ContentViewModel::markInterruptedTranscriptions(ModelContext& context) {
    auto fetched = context.fetch<Meeting>(
        FetchDescriptor::of<Meeting>().where(QStringLiteral("transcript"), kTranscriptPlaceholder));
    if (!fetched || fetched.value().isEmpty())
        return 0;
    for (Meeting* meeting : fetched.value())
        meeting->setTranscript(kInterruptedTranscript);
    saveMeetings(context);
    return int(fetched.value().size());
}

QCoro::Task<> ContentViewModel::takeInInterruptedRecordings(QPointer<ModelContext> context) {
    services::AudioRecorder* recorder = services::AudioRecorder::shared();
    const std::optional<QString> folder = recorder->recordingsDirectory(nullptr);
    if (!folder || !context)
        co_return;
    const QSet<QString> claimedBefore = claimedRecordingFiles(*context, *recorder);
    const QString folderPath = *folder;
    QFuture<QList<services::InterruptedRecording>> finding =
        runOnWorker<QList<services::InterruptedRecording>>([folderPath, claimedBefore] {
            return services::findInterruptedRecordings(folderPath, claimedBefore);
        });
    const QList<services::InterruptedRecording> found = co_await finding;
    if (!context)
        co_return;

    // Spoken for again now: a recording may have started or stopped while the folder was read.
    const QSet<QString> claimed = claimedRecordingFiles(*context, *recorder);
    QList<Meeting*> meetings;
    QList<services::InterruptedRecording> recordings;
    for (const services::InterruptedRecording& recording : found) {
        if (claimed.contains(recording.audioFilePath()))
            continue;
        auto* meeting = new Meeting(meetingTitle(recording.start, QLocale()), recording.start,
                                    recording.durationSeconds, QString());
        meeting->setAudioFilePath(recording.audioFilePath());
        meeting->setTranscript(kTranscriptPlaceholder);
        context->insert(meeting);
        meetings.append(meeting);
        recordings.append(recording);
    }
    if (meetings.isEmpty())
        co_return;
    const bool saved = saveMeetings(*context);
    printLine(QStringLiteral("📥 [ContentView] Took in %1 recording(s) left by an interrupted run")
                  .arg(meetings.size()));

    QList<TranscriptionJob> jobs;
    for (qsizetype i = 0; i < meetings.size(); ++i) {
        TranscriptionJob job =
            makeJob(*context, *meetings[i], recordings[i].systemAudioPath, recordings[i].micAudioPath, saved);
        job.interrupted = true;
        jobs.append(std::move(job));
    }
    // One after the other: each run loads the models and unloads them when it ends.
    for (TranscriptionJob& job : jobs) {
        QCoro::Task<> transcribing = transcribeInBackground(QPointer<ContentViewModel>(), std::move(job));
        co_await transcribing;
    }
}

QString ContentViewModel::missingAudioNote(bool interrupted, std::optional<double> audioEndsEarlyAt) {
    if (interrupted)
        return QStringLiteral("⚠️ Vantaro ended during this recording: the transcript covers the audio "
                              "recorded until then.");
    if (audioEndsEarlyAt) {
        const qint64 seconds = qint64(*audioEndsEarlyAt);
        return QStringLiteral(
                   "⚠️ The recording's audio ends early, at %1:%2: the rest was not written, the "
                   "transcript covers the audio up to there.")
            .arg(seconds / 60)
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    return QString();
}

// ---- Inputs of the job ----

QString ContentViewModel::meetingTitle(const QDateTime& date, const QLocale& locale) {
    return QStringLiteral("Meeting ") + numericDateTimeText(date, locale);
}

QString ContentViewModel::localSpeakerName() {
    // An empty stored name is a name too: only a missing one (or one that is no text) falls back to "Me".
    const QVariant stored = platform::UserDefaults::standard().value(kUserNameKey);
    switch (stored.typeId()) {
    case QMetaType::QString:
        return stored.toString().isNull() ? QStringLiteral("") : stored.toString();
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Double:
        return platform::UserDefaults::standard().stringValue(kUserNameKey);
    default:
        return QStringLiteral("Me");
    }
}

std::optional<QString> ContentViewModel::transcriptionLanguage(const QString& selectedLanguage) {
    if (selectedLanguage == kAutoLanguage)
        return std::nullopt;
    return selectedLanguage;
}

} // namespace vantaro::app
