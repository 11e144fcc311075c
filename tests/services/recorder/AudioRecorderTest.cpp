#include "DecodedAudio.h"
#include "PulseDaemon.h"
#include "ReservedPort.h"
#include "StdoutCapture.h"

#include "platform/media/AudioBuffer.h"
#include "platform/media/AudioFileWriter.h"
#include "platform/media/AudioWriterInput.h"
#include "platform/settings/UserDefaults.h"
#include "services/AudioRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using vantaro::platform::UserDefaults;
using vantaro::platform::media::AudioBuffer;
using vantaro::platform::media::AudioFormat;
using vantaro::platform::media::SampleFormat;
using vantaro::services::AudioRecorder;
using vantaro::services::RecorderError;
using vantaro::tests::decodeAudioFile;
using vantaro::tests::PulseDaemon;
using vantaro::tests::ReservedPort;
using vantaro::tests::StdoutCapture;

namespace {

constexpr int kStartTimeoutMs = 20000;
// Envelope level that tells speech from the silence of an idle null sink.
constexpr double kSpeechLevel = 0.01;

AudioRecorder* recorder() {
    return AudioRecorder::shared();
}

void setFolderSetting(const QString& folder) {
    if (folder.isNull())
        UserDefaults::standard().removeValue(QStringLiteral("customRecordingFolder"));
    else
        UserDefaults::standard().setValue(QStringLiteral("customRecordingFolder"), folder);
}

// Index of the first line at or after from that contains text; -1 when none.
int findLine(const QStringList& lines, const QString& text, int from = 0) {
    for (int i = from; i < lines.size(); ++i)
        if (lines[i].contains(text))
            return i;
    return -1;
}

// Plays file into sink at low latency, so that the sink renders it close to when it is played rather than up
// to two seconds ahead (which a monitor recording would show as audio arriving early).
std::unique_ptr<QProcess> playNow(const PulseDaemon& daemon, const QString& file, const QString& sink) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(daemon.environment());
    process->start(QStringLiteral("paplay"),
                   {QStringLiteral("--latency-msec=30"), QStringLiteral("-d"), sink, file});
    process->waitForStarted();
    return process;
}

// The permission bits of path.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The process that serves the sound server's socket, as the kernel tells its peer.
pid_t serverProcess(const PulseDaemon& daemon) {
    const QByteArray socketPath = QFile::encodeName(daemon.serverAddress().mid(5));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    ::close(fd);
    return ok ? peer.pid : 0;
}

// Runs a command; true on exit code 0.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(20000) && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

bool waitForProcess(QProcess* process, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (process->state() != QProcess::NotRunning && clock.elapsed() < timeoutMs)
        QTest::qWait(50);
    return process->state() == QProcess::NotRunning;
}

} // namespace

class AudioRecorderTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseDaemon m_daemon;
    QString m_systemSpeech; // 44.1 kHz stereo
    QString m_micSpeech;    // 48 kHz mono, the microphone's own format
    QString m_noise;        // 30 s, 44.1 kHz stereo
    double m_systemSpeechSeconds = 0;
    double m_micSpeechSeconds = 0;

    QString dataFolder() const { return m_home.filePath(QStringLiteral("data")); }

    bool startDaemon(const PulseDaemon::Options& options = {}) {
        QString error;
        const bool ok = m_daemon.start(options, &error);
        if (!ok)
            qWarning() << "pulseaudio:" << error;
        return ok;
    }

    // Starts and waits until the start sequence has ended.
    void start() {
        QSignalSpy finished(recorder(), &AudioRecorder::startFinished);
        recorder()->startRecording();
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, kStartTimeoutMs);
    }

    void stop() { QCoro::waitFor(recorder()->stopRecording()); }

    void verifyIdleAfterStop() {
        QVERIFY(!recorder()->isRecording());
        QVERIFY(!recorder()->isStoppingRecording());
        QCOMPARE(recorder()->elapsedSeconds(), 0);
        QCOMPARE(recorder()->formattedTime(), QStringLiteral("00:00"));
        QVERIFY(!recorder()->hasRecordingTimer());
        QVERIFY(!recorder()->hasStream());
        QVERIFY(!recorder()->hasCaptureSession());
        QVERIFY(!recorder()->hasSystemAssetWriter());
        QVERIFY(!recorder()->hasMicAssetWriter());
        QVERIFY(!recorder()->hasSystemAudioInput());
        QVERIFY(!recorder()->hasMicAudioInput());
    }

    void verifyFailedStart(const QString& error) {
        QCOMPARE(recorder()->error(), error);
        QVERIFY(!recorder()->isRecording());
        QVERIFY(!recorder()->hasRecordingTimer());
        QCOMPARE(recorder()->elapsedSeconds(), 0);
    }

    static double wavSeconds(const QString& path) {
        const auto audio = decodeAudioFile(path);
        return audio.seconds();
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        // For a look at the recordings of a failed run.
        m_home.setAutoRemove(!qEnvironmentVariableIsSet("VANTARO_KEEP_TEST_FILES"));
        // Settings, data and the sound client's own files go to throw-away folders, before anything reads
        // them.
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", dataFolder().toLocal8Bit());
        QDir().mkpath(m_home.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_home.filePath(QStringLiteral("runtime")).toLocal8Bit());

        QString error;
        m_systemSpeech = m_home.filePath(QStringLiteral("system.wav"));
        QVERIFY2(vantaro::tests::makeSpeechWav(QStringLiteral("The quarterly numbers look good this time."),
                                               m_systemSpeech, 44100, 2, &error),
                 qPrintable(error));
        m_micSpeech = m_home.filePath(QStringLiteral("mic.wav"));
        QVERIFY2(vantaro::tests::makeSpeechWav(QStringLiteral("Thanks, let us move on to the next topic."),
                                               m_micSpeech, 48000, 1, &error),
                 qPrintable(error));
        m_noise = m_home.filePath(QStringLiteral("noise.wav"));
        QVERIFY(
            run(QStringLiteral("sox"),
                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                 QStringLiteral("2"), m_noise, QStringLiteral("synth"), QStringLiteral("30"),
                 QStringLiteral("pinknoise"), QStringLiteral("vol"), QStringLiteral("0.3")}));
        m_systemSpeechSeconds = wavSeconds(m_systemSpeech);
        m_micSpeechSeconds = wavSeconds(m_micSpeech);
        QVERIFY(m_systemSpeechSeconds > 1.0);
        QVERIFY(m_micSpeechSeconds > 1.0);
        QVERIFY(startDaemon());
    }

    void cleanup() {
        // Every test leaves the recorder idle, the setting absent and the default daemon running (started
        // again after a failure, which may have left it without a device).
        QTRY_VERIFY_WITH_TIMEOUT(!recorder()->isStoppingRecording(), 20000);
        if (recorder()->isRecording())
            stop();
        if (QTest::currentTestFailed())
            startDaemon();
        setFolderSetting(QString());
        recorder()->setTimeSource(nullptr);
        if (!m_daemon.isRunning() || m_daemon.runtimeDir().isEmpty())
            startDaemon();
    }

    void cleanupTestCase() { m_daemon.stop(); }

    void formattedTime_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "00:00";
        QTest::newRow("59") << qint64(59) << "00:59";
        QTest::newRow("60") << qint64(60) << "01:00";
        QTest::newRow("65") << qint64(65) << "01:05";
        QTest::newRow("3599") << qint64(3599) << "59:59";
        QTest::newRow("3725") << qint64(3725) << "62:05";
        QTest::newRow("6000") << qint64(6000) << "100:00";
    }
    void formattedTime() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(AudioRecorder::formattedTime(seconds), text);
    }

    void timestampText_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole second") << 1702491234.0 << "1702491234.0";
        QTest::newRow("quarter") << 1702491234.25 << "1702491234.25";
        QTest::newRow("microseconds") << 1702491234.123456 << "1702491234.123456";
        QTest::newRow("shortest round trip") << 1702491234.1 << "1702491234.1";
        QTest::newRow("epoch") << 0.0 << "0.0";
    }
    void timestampText() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(AudioRecorder::timestampText(seconds), text);
        QCOMPARE(text.toDouble(), seconds);
    }

    void sharedIsOneInitialRecorder() {
        QCOMPARE(AudioRecorder::shared(), recorder());
        QCOMPARE(recorder()->thread(), QCoreApplication::instance()->thread());
        QVERIFY(!recorder()->isRecording());
        QCOMPARE(recorder()->formattedTime(), QStringLiteral("00:00"));
    }

    // The main path against the real sound server: speech played to the speakers lands in the system file,
    // speech fed to the microphone in the microphone file, each at its moment and not in the other file.
    void recordsBothSourcesIntoAacFiles() {
        StdoutCapture console;
        start();
        QVERIFY2(recorder()->isRecording(), qPrintable(recorder()->error()));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(recorder()->error().isNull());
        QVERIFY(recorder()->hasStream() && recorder()->hasCaptureSession());
        const QString systemPath = recorder()->systemRecordingURL().toLocalFile();
        const QString micPath = recorder()->micRecordingURL().toLocalFile();
        QCOMPARE(QFileInfo(systemPath).absolutePath(), dataFolder() + QStringLiteral("/Vantaro/.audio"));

        QTest::qWait(1500);
        const double systemAt = clock.elapsed() / 1000.0;
        auto speakers = playNow(m_daemon, m_systemSpeech, QStringLiteral("spk"));
        QVERIFY(waitForProcess(speakers.get(), 20000));
        QTest::qWait(700);
        const double micAt = clock.elapsed() / 1000.0;
        auto microphone = playNow(m_daemon, m_micSpeech, QStringLiteral("micfeed"));
        QVERIFY(waitForProcess(microphone.get(), 20000));
        QTest::qWait(700);
        // The clock counts whole seconds while recording.
        QVERIFY(recorder()->elapsedSeconds() >= 3);
        QCOMPARE(recorder()->formattedTime(), AudioRecorder::formattedTime(recorder()->elapsedSeconds()));

        const double recorded = clock.elapsed() / 1000.0;
        stop();
        verifyIdleAfterStop();
        QCOMPARE(recorder()->systemRecordingURL().toLocalFile(), systemPath);
        QCOMPARE(recorder()->micRecordingURL().toLocalFile(), micPath);

        const auto system = decodeAudioFile(systemPath);
        QVERIFY2(system.error.isEmpty(), qPrintable(system.error));
        QCOMPARE(system.codecName, QStringLiteral("aac"));
        QCOMPARE(system.sampleRate, 44100);
        QCOMPARE(system.channelCount, 2);
        QVERIFY2(
            std::abs(system.seconds() - recorded) < 0.5,
            qPrintable(QStringLiteral("system %1 s, recorded %2 s").arg(system.seconds()).arg(recorded)));
        QVERIFY2(std::abs(system.onset(kSpeechLevel) - systemAt) < 0.5,
                 qPrintable(QStringLiteral("speech at %1 s, played at %2 s")
                                .arg(system.onset(kSpeechLevel))
                                .arg(systemAt)));
        QVERIFY(std::abs(system.offset(kSpeechLevel) - (systemAt + m_systemSpeechSeconds)) < 0.5);
        QVERIFY(system.rms(micAt + 0.1, micAt + m_micSpeechSeconds - 0.1) < kSpeechLevel / 4);

        const auto mic = decodeAudioFile(micPath);
        QVERIFY2(mic.error.isEmpty(), qPrintable(mic.error));
        QCOMPARE(mic.codecName, QStringLiteral("aac"));
        QCOMPARE(mic.sampleRate, 44100);
        QCOMPARE(mic.channelCount, 2);
        QVERIFY2(std::abs(mic.seconds() - recorded) < 0.5,
                 qPrintable(QStringLiteral("mic %1 s, recorded %2 s").arg(mic.seconds()).arg(recorded)));
        QVERIFY2(std::abs(mic.onset(kSpeechLevel) - micAt) < 0.5,
                 qPrintable(
                     QStringLiteral("speech at %1 s, fed at %2 s").arg(mic.onset(kSpeechLevel)).arg(micAt)));
        QVERIFY(std::abs(mic.offset(kSpeechLevel) - (micAt + m_micSpeechSeconds)) < 0.5);
        QVERIFY(mic.rms(systemAt + 0.1, systemAt + m_systemSpeechSeconds - 0.1) < kSpeechLevel / 4);

        const QStringList lines = console.lines();
        int at = findLine(lines, QStringLiteral("🎙️ [AudioRecorder] startRecording() called"));
        QVERIFY(at >= 0);
        for (const char* step :
             {"stopRecording() called", "Stopping SCStream...", "SCStream stopped",
              "Stopping CaptureSession...", "CaptureSession stopped", "Finishing System Writer...",
              "System Writer finished", "Finishing Mic Writer...", "Mic Writer finished"}) {
            const int next =
                findLine(lines, QStringLiteral("🛑 [AudioRecorder] ") + QString::fromUtf8(step), at + 1);
            QVERIFY2(next > at, step);
            at = next;
        }
    }

    // Stops that come when there is nothing to stop change nothing; the second of two quick stops returns at
    // once while the first completes.
    void ignoredStops() {
        const QString ignored = QStringLiteral(
            "⚠️ [AudioRecorder] stopRecording ignored - already stopping or not recording");
        start();
        QVERIFY(recorder()->isRecording());
        stop();
        const QUrl lastSystem = recorder()->systemRecordingURL();
        const QUrl lastMic = recorder()->micRecordingURL();
        {
            StdoutCapture console;
            stop();
            QVERIFY(findLine(console.lines(), ignored) >= 0);
        }
        QCOMPARE(recorder()->systemRecordingURL(), lastSystem);
        QCOMPARE(recorder()->micRecordingURL(), lastMic);

        start();
        QVERIFY(recorder()->isRecording());
        QTest::qWait(600);
        StdoutCapture console;
        auto first = recorder()->stopRecording();
        QVERIFY(recorder()->isStoppingRecording());
        QVERIFY(!recorder()->isRecording());
        auto second = recorder()->stopRecording();
        QVERIFY(second.isReady());
        QVERIFY(findLine(console.lines(), ignored) >= 0);
        QCoro::waitFor(first);
        verifyIdleAfterStop();
        // Stopped within the first second: the clock never ticked, the files are complete all the same.
        const auto system = decodeAudioFile(recorder()->systemRecordingURL().toLocalFile());
        QVERIFY(system.error.isEmpty() && !system.truncated);
        QVERIFY(system.seconds() > 0.2 && system.seconds() < 1.5);
        QVERIFY(decodeAudioFile(recorder()->micRecordingURL().toLocalFile()).error.isEmpty());
    }

    // A stop while the start is still waiting on the sound server is ignored; the start then records.
    void stopDuringStartIsIgnored() {
        QSignalSpy finished(recorder(), &AudioRecorder::startFinished);
        StdoutCapture console;
        recorder()->startRecording();
        QVERIFY(!recorder()->isRecording());
        stop();
        QVERIFY(findLine(console.lines(), QStringLiteral("stopRecording ignored")) >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, kStartTimeoutMs);
        QVERIFY(recorder()->isRecording());
        stop();
    }

    // A start that comes while a stop is finishing waits for it: the stopping caller still reads its own
    // URLs and gets complete files; then the new recording runs with new files.
    void startDuringStopWaitsForTheStop() {
        recorder()->setTimeSource([] { return 1702000000.5; });
        start();
        QVERIFY(recorder()->isRecording());
        QTest::qWait(1200);
        recorder()->setTimeSource([] { return 1702000100.5; });
        QSignalSpy finished(recorder(), &AudioRecorder::startFinished);
        auto stopping = recorder()->stopRecording();
        recorder()->startRecording();
        recorder()->startRecording(); // a second one while the first waits: ignored
        QVERIFY(recorder()->isStoppingRecording());
        QCoro::waitFor(stopping);
        QVERIFY(recorder()->systemRecordingURL().toLocalFile().endsWith(QStringLiteral("-1702000000.5.m4a")));
        const auto first = decodeAudioFile(recorder()->systemRecordingURL().toLocalFile());
        QVERIFY(first.error.isEmpty() && !first.truncated);
        QVERIFY(first.seconds() > 0.9);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2, kStartTimeoutMs);
        QVERIFY(recorder()->isRecording());
        QVERIFY(recorder()->systemRecordingURL().toLocalFile().endsWith(QStringLiteral("-1702000100.5.m4a")));
        stop();
    }

    // The recordings folder: the default one under the data folder, created with its parents; an existing
    // custom folder used as it is; a missing custom folder created with its parents. Both names carry the
    // start's one time T, whole seconds ending in ".0". The recordings are the user's own: the folders the
    // recorder creates and the files are for the owner only.
    void recordingsFolderAndNames_data() {
        QTest::addColumn<QString>("custom"); // relative to the test's home; null: setting absent
        QTest::addColumn<bool>("exists");
        QTest::addColumn<double>("time");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("absent") << QString() << false << 1702491234.0 << "1702491234.0.m4a";
        QTest::newRow("empty") << QString("") << false << 1702491235.25 << "1702491235.25.m4a";
        QTest::newRow("existing") << QString("existing") << true << 1702491236.0 << "1702491236.0.m4a";
        QTest::newRow("missing with parents")
            << QString("new/deeper/recordings") << false << 1702491237.25 << "1702491237.25.m4a";
    }
    void recordingsFolderAndNames() {
        QFETCH(QString, custom);
        QFETCH(bool, exists);
        QFETCH(double, time);
        QFETCH(QString, suffix);
        const QString folder = custom.isEmpty() ? dataFolder() + QStringLiteral("/Vantaro/.audio")
                                                : m_home.filePath(QStringLiteral("custom/") + custom);
        QString marker;
        if (exists) {
            QVERIFY(QDir().mkpath(folder));
            marker = folder + QStringLiteral("/keep.txt");
            QFile file(marker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const int existingMode = modeOf(folder);
        setFolderSetting(custom.isEmpty() ? custom : folder);
        recorder()->setTimeSource([time] { return time; });
        start();
        QVERIFY2(recorder()->isRecording(), qPrintable(recorder()->error()));
        const QFileInfo system(recorder()->systemRecordingURL().toLocalFile());
        const QFileInfo mic(recorder()->micRecordingURL().toLocalFile());
        QCOMPARE(system.absolutePath(), folder);
        QCOMPARE(mic.absolutePath(), folder);
        QCOMPARE(system.fileName(), QStringLiteral("recording-system-") + suffix);
        QCOMPARE(mic.fileName(), QStringLiteral("recording-mic-") + suffix);
        stop();
        QVERIFY(system.exists() && mic.exists());
        QCOMPARE(modeOf(system.filePath()), 0600);
        QCOMPARE(modeOf(mic.filePath()), 0600);
        if (exists) {
            QVERIFY(QFile::exists(marker));
            QCOMPARE(modeOf(folder), existingMode);
        } else {
            const QString above = custom.isEmpty() ? dataFolder() : m_home.filePath(QStringLiteral("custom"));
            for (QString created = folder; created != above; created = QFileInfo(created).path())
                QVERIFY2(modeOf(created) == 0700, qPrintable(created));
        }
    }

    // A relative custom folder is taken from the working directory at the start, once: the URLs are
    // absolute, and the files stay there when the directory changes during the recording.
    void relativeFolderIsTakenFromTheWorkingDirectoryAtTheStart() {
        const QString first = m_home.filePath(QStringLiteral("cwd-first"));
        const QString second = m_home.filePath(QStringLiteral("cwd-second"));
        QVERIFY(QDir().mkpath(first) && QDir().mkpath(second));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(first));
        setFolderSetting(QStringLiteral("meetings/audio"));
        start();
        QVERIFY(QDir::setCurrent(second));
        const QString systemPath = recorder()->systemRecordingURL().toLocalFile();
        const QString micPath = recorder()->micRecordingURL().toLocalFile();
        QVERIFY2(recorder()->isRecording(), qPrintable(recorder()->error()));
        QTest::qWait(500);
        stop();
        QDir::setCurrent(before);
        const QString folder = first + QStringLiteral("/meetings/audio");
        QVERIFY2(QDir::isAbsolutePath(systemPath), qPrintable(systemPath));
        QCOMPARE(QFileInfo(systemPath).path(), folder);
        QCOMPARE(QFileInfo(micPath).path(), folder);
        QVERIFY(decodeAudioFile(systemPath).error.isEmpty());
        QVERIFY(decodeAudioFile(micPath).error.isEmpty());
        QVERIFY(!QFileInfo::exists(second + QStringLiteral("/meetings")));
    }

    // Failures that the sound server produces for real, each with its text and what the start left set.
    void startFailsWithoutSink() {
        QVERIFY(startDaemon({.withSink = false, .withSource = false}));
        start();
        verifyFailedStart(QStringLiteral("Failed to start recording: No display found"));
        QVERIFY(recorder()->systemRecordingURL().isEmpty() && recorder()->micRecordingURL().isEmpty());
        QVERIFY(!recorder()->hasStream() && !recorder()->hasCaptureSession());
        QVERIFY(startDaemon());
    }

    // With speakers but no microphone the server makes the speakers' monitor its default source; that is
    // the computer's own output, not a microphone, so the start fails as without one.
    void startFailsWithoutMicrophone() {
        QVERIFY(startDaemon({.withSink = true, .withSource = false}));
        QString info;
        m_daemon.pactl({QStringLiteral("info")}, &info);
        QVERIFY2(info.contains(QStringLiteral("Default Source: spk.monitor")), qPrintable(info));
        StdoutCapture console;
        start();
        verifyFailedStart(QStringLiteral("Failed to start recording: Microphone not found"));
        const QStringList lines = console.lines();
        const int noMicrophone = findLine(lines, QStringLiteral("No microphone found"));
        QVERIFY(noMicrophone >= 0);
        QVERIFY(findLine(lines,
                         QStringLiteral(
                             "Recording error: Error Domain=AudioRecorder Code=2 \"Microphone not found\""),
                         noMicrophone + 1) > noMicrophone);
        QVERIFY(recorder()->hasStream());
        QVERIFY(!recorder()->hasCaptureSession());
        QVERIFY(recorder()->systemRecordingURL().isEmpty());
        QVERIFY(startDaemon());
    }

    void startFailsWhenServerIsGone() {
        m_daemon.stop();
        StdoutCapture console;
        start();
        verifyFailedStart(QStringLiteral("Failed to start recording: Connection refused"));
        QVERIFY(recorder()->systemRecordingURL().isEmpty() && recorder()->micRecordingURL().isEmpty());
        QVERIFY(findLine(console.lines(), QStringLiteral("Recording error: Error Domain=PulseAudio")) >= 0);
        QVERIFY(startDaemon());
    }

    // The server turns this client away (its network socket asks for a cookie this client does not have):
    // the microphone permission is refused.
    void startFailsWhenServerRefusesAccess() {
        QString info;
        QVERIFY(m_daemon.pactl({QStringLiteral("info")}, &info));
        if (info.contains(QStringLiteral("PipeWire")))
            QSKIP("PipeWire's PulseAudio server checks no cookie: it turns no client away");
        const ReservedPort reserved;
        QVERIFY(reserved.port() != 0);
        const quint16 port = reserved.port();
        const int module = m_daemon.loadModule(
            QStringLiteral("module-native-protocol-tcp"),
            QStringLiteral("port=%1 listen=127.0.0.1 auth-anonymous=0 auth-cookie=%2/tcp-cookie")
                .arg(port)
                .arg(m_daemon.runtimeDir()));
        QVERIFY(module >= 0);
        const QByteArray server = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", QStringLiteral("tcp:127.0.0.1:%1").arg(port).toLatin1());
        start();
        qputenv("PULSE_SERVER", server);
        m_daemon.unloadModule(module);
        verifyFailedStart(QStringLiteral("Failed to start recording: Microphone permission denied"));
        QVERIFY(recorder()->systemRecordingURL().isEmpty());
    }

    // A recordings folder that cannot be made fails after both capture objects exist.
    void startFailsWhenFolderCannotBeCreated() {
        const QString blocker = m_home.filePath(QStringLiteral("a-file"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        setFolderSetting(blocker + QStringLiteral("/recordings"));
        start();
        QVERIFY(recorder()->error().startsWith(QStringLiteral("Failed to start recording: The folder \"")));
        QVERIFY(recorder()->error().endsWith(QStringLiteral("Not a directory")));
        QVERIFY(!recorder()->isRecording());
        QVERIFY(recorder()->hasStream() && recorder()->hasCaptureSession());
        QVERIFY(recorder()->systemRecordingURL().isEmpty());
        QVERIFY(!recorder()->hasSystemAssetWriter());
    }

    // Something that is not a folder at the custom path is used unchanged, so no writer can be made.
    void startFailsWhenWriterCannotBeCreated() {
        const QString blocker = m_home.filePath(QStringLiteral("not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        setFolderSetting(blocker);
        start();
        QVERIFY(recorder()->error().startsWith(QStringLiteral("Failed to start recording: ")));
        QVERIFY(!recorder()->isRecording());
        QVERIFY(recorder()->hasStream() && recorder()->hasCaptureSession());
        QVERIFY(!recorder()->systemRecordingURL().isEmpty() && !recorder()->micRecordingURL().isEmpty());
        QVERIFY(!recorder()->hasSystemAssetWriter() && !recorder()->hasMicAssetWriter());

        // A failed start followed by a good one: no error, and every field holds the new recording's objects.
        setFolderSetting(QString());
        QSignalSpy errors(recorder(), &AudioRecorder::errorChanged);
        start();
        QVERIFY(recorder()->isRecording());
        QVERIFY(recorder()->error().isNull());
        QVERIFY(errors.count() >= 1);
        QVERIFY(recorder()->hasSystemAssetWriter() && recorder()->hasMicAssetWriter());
        QVERIFY(recorder()->hasSystemAudioInput() && recorder()->hasMicAudioInput());
        QVERIFY(recorder()->hasRecordingTimer());
        stop();
    }

    // The refusal to record the computer's output has its own text; every other failure is prefixed.
    void handleStartErrorTexts() {
        StdoutCapture console;
        recorder()->handleStartError(
            RecorderError{QStringLiteral("AudioCapture"), -3801, QStringLiteral("refused")});
        QCOMPARE(recorder()->error(),
                 QStringLiteral("Screen Recording permission denied. Please enable it in System Settings."));
        recorder()->handleStartError(RecorderError::recorder(RecorderError::kNoDisplay));
        QCOMPARE(recorder()->error(), QStringLiteral("Failed to start recording: No display found"));
        QVERIFY(!recorder()->isRecording());
        QVERIFY(findLine(console.lines(),
                         QStringLiteral(
                             "Recording error: Error Domain=AudioRecorder Code=1 \"No display found\"")) >=
                0);
    }

    // Buffers that are not audio, and buffers that come once the stop has marked the inputs finished while
    // the writers are still writing, never reach a file.
    void nonAudioAndLateBuffersAreDropped() {
        start();
        QVERIFY(recorder()->isRecording());
        std::vector<float> loud(44100 * 2);
        for (size_t i = 0; i < loud.size(); ++i)
            loud[i] = float(0.8 * std::sin(2 * M_PI * 440 * double(i / 2) / 44100));
        const AudioBuffer buffer{loud.data(), 44100, AudioFormat{44100, 2, SampleFormat::Float32},
                                 vantaro::platform::media::hostTimeNow()};
        recorder()->systemAudioDidOutput(buffer, AudioRecorder::OutputType::Screen);
        QTest::qWait(1000);

        // The captures have stopped and the inputs are marked finished in one go on this thread; the first
        // writer finishes on a worker and the second only after it, so a queued call lands in between.
        const auto systemWriter = recorder()->systemAssetWriter();
        const auto micWriter = recorder()->micAssetWriter();
        bool delivered = false;
        bool micWasWriting = false;
        QMetaObject::Connection late = connect(
            recorder(), &AudioRecorder::captureSessionChanged, this,
            [&] {
                if (recorder()->hasCaptureSession() || delivered)
                    return;
                delivered = true;
                micWasWriting = micWriter->status() == AudioRecorder::Writer::Status::Writing &&
                                !recorder()->micAudioInput()->isReadyForMoreMediaData();
                AudioBuffer now = buffer;
                now.captureTime = vantaro::platform::media::hostTimeNow();
                recorder()->systemAudioDidOutput(now, AudioRecorder::OutputType::Audio);
                recorder()->micAudioDidOutput(now);
            },
            Qt::QueuedConnection);
        stop();
        disconnect(late);
        QVERIFY(delivered);
        QVERIFY2(micWasWriting, "the buffers came outside the window between the finish mark and the finish");
        QCOMPARE(systemWriter->status(), AudioRecorder::Writer::Status::Completed);
        QCOMPARE(micWriter->status(), AudioRecorder::Writer::Status::Completed);
        for (const QUrl& url : {recorder()->systemRecordingURL(), recorder()->micRecordingURL()}) {
            const auto audio = decodeAudioFile(url.toLocalFile());
            QVERIFY(audio.error.isEmpty());
            QVERIFY2(audio.rms(0, audio.seconds()) < kSpeechLevel / 4, qPrintable(url.toLocalFile()));
        }
    }

    // A failure while recording reaches error and the console as it happens. A file that cannot be written
    // or a sound server that went away ends the recording by itself: the stop runs, what was written is
    // kept and the caller hears of it (recordingInterrupted); a file that is gone is never reported as
    // finished. A removed microphone leaves the recording going on with the computer's audio.
    void failureWhileRecording_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<bool>("ends");
        QTest::newRow("disk full")
            << "disk full"
            << "Recording stopped: recording-%1-1702003000.0.m4a: Cannot write audio to the "
               "file: No space left on device"
            << true;
        QTest::newRow("sound server gone") << "server gone"
                                           << "Recording stopped: The sound server went away: " << true;
        QTest::newRow("folder deleted")
            << "folder deleted"
            << "Recording stopped: recording-%1-1702003000.0.m4a: The file was deleted while recording"
            << true;
        QTest::newRow("microphone removed")
            << "microphone removed"
            << "Recording goes on without the microphone: The microphone was removed" << false;
    }
    void failureWhileRecording() {
        QFETCH(QString, fault);
        QFETCH(QString, errorText);
        QFETCH(bool, ends);
        const QString folder = m_home.filePath(QStringLiteral("failing"));
        QVERIFY(QDir().mkpath(folder));
        bool mounted = false;
        const auto unmount = qScopeGuard([&] {
            if (mounted)
                run(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
            if (!qEnvironmentVariableIsSet("VANTARO_KEEP_TEST_FILES"))
                QDir(folder).removeRecursively();
        });
        if (fault == QStringLiteral("disk full")) {
            // Room for a few seconds of both files.
            QString output;
            mounted = run(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("size=96k,mode=0700"), QStringLiteral("tmpfs"), folder},
                          &output);
            if (!mounted)
                QSKIP(qPrintable(QStringLiteral("a small tmpfs cannot be mounted here: ") + output));
        }
        setFolderSetting(folder);
        recorder()->setTimeSource([] { return 1702003000.0; });
        QSignalSpy interrupted(recorder(), &AudioRecorder::recordingInterrupted);
        StdoutCapture console;
        start();
        QVERIFY2(recorder()->isRecording(), qPrintable(recorder()->error()));
        const QString systemPath = recorder()->systemRecordingURL().toLocalFile();
        const QString micPath = recorder()->micRecordingURL().toLocalFile();
        // Noise fills the small disk within seconds (speech alone would take long: silence costs the encoder
        // next to nothing).
        auto speakers = playNow(m_daemon, fault == QStringLiteral("disk full") ? m_noise : m_systemSpeech,
                                QStringLiteral("spk"));
        // Past the first fragments of both files (a new capture may take a second to deliver).
        QTest::qWait(3000);

        if (fault == QStringLiteral("server gone")) {
            m_daemon.stop();
        } else if (fault == QStringLiteral("folder deleted")) {
            QVERIFY(QDir(folder).removeRecursively());
        } else if (fault == QStringLiteral("microphone removed")) {
            QString modules;
            QVERIFY(m_daemon.pactl(
                {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules));
            int remap = -1;
            for (const QString& line : modules.split(QLatin1Char('\n')))
                if (line.section(QLatin1Char('\t'), 1, 1) == QStringLiteral("module-remap-source"))
                    remap = line.section(QLatin1Char('\t'), 0, 0).toInt();
            QVERIFY2(remap >= 0, qPrintable(modules));
            QVERIFY(m_daemon.unloadModule(remap));
        }
        // Reported while it happens, not at a stop; by whichever file meets it first.
        QTRY_VERIFY_WITH_TIMEOUT(!recorder()->error().isEmpty(), 30000);
        const QString error = recorder()->error();
        QVERIFY2(error.startsWith(errorText.arg(QStringLiteral("system"))) ||
                     error.startsWith(errorText.arg(QStringLiteral("mic"))),
                 qPrintable(error));
        QVERIFY(findLine(console.lines(), QStringLiteral("Recording error: ")) >= 0);

        if (!ends) {
            QVERIFY(recorder()->isRecording());
            // The computer's audio goes on into its file.
            waitForProcess(speakers.get(), 20000);
            const double playedAt = recorder()->elapsedSeconds();
            speakers = playNow(m_daemon, m_systemSpeech, QStringLiteral("spk"));
            QVERIFY(waitForProcess(speakers.get(), 20000));
            QTest::qWait(500);
            QVERIFY(recorder()->isRecording());
            stop();
            QCOMPARE(interrupted.count(), 0);
            const auto system = decodeAudioFile(systemPath);
            QVERIFY(system.error.isEmpty());
            QVERIFY(system.rms(playedAt + 0.5, playedAt + m_systemSpeechSeconds - 0.5) > kSpeechLevel / 2);
            QVERIFY(decodeAudioFile(micPath).error.isEmpty());
            QVERIFY(startDaemon());
            return;
        }

        // The recording ended by itself, as a stop ends it, and said so once the files were done.
        QVERIFY(!recorder()->isRecording());
        QTRY_VERIFY_WITH_TIMEOUT(!recorder()->isStoppingRecording(), 20000);
        QCOMPARE(interrupted.count(), 1);
        verifyIdleAfterStop();
        QCOMPARE(recorder()->systemRecordingURL().toLocalFile(), systemPath);
        QCOMPARE(recorder()->micRecordingURL().toLocalFile(), micPath);
        // The cause stays the error, whatever the finish meets after it.
        QCOMPARE(recorder()->error(), error);
        const QStringList lines = console.lines();
        QVERIFY(findLine(lines, QStringLiteral("🛑 [AudioRecorder] stopRecording() called")) >= 0);
        if (fault == QStringLiteral("folder deleted")) {
            // Nothing is left to keep, and nothing says otherwise.
            QVERIFY(!QFileInfo::exists(systemPath) && !QFileInfo::exists(micPath));
            QVERIFY(findLine(lines, QStringLiteral("System Writer finished")) < 0);
            QVERIFY(findLine(lines, QStringLiteral("Mic Writer finished")) < 0);
            QVERIFY(findLine(lines, QStringLiteral("🛑 [AudioRecorder] System Writer failed: ")) >= 0);
            QVERIFY(findLine(lines, QStringLiteral("🛑 [AudioRecorder] Mic Writer failed: ")) >= 0);
            QVERIFY(findLine(lines, QStringLiteral("kept")) < 0);
        } else {
            // What was written up to the failure is kept and decodes, the speech played before it included.
            for (const QString& path : {systemPath, micPath}) {
                const auto audio = decodeAudioFile(path);
                QVERIFY2(audio.error.isEmpty(), qPrintable(path + QStringLiteral(": ") + audio.error));
                QVERIFY2(audio.seconds() > 1.5,
                         qPrintable(path + QStringLiteral(": ") + QString::number(audio.seconds())));
            }
            QVERIFY(decodeAudioFile(systemPath).rms(0, 30) > kSpeechLevel / 2);
        }
        // A stop by the caller afterwards finds nothing to stop.
        stop();
        QCOMPARE(interrupted.count(), 1);
        waitForProcess(speakers.get(), 20000);
        if (fault == QStringLiteral("server gone"))
            QVERIFY(startDaemon());
    }

    // A sound server that hangs (stopped, not gone) does not hold the stop for long: the stop reports the
    // time-out and still finishes both files.
    void stopAgainstHungServer() {
        start();
        QVERIFY(recorder()->isRecording());
        auto speakers = playNow(m_daemon, m_systemSpeech, QStringLiteral("spk"));
        QTest::qWait(3000);
        const pid_t server = serverProcess(m_daemon);
        QVERIFY(server > 0);
        QVERIFY(::kill(server, SIGSTOP) == 0);
        const auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        StdoutCapture console;
        QElapsedTimer clock;
        clock.start();
        stop();
        // Twice the capture layer's own bound for both streams at most, where each stream alone used to wait
        // twelve seconds.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        verifyIdleAfterStop();
        const QStringList lines = console.lines();
        QVERIFY(findLine(lines, QStringLiteral("🛑 [AudioRecorder] Stop error: ")) >= 0);
        QVERIFY(findLine(lines, QStringLiteral("did not answer the stop")) >= 0);
        QVERIFY(findLine(lines, QStringLiteral("SCStream stopped")) < 0);
        QVERIFY(findLine(lines, QStringLiteral("🛑 [AudioRecorder] Mic Writer finished")) >= 0);
        const auto system = decodeAudioFile(recorder()->systemRecordingURL().toLocalFile());
        QVERIFY(system.error.isEmpty() && !system.truncated);
        QVERIFY(system.seconds() > 1.5);
        QVERIFY(decodeAudioFile(recorder()->micRecordingURL().toLocalFile()).error.isEmpty());
        ::kill(server, SIGCONT);
        speakers->kill();
        waitForProcess(speakers.get(), 5000);
        QVERIFY(startDaemon());
    }

    // A recording process killed outright leaves a system-audio file that decodes.
    void killedRecordingLeavesDecodableFile() {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Under a race checker the child must not stop at a report: it only has to record until it is
        // killed; the same code runs checked in this process.
        if (environment.contains(QStringLiteral("TSAN_OPTIONS")))
            environment.insert(QStringLiteral("TSAN_OPTIONS"),
                               environment.value(QStringLiteral("TSAN_OPTIONS")) +
                                   QStringLiteral(" halt_on_error=0"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--record-child")});
        QVERIFY(child.waitForStarted());
        QString path;
        QElapsedTimer clock;
        clock.start();
        while (path.isEmpty() && clock.elapsed() < kStartTimeoutMs) {
            child.waitForReadyRead(200);
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("RECORDING ")))
                    path = line.mid(10);
            }
        }
        QVERIFY2(!path.isEmpty(), child.readAllStandardError().constData());
        auto speakers = playNow(m_daemon, m_systemSpeech, QStringLiteral("spk"));
        QTest::qWait(4000);
        // Only the child, by its own PID: a PID of 0 would mean the whole process group.
        const qint64 pid = child.processId();
        QVERIFY2(pid > 0 && child.state() == QProcess::Running,
                 qPrintable(QStringLiteral("the recording child ended early: ") +
                            QString::fromLocal8Bit(child.readAllStandardError())));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        waitForProcess(speakers.get(), 10000);
        const auto system = decodeAudioFile(path);
        QVERIFY2(system.error.isEmpty(), qPrintable(system.error));
        QCOMPARE(system.codecName, QStringLiteral("aac"));
        QVERIFY2(system.seconds() > 1.5, qPrintable(QString::number(system.seconds())));
        QVERIFY(system.rms(0, system.seconds()) > kSpeechLevel / 2);
    }
};

// The child of the kill test: records until it is killed.
static int recordUntilKilled(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QObject::connect(AudioRecorder::shared(), &AudioRecorder::startFinished, [] {
        if (!AudioRecorder::shared()->isRecording()) {
            std::fprintf(stderr, "start failed: %s\n", qPrintable(AudioRecorder::shared()->error()));
            QCoreApplication::exit(2);
            return;
        }
        std::printf("RECORDING %s\n",
                    qPrintable(AudioRecorder::shared()->systemRecordingURL().toLocalFile()));
        std::fflush(stdout);
    });
    AudioRecorder::shared()->startRecording();
    return app.exec();
}

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--record-child") == 0)
        return recordUntilKilled(argc, argv);
    QCoreApplication app(argc, argv);
    AudioRecorderTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "AudioRecorderTest.moc"
