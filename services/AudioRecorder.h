#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vantaro::platform::audio {
class CaptureStream;
struct CaptureError;
} // namespace vantaro::platform::audio

namespace vantaro::platform::media {
class AudioFileWriter;
class AudioWriterInput;
struct AudioBuffer;
struct MediaError;
} // namespace vantaro::platform::media

namespace vantaro::services {

// A failure on the way to a recording: the recorder's own ("AudioRecorder", codes below), the sound
// server's ("PulseAudio"), the capture layer's ("AudioCapture"), the file writer's ("FFmpeg", "POSIX") or the
// file system's ("QFile").
struct RecorderError {
    static constexpr const char* kDomain = "AudioRecorder";
    static constexpr int kNoDisplay = 1;
    static constexpr int kMicrophoneNotFound = 2;
    static constexpr int kMicrophonePermissionDenied = 3;

    QString domain;
    int code = 0;
    QString description;

    static RecorderError recorder(int code);
    static RecorderError from(const platform::audio::CaptureError& error);
    static RecorderError from(const platform::media::MediaError& error);
    // Domain, code and text, for the console.
    QString fullDescription() const;
};

// Records one meeting at a time into two AAC files: the computer's audio output (the default sink's
// monitor) and the default microphone. One per process (shared()); every field is an observable property
// written on the GUI thread. The capture threads read the current writers and inputs through a lock-guarded
// route per source, so the GUI thread may replace or clear them at any moment.
class AudioRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(QUrl systemRecordingURL READ systemRecordingURL NOTIFY systemRecordingURLChanged)
    Q_PROPERTY(QUrl micRecordingURL READ micRecordingURL NOTIFY micRecordingURLChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(qint64 elapsedSeconds READ elapsedSeconds NOTIFY elapsedSecondsChanged)
    Q_PROPERTY(QString formattedTime READ formattedTime NOTIFY elapsedSecondsChanged)
    Q_PROPERTY(bool isStoppingRecording READ isStoppingRecording NOTIFY isStoppingRecordingChanged)
    Q_PROPERTY(bool hasRecordingTimer READ hasRecordingTimer NOTIFY recordingTimerChanged)
    Q_PROPERTY(bool hasStream READ hasStream NOTIFY streamChanged)
    Q_PROPERTY(bool hasCaptureSession READ hasCaptureSession NOTIFY captureSessionChanged)
    Q_PROPERTY(bool hasSystemAssetWriter READ hasSystemAssetWriter NOTIFY systemAssetWriterChanged)
    Q_PROPERTY(bool hasMicAssetWriter READ hasMicAssetWriter NOTIFY micAssetWriterChanged)
    Q_PROPERTY(bool hasSystemAudioInput READ hasSystemAudioInput NOTIFY systemAudioInputChanged)
    Q_PROPERTY(bool hasMicAudioInput READ hasMicAudioInput NOTIFY micAudioInputChanged)

public:
    // What a system-audio delivery carries; only audio is written.
    enum class OutputType { Screen, Audio };

    using Stream = platform::audio::CaptureStream;
    using Writer = platform::media::AudioFileWriter;
    using Input = platform::media::AudioWriterInput;

    // The process's recorder, created on first use (safe against concurrent first use); it lives until the
    // process ends. Create it on the GUI thread: its clock and its properties live there.
    static AudioRecorder* shared();
    ~AudioRecorder() override;

    bool isRecording() const { return m_isRecording; }
    QUrl systemRecordingURL() const { return m_systemRecordingURL; }
    QUrl micRecordingURL() const { return m_micRecordingURL; }
    // Null when there is no error.
    QString error() const { return m_error; }
    qint64 elapsedSeconds() const { return m_elapsedSeconds; }
    bool isStoppingRecording() const { return m_isStoppingRecording; }
    // "MM:SS" of elapsedSeconds; minutes unbounded.
    QString formattedTime() const { return formattedTime(m_elapsedSeconds); }
    static QString formattedTime(qint64 seconds);

    QTimer* recordingTimer() const { return m_recordingTimer; }
    std::shared_ptr<Stream> stream() const { return m_stream; }
    std::shared_ptr<Stream> captureSession() const { return m_captureSession; }
    std::shared_ptr<Writer> systemAssetWriter() const { return m_systemAssetWriter; }
    std::shared_ptr<Writer> micAssetWriter() const { return m_micAssetWriter; }
    std::shared_ptr<Input> systemAudioInput() const { return m_systemAudioInput; }
    std::shared_ptr<Input> micAudioInput() const { return m_micAudioInput; }
    bool hasRecordingTimer() const { return m_recordingTimer; }
    bool hasStream() const { return bool(m_stream); }
    bool hasCaptureSession() const { return bool(m_captureSession); }
    bool hasSystemAssetWriter() const { return bool(m_systemAssetWriter); }
    bool hasMicAssetWriter() const { return bool(m_micAssetWriter); }
    bool hasSystemAudioInput() const { return bool(m_systemAudioInput); }
    bool hasMicAudioInput() const { return bool(m_micAudioInput); }

    // Starts a recording; never reports failure to the caller: success shows as isRecording, failure as
    // error. A start while a stop is still finishing waits for that stop, so the stopping caller keeps its
    // URLs and its files are finished whole; a start while another start runs is ignored.
    // While recording, a failure is reported through error and a "Recording error: " line as it happens: a
    // file that cannot be written or a sound server that went away ends the recording (the stop runs by
    // itself, keeps what was written and emits recordingInterrupted); a removed microphone leaves the
    // recording going on with the computer's audio.
    QCoro::Task<> startRecording();
    // Stops the recording and finishes both files; ignored (with a console line) unless recording. Against a
    // sound server that does not answer it gives up after a few seconds (with a "Stop error: " line) and
    // still finishes both files; a file that cannot be finished is reported through error.
    QCoro::Task<> stopRecording();
    // Stops and resets the clock.
    void stopTimer();

    // Steps of the start, public for the tests.
    QCoro::Task<bool> requestMicrophonePermission();
    // The recordings folder, created with its parents when nothing exists at its path.
    std::optional<QString> recordingsDirectory(RecorderError* error) const;
    void handleStartError(const RecorderError& error);
    // seconds since 1970 in the shortest decimal that reads back the same, always with a fractional digit.
    static QString timestampText(double secondsSince1970);

    // The sample-buffer deliveries, on the capture threads.
    void systemAudioDidOutput(const platform::media::AudioBuffer& buffer, OutputType type);
    void micAudioDidOutput(const platform::media::AudioBuffer& buffer);

    // Where the start takes its time T from (seconds since 1970); the tests fix it.
    void setTimeSource(std::function<double()> now);

signals:
    void isRecordingChanged();
    void systemRecordingURLChanged();
    void micRecordingURLChanged();
    void errorChanged();
    void elapsedSecondsChanged();
    void isStoppingRecordingChanged();
    void recordingTimerChanged();
    void streamChanged();
    void captureSessionChanged();
    void systemAssetWriterChanged();
    void micAssetWriterChanged();
    void systemAudioInputChanged();
    void micAudioInputChanged();
    // The start sequence has ended, either way (also an ignored start).
    void startFinished();
    // A failure ended the recording and the stop it ran by itself has finished the files: the URLs name
    // them, to be taken in as after a stop. Emitted before isStoppingRecording turns false.
    void recordingInterrupted();

private:
    explicit AudioRecorder(QObject* parent = nullptr);

    // The writer and input a capture thread appends to; the GUI thread swaps them under the lock.
    struct Route {
        std::mutex mutex;
        std::shared_ptr<Writer> writer;
        std::shared_ptr<Input> input;
    };
    void deliver(Route& route, const platform::media::AudioBuffer& buffer);

    QCoro::Task<> runStop(bool interrupted);
    // The capture threads hand a failure of the current recording to the GUI thread with these.
    void postCaptureInterruption(const std::weak_ptr<Stream>& stream,
                                 const platform::audio::CaptureError& error);
    void postWriterFailure(const std::shared_ptr<Writer>& writer);
    // GUI thread: reports a failure of the running recording and ends it unless endsRecording is false.
    void handleRecordingFailure(const RecorderError& error, bool endsRecording);
    // GUI thread: the console line of a finished writer, and its failure through error unless causeKnown.
    void reportFinished(Writer& writer, bool causeKnown, const QString& name);

    QCoro::Task<> runStart();
    QCoro::Task<std::optional<RecorderError>> startSequence();
    void startClock();
    static std::optional<RecorderError> beginWriting(Writer& writer, const std::shared_ptr<Input>& input,
                                                     double sessionStart);

    void setIsRecording(bool value);
    void setSystemRecordingURL(const QUrl& value);
    void setMicRecordingURL(const QUrl& value);
    void setError(const QString& value);
    void setElapsedSeconds(qint64 value);
    void setIsStoppingRecording(bool value);
    void setRecordingTimer(QTimer* value);
    void setStream(std::shared_ptr<Stream> value);
    void setCaptureSession(std::shared_ptr<Stream> value);
    void setSystemAssetWriter(std::shared_ptr<Writer> value);
    void setMicAssetWriter(std::shared_ptr<Writer> value);
    void setSystemAudioInput(std::shared_ptr<Input> value);
    void setMicAudioInput(std::shared_ptr<Input> value);

    bool m_isRecording = false;
    QUrl m_systemRecordingURL;
    QUrl m_micRecordingURL;
    QString m_error;
    qint64 m_elapsedSeconds = 0;
    QPointer<QTimer> m_recordingTimer;
    std::shared_ptr<Stream> m_stream;
    std::shared_ptr<Stream> m_captureSession;
    std::shared_ptr<Writer> m_systemAssetWriter;
    std::shared_ptr<Writer> m_micAssetWriter;
    std::shared_ptr<Input> m_systemAudioInput;
    std::shared_ptr<Input> m_micAudioInput;
    bool m_isStoppingRecording = false;

    bool m_startRunning = false;
    Route m_systemRoute;
    Route m_micRoute;
    std::function<double()> m_now;
};

} // namespace vantaro::services
