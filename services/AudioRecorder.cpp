/*
 * Records two audio files at once, one of system output and one of the microphone, each fed by its
 * own capture stream into its own file writer. startRecording waits for any stop in progress, then
 * startSequence asks for microphone access, queries the devices off the event loop, builds both
 * streams, names both files from one timestamp, starts both writers at a shared session time and
 * starts system capture. Capture threads hand buffers to deliver through per-source routes, whose
 * mutex-guarded copies of writer and input are kept in step by the setters. Failures from those
 * threads are posted back to the recorder's thread and acted on only if they concern the current
 * stream or writer. runStop serves both the user's stop and a failure-driven one, with
 * isStoppingRecording set for its whole length, while a one-second clock counts elapsed time
 * during recording.
 */
#include "services/AudioRecorder.h"

#include "platform/audio/CaptureDevices.h"
#include "platform/audio/CaptureStream.h"
#include "platform/console/Console.h"
#include "platform/files/PrivateFiles.h"
#include "platform/media/AudioFileWriter.h"
#include "platform/media/AudioWriterInput.h"
#include "platform/settings/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>
#include <QCoroSignal>

#include <charconv>
#include <chrono>
#include <cstring>

namespace vantaro::services {

using platform::printLine;
using platform::audio::CaptureDevices;
using platform::audio::CaptureError;
using platform::audio::CaptureStream;
using platform::media::AudioBuffer;
using platform::media::AudioFileWriter;
using platform::media::AudioWriterInput;
using platform::media::MediaError;

namespace {

const QString kSystemQueue = QStringLiteral("com.vantaro.system-audio");
const QString kMicQueue = QStringLiteral("com.vantaro.mic-audio");

} // namespace

// MARK: errors

RecorderError RecorderError::recorder(int code) {
    QString text;
    // A code outside the three named cases still gets kDomain, but an empty description.
    switch (code) {
    case kNoDisplay:
        text = QStringLiteral("No display found");
        break;
    case kMicrophoneNotFound:
        text = QStringLiteral("Microphone not found");
        break;
    case kMicrophonePermissionDenied:
        text = QStringLiteral("Microphone permission denied");
        break;
    }
    return RecorderError{QString::fromLatin1(kDomain), code, text};
}

RecorderError RecorderError::from(const CaptureError& error) {
    return RecorderError{error.domain, error.code, error.message};
}

RecorderError RecorderError::from(const MediaError& error) {
    return RecorderError{error.domain, error.code, error.message};
}

QString RecorderError::fullDescription() const {
    // For domain "FileSystem", code 13 and description "x" this gives: Error Domain=FileSystem
    // Code=13 "x".
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(domain).arg(code).arg(description);
}

// MARK: life

AudioRecorder* AudioRecorder::shared() {
    // Never destroyed: capture threads may still hold it while the process exits.
    static AudioRecorder* const instance = [] {
        auto* recorder = new AudioRecorder();
        // The instance is built on whichever thread first calls shared; moving it to the
        // application thread makes its queued lambdas and timers run there. Without an application
        // object it stays where it was made.
        if (QCoreApplication* app = QCoreApplication::instance(); app && recorder->thread() != app->thread())
            recorder->moveToThread(app->thread());
        return recorder;
    }();
    return instance;
}

AudioRecorder::AudioRecorder(QObject* parent) : QObject(parent) {}

AudioRecorder::~AudioRecorder() {
    printLine(QStringLiteral("♻️ [AudioRecorder] deinit called"));
    if (m_recordingTimer)
        m_recordingTimer->stop();
}

// With no function set, startSequence reads the system clock; the value is seconds since 1970 and
// only names the files.
void AudioRecorder::setTimeSource(std::function<double()> now) {
    m_now = std::move(now);
}

// MARK: clock

QString AudioRecorder::formattedTime(qint64 seconds) {
    // Minutes are not wrapped into hours: 65 seconds gives "01:05", 3725 gives "62:05".
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void AudioRecorder::startClock() {
    setElapsedSeconds(0);
    // Each start makes a new timer owned by the recorder; stopTimer schedules it for deletion.
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    const QPointer<AudioRecorder> weak(this);
    const QPointer<QTimer> firing(timer);
    // The timeout only posts the increment; the posted lambda checks again that this timer is
    // still the current one before counting.
    connect(timer, &QTimer::timeout, this, [weak, firing] {
        if (!weak)
            return;
        QMetaObject::invokeMethod(
            weak,
            [weak, firing] {
                // A tick queued just before the clock stopped must not count into the next idle or recording.
                if (weak && firing && weak->m_recordingTimer == firing)
                    weak->setElapsedSeconds(weak->m_elapsedSeconds + 1);
            },
            Qt::QueuedConnection);
    });
    timer->start();
    setRecordingTimer(timer);
}

// Clearing m_recordingTimer after the stop makes any tick already queued see a different timer and
// be dropped.
void AudioRecorder::stopTimer() {
    if (m_recordingTimer) {
        m_recordingTimer->stop();
        m_recordingTimer->deleteLater();
    }
    setRecordingTimer(nullptr);
    setElapsedSeconds(0);
}

// MARK: start

QCoro::Task<> AudioRecorder::startRecording() {
    // A second call while a start runs answers with its own startFinished at once, so each call
    // gets one, while the running start goes on.
    if (m_startRunning) {
        printLine(QStringLiteral("⚠️ [AudioRecorder] startRecording ignored - already starting"));
        emit startFinished();
        co_return;
    }
    m_startRunning = true;
    // The stopping caller reads the URLs after its stop and owns those files: a new start must neither
    // clear the URLs nor replace what the stop is still finishing.
    while (m_isStoppingRecording) {
        // A fresh signal awaitable is made each pass, and the flag is checked again, because the
        // signal also fires when the flag turns true.
        auto stopChanged = qCoro(this, &AudioRecorder::isStoppingRecordingChanged);
        co_await stopChanged;
    }
    co_await runStart();
    // Cleared only after runStart's error handling, so a start issued meanwhile is still refused.
    m_startRunning = false;
    emit startFinished();
}

// A failure only sets the error text and isRecording through handleStartError.
QCoro::Task<> AudioRecorder::runStart() {
    const std::optional<RecorderError> failure = co_await startSequence();
    if (failure)
        handleStartError(*failure);
}

// The access check runs on a pool thread so a slow answer does not block the event loop; only
// Granted counts as permission.
QCoro::Task<bool> AudioRecorder::requestMicrophonePermission() {
    // GCC 12 mishandles temporaries inside co_await expressions: every awaited future is a named local.
    QFuture<platform::audio::MicrophoneAccess> asking =
        QtConcurrent::run([] { return platform::audio::checkMicrophoneAccess(); });
    const auto access = co_await asking;
    co_return access == platform::audio::MicrophoneAccess::Granted;
}

// Returns the folder, or nullopt with error filled when it had to be created and could not be; a
// nonzero result of makePrivatePath is treated as an errno value.
std::optional<QString> AudioRecorder::recordingsDirectory(RecorderError* error) const {
    QString path = platform::UserDefaults::standard().stringValue(QStringLiteral("customRecordingFolder"));
    // An empty setting falls back to the generic data location plus "/Vantaro/.audio".
    if (path.isEmpty())
        path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
               QStringLiteral("/Vantaro/.audio");
    // A relative folder is taken from the working directory now, once: the recording's URLs must not move
    // with a later change of directory.
    else if (QDir::isRelativePath(path))
        path = QFileInfo(path).absoluteFilePath();
    const QFileInfo info(path);
    // A symbolic link whose target is missing is taken as existing, so no folder is created in its
    // place.
    if (!info.exists() && !info.isSymLink()) {
        if (const int failure = platform::files::makePrivatePath(path)) {
            if (error)
                *error = RecorderError{QStringLiteral("FileSystem"), failure,
                                       QStringLiteral("The folder \"%1\" could not be created: %2")
                                           .arg(path, QString::fromLocal8Bit(std::strerror(failure)))};
            return std::nullopt;
        }
    }
    return path;
}

// 1700000000.5 stays "1700000000.5"; a whole 1700000000.0 is written as "1700000000" and gets ".0"
// added.
QString AudioRecorder::timestampText(double secondsSince1970) {
    char text[64];
    // Shortest fixed notation that reads back to the same double.
    const auto result = std::to_chars(text, text + sizeof text, secondsSince1970, std::chars_format::fixed);
    QString value = QString::fromLatin1(text, result.ptr - text);
    if (!value.contains(QLatin1Char('.')))
        value += QStringLiteral(".0");
    return value;
}

std::optional<RecorderError> AudioRecorder::beginWriting(Writer& writer, const std::shared_ptr<Input>& input,
                                                         double sessionStart) {
    // The error returned when startWriting fails is the writer's own.
    if (!writer.canAddInput(*input))
        return std::nullopt;
    writer.addInput(input);
    // A file that cannot be begun would be a recording that silently records nothing.
    if (!writer.startWriting())
        return RecorderError::from(*writer.error());
    writer.startSession(sessionStart);
    return std::nullopt;
}

QCoro::Task<std::optional<RecorderError>> AudioRecorder::startSequence() {
    printLine(QStringLiteral("🎙️ [AudioRecorder] startRecording() called"));
    // Clearing URLs and error first keeps a failed start from showing the file names of the
    // previous recording.
    setSystemRecordingURL(QUrl());
    setMicRecordingURL(QUrl());
    setError(QString());

    const bool granted = co_await requestMicrophonePermission();
    if (!granted)
        co_return RecorderError::recorder(RecorderError::kMicrophonePermissionDenied);

    // What there is to record; an unreachable server fails here with its own words.
    struct Query {
        CaptureDevices devices;
        std::optional<CaptureError> error;
    };
    QFuture<Query> querying = QtConcurrent::run([] {
        Query query;
        query.error = platform::audio::queryCaptureDevices(&query.devices);
        return query;
    });
    const Query query = co_await querying;
    if (query.error)
        co_return RecorderError::from(*query.error);
    // An output device without a monitor source leaves no system audio to record, reported as
    // kNoDisplay.
    if (query.devices.outputMonitorSource.isEmpty())
        co_return RecorderError::recorder(RecorderError::kNoDisplay);

    auto stream =
        std::make_shared<CaptureStream>(CaptureStream::Kind::SystemOutput, query.devices.outputMonitorSource);
    // The handler holds only a weak_ptr: a shared_ptr would make the stream own itself through its
    // own handler.
    stream->setInterruptionHandler([this, weak = std::weak_ptr<Stream>(stream)](const CaptureError& error) {
        postCaptureInterruption(weak, error);
    });
    setStream(stream);
    if (auto refused = stream->setSampleHandler(
            [this](const AudioBuffer& buffer) { systemAudioDidOutput(buffer, OutputType::Audio); },
            kSystemQueue))
        co_return RecorderError::from(*refused);

    // By this point the system stream is already stored; the start ends here before any file is
    // named or created.
    if (query.devices.microphoneSource.isEmpty()) {
        printLine(QStringLiteral("No microphone found"));
        co_return RecorderError::recorder(RecorderError::kMicrophoneNotFound);
    }
    auto session =
        std::make_shared<CaptureStream>(CaptureStream::Kind::Microphone, query.devices.microphoneSource);
    session->setSampleHandler([this](const AudioBuffer& buffer) { micAudioDidOutput(buffer); }, kMicQueue);
    session->setInterruptionHandler([this, weak = std::weak_ptr<Stream>(session)](const CaptureError& error) {
        postCaptureInterruption(weak, error);
    });
    setCaptureSession(session);

    // m_now overrides only the clock used for the file names; the writers' session start comes
    // from hostTimeNow.
    const double now =
        m_now ? m_now()
              : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both names share this text, so a pair reads recording-system-T.m4a and recording-mic-T.m4a
    // for the same T.
    const QString time = timestampText(now);
    RecorderError failure;
    const auto folder = recordingsDirectory(&failure);
    if (!folder)
        co_return failure;
    const QDir directory(*folder);
    setSystemRecordingURL(QUrl::fromLocalFile(
        directory.filePath(QStringLiteral("recording-system-") + time + QStringLiteral(".m4a"))));
    setMicRecordingURL(QUrl::fromLocalFile(
        directory.filePath(QStringLiteral("recording-mic-") + time + QStringLiteral(".m4a"))));

    MediaError writerError;
    // writerError is reused for both writers; each failure returns at once, so it always holds the
    // failing writer's error.
    auto systemWriter = AudioFileWriter::create(m_systemRecordingURL.toLocalFile(), &writerError);
    if (!systemWriter)
        co_return RecorderError::from(writerError);
    // Setting the writer fills its route too, but deliver drops buffers until the input is set and
    // the writer is writing.
    setSystemAssetWriter(systemWriter);
    auto micWriter = AudioFileWriter::create(m_micRecordingURL.toLocalFile(), &writerError);
    if (!micWriter)
        co_return RecorderError::from(writerError);
    setMicAssetWriter(micWriter);

    auto systemInput = std::make_shared<AudioWriterInput>();
    systemInput->setExpectsMediaDataInRealTime(true);
    setSystemAudioInput(systemInput);
    auto micInput = std::make_shared<AudioWriterInput>();
    micInput->setExpectsMediaDataInRealTime(true);
    setMicAudioInput(micInput);

    // Both files count from the same moment, so that what was said in one lines up with the other.
    const double sessionStart = platform::media::hostTimeNow();
    if (auto failure = beginWriting(*systemWriter, systemInput, sessionStart))
        co_return *failure;
    if (auto failure = beginWriting(*micWriter, micInput, sessionStart))
        co_return *failure;

    // startCapture runs on a pool thread so a waiting sound server does not block the event loop;
    // the lambda's copy keeps the stream alive.
    QFuture<std::optional<CaptureError>> starting =
        QtConcurrent::run([stream] { return stream->startCapture(); });
    const std::optional<CaptureError> streamFailure = co_await starting;
    if (streamFailure)
        co_return RecorderError::from(*streamFailure);

    // The microphone starts on its own; the recording does not wait for its first buffer.
    (void)QtConcurrent::run([session] {
        // A failure here is only printed; the recording goes on with system audio alone.
        if (auto failure = session->startCapture())
            printLine(QStringLiteral("⚠️ [AudioRecorder] Microphone capture did not start: ") +
                      failure->message);
    });

    // isRecording turns true only once system capture has started, so every earlier failure leaves
    // it false.
    setIsRecording(true);
    setError(QString());
    startClock();
    co_return std::nullopt;
}

void AudioRecorder::handleStartError(const RecorderError& error) {
    // Denied system-audio access gets a message of its own; every other failure is prefixed with
    // the generic text.
    if (error.domain == QLatin1String(CaptureError::kCaptureDomain) &&
        error.code == CaptureError::kSystemAudioAccessDenied)
        setError(QStringLiteral("Screen Recording permission denied. Please enable it in System Settings."));
    else
        setError(QStringLiteral("Failed to start recording: ") + error.description);
    setIsRecording(false);
    printLine(QStringLiteral("Recording error: ") + error.fullDescription());
}

// MARK: stop

QCoro::Task<> AudioRecorder::stopRecording() {
    // Only one stop at a time, and only of a running recording.
    if (!m_isRecording || m_isStoppingRecording) {
        printLine(QStringLiteral(
            "⚠️ [AudioRecorder] stopRecording ignored - already stopping or not recording"));
        co_return;
    }
    QCoro::Task<> stopping = runStop(false);
    co_await stopping;
}

QCoro::Task<> AudioRecorder::runStop(bool interrupted) {
    // isStoppingRecording is set before isRecording is cleared, so handleRecordingFailure and a
    // waiting start both see a stop under way.
    setIsStoppingRecording(true);
    setIsRecording(false);
    stopTimer();
    printLine(QStringLiteral("🛑 [AudioRecorder] stopRecording() called"));

    // Both captures are stopped at once: the two files end at the same moment, and a sound server that does
    // not answer costs the stop its time-out once, not once per source.
    const auto stopCapture = [](std::shared_ptr<Stream> capture) {
        return QtConcurrent::run([capture]() -> std::optional<CaptureError> {
            return capture ? capture->stopCapture() : std::nullopt;
        });
    };
    // Local copies keep both captures alive across the awaits, since the members are cleared in
    // between.
    const std::shared_ptr<Stream> stream = m_stream;
    const std::shared_ptr<Stream> session = m_captureSession;
    // Both stops are launched before either is awaited; that is what lets them run side by side.
    QFuture<std::optional<CaptureError>> streamStopping = stopCapture(stream);
    QFuture<std::optional<CaptureError>> sessionStopping = stopCapture(session);
    // The microphone and both files are still finished after a failed capture stop: what was recorded is
    // kept.
    const auto reportStop = [](const std::optional<CaptureError>& failure, const QString& stopped) {
        printLine(failure ? QStringLiteral("🛑 [AudioRecorder] Stop error: ") +
                                RecorderError::from(*failure).fullDescription()
                          : QStringLiteral("🛑 [AudioRecorder] ") + stopped);
    };
    if (stream) {
        printLine(QStringLiteral("🛑 [AudioRecorder] Stopping SCStream..."));
        const std::optional<CaptureError> failure = co_await streamStopping;
        reportStop(failure, QStringLiteral("SCStream stopped"));
    }
    // Until here an interruption from this stream still matches m_stream, but
    // handleRecordingFailure drops it because a stop is under way.
    setStream(nullptr);
    if (session) {
        printLine(QStringLiteral("🛑 [AudioRecorder] Stopping CaptureSession..."));
        const std::optional<CaptureError> failure = co_await sessionStopping;
        reportStop(failure, QStringLiteral("CaptureSession stopped"));
    }
    setCaptureSession(nullptr);

    // Inputs are marked finished before the writers finish, so buffers still arriving are refused
    // by deliver.
    if (m_systemAudioInput)
        m_systemAudioInput->markAsFinished();
    if (m_micAudioInput)
        m_micAudioInput->markAsFinished();

    // Copies keep the writers alive across the awaits and for reportFinished, even after the
    // setters below clear the members.
    const std::shared_ptr<Writer> systemWriter = m_systemAssetWriter;
    const std::shared_ptr<Writer> micWriter = m_micAssetWriter;
    if (systemWriter) {
        printLine(QStringLiteral("🛑 [AudioRecorder] Finishing System Writer..."));
        QFuture<void> finishing = systemWriter->finishWriting();
        co_await finishing;
        // interrupted is passed as causeKnown: a failure-driven stop has already set "Recording
        // stopped", which a writer failure must not replace.
        reportFinished(*systemWriter, interrupted, QStringLiteral("System Writer"));
    }
    if (micWriter) {
        printLine(QStringLiteral("🛑 [AudioRecorder] Finishing Mic Writer..."));
        QFuture<void> finishing = micWriter->finishWriting();
        co_await finishing;
        reportFinished(*micWriter, interrupted, QStringLiteral("Mic Writer"));
    }
    // Clearing writers and inputs also clears the routes, so late buffers find nothing to write
    // to.
    setSystemAssetWriter(nullptr);
    setMicAssetWriter(nullptr);
    setSystemAudioInput(nullptr);
    setMicAudioInput(nullptr);
    // recordingInterrupted is emitted while isStoppingRecording is still true; a waiting start
    // resumes only after the flag falls.
    if (interrupted)
        emit recordingInterrupted();
    setIsStoppingRecording(false);
}

void AudioRecorder::reportFinished(Writer& writer, bool causeKnown, const QString& name) {
    // Any status other than Failed counts as finished.
    if (writer.status() != Writer::Status::Failed) {
        printLine(QStringLiteral("🛑 [AudioRecorder] ") + name + QStringLiteral(" finished"));
        return;
    }
    const RecorderError failure = RecorderError::from(*writer.error());
    printLine(QStringLiteral("🛑 [AudioRecorder] ") + name + QStringLiteral(" failed: ") +
              failure.description);
    // A recording that a failure ended keeps that cause as its error. Otherwise the failure is news: the
    // finish met it, or it came while the stop had already begun.
    if (causeKnown)
        return;
    setError(QStringLiteral("Recording could not be finished: ") + failure.description);
    printLine(QStringLiteral("Recording error: ") + failure.fullDescription());
}

// MARK: failures while recording

void AudioRecorder::postCaptureInterruption(const std::weak_ptr<Stream>& stream, const CaptureError& error) {
    // Interruption handlers may be called on a capture thread; the work is posted to the
    // recorder's own thread, where the members are read.
    QMetaObject::invokeMethod(
        this,
        [this, stream, error] {
            const std::shared_ptr<Stream> capture = stream.lock();
            // A capture of an earlier recording has nothing to say about this one.
            if (!capture || (capture != m_stream && capture != m_captureSession))
                return;
            // Only microphone loss lets the recording continue; every other capture error ends it.
            const bool microphoneLost = error.domain == QLatin1String(CaptureError::kCaptureDomain) &&
                                        error.code == CaptureError::kMicrophoneLost;
            handleRecordingFailure(RecorderError::from(error), !microphoneLost);
        },
        Qt::QueuedConnection);
}

// The captured shared_ptr keeps the writer alive until the posted check, which ignores writers of
// an earlier recording.
void AudioRecorder::postWriterFailure(const std::shared_ptr<Writer>& writer) {
    QMetaObject::invokeMethod(
        this,
        [this, writer] {
            if (writer != m_systemAssetWriter && writer != m_micAssetWriter)
                return;
            RecorderError failure = RecorderError::from(*writer->error());
            // Prefixes the file name, as in "recording-mic-T.m4a: " followed by the writer's
            // message.
            failure.description =
                QFileInfo(writer->path()).fileName() + QStringLiteral(": ") + failure.description;
            handleRecordingFailure(failure, true);
        },
        Qt::QueuedConnection);
}

void AudioRecorder::handleRecordingFailure(const RecorderError& error, bool endsRecording) {
    // A stop under way reports what goes wrong in it itself.
    if (!m_isRecording || m_isStoppingRecording)
        return;
    printLine(QStringLiteral("Recording error: ") + error.fullDescription());
    if (!endsRecording) {
        // Leaves isRecording true; only the error text changes.
        setError(QStringLiteral("Recording goes on without the microphone: ") + error.description);
        return;
    }
    // A file that cannot be written or a lost sound server records nothing more: the recording ends as it
    // would at a stop, with what was written kept.
    setError(QStringLiteral("Recording stopped: ") + error.description);
    // The stop task is started here and not awaited, so this handler returns while the stop goes
    // on.
    QCoro::Task<> stopping = runStop(true);
    Q_UNUSED(stopping);
}

// MARK: delivery

void AudioRecorder::deliver(Route& route, const AudioBuffer& buffer) {
    // Writer and input are copied under the lock and used outside it, so the mutex is never held
    // during append; the setters swap them under the same mutex.
    std::shared_ptr<Writer> writer;
    std::shared_ptr<Input> input;
    {
        std::lock_guard lock(route.mutex);
        writer = route.writer;
        input = route.input;
    }
    // Buffers that arrive while no writer is writing, or after the stop marked the input finished, are
    // dropped: nothing is queued for later.
    if (!input || !writer || writer->status() != Writer::Status::Writing || !input->isReadyForMoreMediaData())
        return;
    // The append that finds the file failing is the only one to see the writer turn from writing to failed.
    if (!input->append(buffer) && writer->status() == Writer::Status::Failed)
        postWriterFailure(writer);
}

void AudioRecorder::systemAudioDidOutput(const AudioBuffer& buffer, OutputType type) {
    // Only audio buffers from the system stream are written; other output types are ignored.
    if (type != OutputType::Audio)
        return;
    deliver(m_systemRoute, buffer);
}

void AudioRecorder::micAudioDidOutput(const AudioBuffer& buffer) {
    deliver(m_micRoute, buffer);
}

// MARK: properties

void AudioRecorder::setIsRecording(bool value) {
    // Each setter below emits its change signal only when the value actually changes.
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    emit isRecordingChanged();
}

void AudioRecorder::setSystemRecordingURL(const QUrl& value) {
    if (m_systemRecordingURL == value)
        return;
    m_systemRecordingURL = value;
    emit systemRecordingURLChanged();
}

void AudioRecorder::setMicRecordingURL(const QUrl& value) {
    if (m_micRecordingURL == value)
        return;
    m_micRecordingURL = value;
    emit micRecordingURLChanged();
}

void AudioRecorder::setError(const QString& value) {
    // A null and an empty string count as different, so setting QString() after "" still emits
    // errorChanged.
    if (m_error == value && m_error.isNull() == value.isNull())
        return;
    m_error = value;
    emit errorChanged();
}

void AudioRecorder::setElapsedSeconds(qint64 value) {
    if (m_elapsedSeconds == value)
        return;
    m_elapsedSeconds = value;
    emit elapsedSecondsChanged();
}

void AudioRecorder::setIsStoppingRecording(bool value) {
    if (m_isStoppingRecording == value)
        return;
    m_isStoppingRecording = value;
    emit isStoppingRecordingChanged();
}

void AudioRecorder::setRecordingTimer(QTimer* value) {
    if (m_recordingTimer == value)
        return;
    m_recordingTimer = value;
    emit recordingTimerChanged();
}

void AudioRecorder::setStream(std::shared_ptr<Stream> value) {
    if (m_stream == value)
        return;
    m_stream = std::move(value);
    emit streamChanged();
}

void AudioRecorder::setCaptureSession(std::shared_ptr<Stream> value) {
    if (m_captureSession == value)
        return;
    m_captureSession = std::move(value);
    emit captureSessionChanged();
}

void AudioRecorder::setSystemAssetWriter(std::shared_ptr<Writer> value) {
    if (m_systemAssetWriter == value)
        return;
    {
        // The route's copy is updated under its mutex before the member, so capture threads
        // reading the route see the new writer or none.
        std::lock_guard lock(m_systemRoute.mutex);
        m_systemRoute.writer = value;
    }
    m_systemAssetWriter = std::move(value);
    emit systemAssetWriterChanged();
}

void AudioRecorder::setMicAssetWriter(std::shared_ptr<Writer> value) {
    if (m_micAssetWriter == value)
        return;
    {
        std::lock_guard lock(m_micRoute.mutex);
        m_micRoute.writer = value;
    }
    m_micAssetWriter = std::move(value);
    emit micAssetWriterChanged();
}

void AudioRecorder::setSystemAudioInput(std::shared_ptr<Input> value) {
    if (m_systemAudioInput == value)
        return;
    {
        // Same rule as the writers: the route copy changes under the mutex, so deliver never sees
        // half an update.
        std::lock_guard lock(m_systemRoute.mutex);
        m_systemRoute.input = value;
    }
    m_systemAudioInput = std::move(value);
    emit systemAudioInputChanged();
}

void AudioRecorder::setMicAudioInput(std::shared_ptr<Input> value) {
    if (m_micAudioInput == value)
        return;
    {
        std::lock_guard lock(m_micRoute.mutex);
        m_micRoute.input = value;
    }
    m_micAudioInput = std::move(value);
    emit micAudioInputChanged();
}

} // namespace vantaro::services
