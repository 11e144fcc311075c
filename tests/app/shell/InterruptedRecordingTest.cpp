// A Vantaro killed in the middle of a recording leaves its two unfinished files and no meeting. When the main
// window comes up again, those files become a meeting of their own, transcribed like a stopped recording.
// The files are written by the project's own writer in a child process that is then killed with SIGKILL;
// the transcription runs on a tiny Whisper model in an offline hub cache.

#include "app/ContentViewModel.h"
#include "app/VantaroApp.h"
#include "engines/core/AudioDecoder.h"
#include "platform/media/AudioFileWriter.h"
#include "platform/media/AudioWriterInput.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/FetchDescriptor.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/AudioRecorder.h"
#include "services/Meeting.h"
#include "services/MeetingStore.h"
#include "services/TranscriptionService.h"

#include "DecodedAudio.h"
#include "PulseDaemon.h"
#include "ShellHome.h"
#include "TinyWhisper.h"

#include <QFileInfo>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QtEndian>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::app::ContentViewModel;
using vantaro::app::VantaroApp;
using vantaro::platform::UserDefaults;
using vantaro::platform::store::FetchDescriptor;
using vantaro::platform::store::ModelContainer;
using vantaro::platform::store::ModelContext;
using vantaro::services::AudioRecorder;
using vantaro::services::Meeting;
using vantaro::tests::findInWindow;
using vantaro::tests::PulseDaemon;

namespace {

constexpr int kStartMs = 30000;
constexpr int kJobMs = 300000;
const char* kWriterVariable = "VANTARO_TEST_WRITE_AND_HANG";

struct OpenRecording {
    std::vector<std::shared_ptr<vantaro::platform::media::AudioFileWriter>> writers;
    std::vector<std::shared_ptr<vantaro::platform::media::AudioWriterInput>> inputs;
};

// The recorder's writer writes the speech in the WAV file into each of paths; the files stay open.
std::optional<OpenRecording> writeSpeech(const QString& speechPath, const QStringList& paths) {
    const auto speech = vantaro::engines::core::AudioDecoder::decodeFile(speechPath.toStdString());
    if (!speech.ok())
        return std::nullopt;
    OpenRecording recording;
    for (const QString& path : paths) {
        vantaro::platform::media::MediaError error;
        auto writer = vantaro::platform::media::AudioFileWriter::create(path, &error);
        auto input = std::make_shared<vantaro::platform::media::AudioWriterInput>();
        if (!writer || !writer->canAddInput(*input))
            return std::nullopt;
        writer->addInput(input);
        if (!writer->startWriting())
            return std::nullopt;
        recording.writers.push_back(writer);
        recording.inputs.push_back(input);
    }
    const vantaro::platform::media::AudioFormat format{16000, 1,
                                                       vantaro::platform::media::SampleFormat::Float32};
    constexpr std::size_t kBlock = 1600;
    for (std::size_t at = 0; at < speech.samples.size(); at += kBlock)
        for (auto& input : recording.inputs)
            input->append({speech.samples.data() + at, std::min(kBlock, speech.samples.size() - at), format});
    return recording;
}

// The child's part: writes both files of a recording, announces it and waits to be killed, so the files
// stay as a crash leaves them.
int writeAndHang(const QString& spec) {
    const QStringList parts = spec.split(QLatin1Char('|'));
    const auto recording = writeSpeech(parts[0], parts.mid(1));
    if (!recording)
        return 2;
    std::puts("written");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A recording that was stopped and finished as usual.
bool writeFinished(const QString& speechPath, const QStringList& paths) {
    auto recording = writeSpeech(speechPath, paths);
    if (!recording)
        return false;
    for (std::size_t i = 0; i < recording->writers.size(); ++i) {
        recording->inputs[i]->markAsFinished();
        recording->writers[i]->finishWritingNow();
        if (recording->writers[i]->status() != vantaro::platform::media::AudioFileWriter::Status::Completed)
            return false;
    }
    return true;
}

// Cuts the MPEG-4 file in the middle of its last media data box, as a write that failed half-way leaves it.
bool cutInsideLastFragment(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray bytes = file.readAll();
    qint64 lastData = -1, lastSize = 0;
    for (qint64 at = 0; at + 8 <= bytes.size();) {
        const qint64 size = qFromBigEndian<quint32>(bytes.constData() + at);
        if (size < 8)
            return false;
        if (bytes.mid(at + 4, 4) == "mdat") {
            lastData = at;
            lastSize = size;
        }
        at += size;
    }
    return lastData > 0 && file.resize(lastData + lastSize / 2);
}

Meeting* meetingWithAudio(ModelContext& context, const QString& path) {
    auto fetched = context.fetch<Meeting>(FetchDescriptor::of<Meeting>());
    if (!fetched)
        return nullptr;
    for (Meeting* meeting : fetched.value())
        if (meeting->audioFilePath() == path)
            return meeting;
    return nullptr;
}

} // namespace

class InterruptedRecordingTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    PulseDaemon m_pulse;
    QString m_speech;
    std::shared_ptr<ModelContainer> m_container;
    QQmlEngine* m_engine = nullptr;

    std::unique_ptr<QQuickWindow> openWindow() {
        return vantaro::tests::openMainWindow(*m_engine, m_container->mainContext(),
                                              m_home.filePath(QStringLiteral("MainWindow.qml")));
    }

    // A fresh recordings folder for one case, set as the user's folder.
    QString useRecordingsFolder() {
        static int cases = 0;
        const QString folder = m_home.filePath(QStringLiteral("recordings-%1").arg(++cases));
        QDir().mkpath(folder);
        UserDefaults::standard().setValue(QStringLiteral("customRecordingFolder"), folder);
        return folder;
    }

    // Writes the given files in a child process with the project's writer, then kills it with SIGKILL.
    void writeAndKill(const QStringList& paths) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kWriterVariable),
                   (QStringList{m_speech} + paths).join(QLatin1Char('|')));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("written") ||
                                     child.state() == QProcess::NotRunning,
                                 kStartMs);
        QCOMPARE(child.state(), QProcess::Running);
        // The writer pushes each finished fragment to the disk at once; a moment for the last one.
        QTest::qWait(500);
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(kStartMs));
        for (const QString& path : paths)
            QVERIFY2(vantaro::tests::isFragmentedMp4(path), qPrintable(path));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        vantaro::tests::useThrowAwayHome(m_home);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QString error;
        QVERIFY2(m_pulse.start(&error), qPrintable(error));
        const QString cache = m_home.filePath(QStringLiteral("hub"));
        vantaro::tests::writeTinyWhisperToHubCache(
            cache.toStdString(), vantaro::services::TranscriptionService::speechModelRepository,
            {.melBins = 128, .encoderLayers = 1, .decoderLayers = 1, .largeV3Vocabulary = true});
        qputenv("HF_HUB_OFFLINE", "1");
        qputenv("HF_HUB_CACHE", cache.toUtf8());
        m_speech = m_home.filePath(QStringLiteral("speech.wav"));
        QVERIFY2(
            vantaro::tests::makeSpeechWav(QStringLiteral("Good morning everyone. Let us look at the numbers "
                                                         "for this quarter and then plan the next one."),
                                          m_speech, 16000, 1, &error),
            qPrintable(error));

        UserDefaults::standard().registerDefaults(VantaroApp::registeredDefaults());
        UserDefaults::standard().setValue(QStringLiteral("autoDetectMicrophone"), false);
        auto container = vantaro::services::makeSharedModelContainer(
            m_home.filePath(QStringLiteral("data/Vantaro/default.store")));
        QVERIFY(container);
        m_container = container.value();
        m_engine = new QQmlEngine(this);
        m_engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        delete m_engine;
        m_engine = nullptr;
        m_container.reset();
        m_pulse.stop();
    }

    void cleanup() { UserDefaults::standard().removeValue(QStringLiteral("autoDeleteAudio")); }

    // The killed recording becomes a meeting dated at its start, as long as its audio, transcribed with a
    // note that its end is missing; its files go or stay as the setting says. One file alone is a meeting
    // too. Finished files without a meeting (a deleted meeting whose audio the setting kept) are left alone.
    void killedRecordingBecomesAMeeting_data() {
        QTest::addColumn<QVariant>("autoDelete");
        QTest::addColumn<bool>("withSystemFile");
        QTest::newRow("both files, deleted afterwards") << QVariant() << true;
        QTest::newRow("both files, kept by the setting") << QVariant(false) << true;
        QTest::newRow("the microphone file alone") << QVariant(true) << false;
    }
    void killedRecordingBecomesAMeeting() {
        QFETCH(QVariant, autoDelete);
        QFETCH(bool, withSystemFile);
        if (autoDelete.isValid())
            UserDefaults::standard().setValue(QStringLiteral("autoDeleteAudio"), autoDelete);
        const QString folder = useRecordingsFolder();
        const QString system = folder + QStringLiteral("/recording-system-1765748800.25.m4a");
        const QString mic = folder + QStringLiteral("/recording-mic-1765748800.25.m4a");
        writeAndKill(withSystemFile ? QStringList{system, mic} : QStringList{mic});
        const double seconds = vantaro::tests::decodeAudioFile(mic).seconds();
        QVERIFY(seconds > 3);
        // A finished recording whose meeting is gone.
        const QString keptSystem = folder + QStringLiteral("/recording-system-1765740000.0.m4a");
        const QString keptMic = folder + QStringLiteral("/recording-mic-1765740000.0.m4a");
        QVERIFY(writeFinished(m_speech, {keptSystem, keptMic}));
        QVERIFY(!vantaro::tests::isFragmentedMp4(keptSystem));

        ModelContext before(m_container);
        const int meetingsBefore = int(before.fetch<Meeting>(FetchDescriptor::of<Meeting>()).value().size());
        auto window = openWindow();
        QVERIFY(window);
        auto* model = findInWindow<ContentViewModel>(window.get(), "contentViewModel");
        QVERIFY(model);
        auto* query = qobject_cast<vantaro::platform::store::LiveQuery*>(model->meetings());
        QTRY_COMPARE_WITH_TIMEOUT(query->count(), meetingsBefore + 1, kStartMs);

        const QString audioPath = withSystemFile ? system : mic;
        Meeting* meeting = meetingWithAudio(*m_container->mainContext(), audioPath);
        QVERIFY(meeting);
        QCOMPARE(meeting->date(), QDateTime::fromMSecsSinceEpoch(1765748800250));
        QVERIFY(meeting->title().startsWith(QStringLiteral("Meeting ")));
        QVERIFY2(qAbs(meeting->duration() - seconds) < 0.1, qPrintable(QString::number(meeting->duration())));
        // Not the stop guard: a recording can be stopped meanwhile.
        QVERIFY(!model->isProcessingStop());

        const QString note = QStringLiteral(
            "⚠️ Vantaro ended during this recording: the transcript covers the audio recorded "
            "until then.");
        QTRY_VERIFY_WITH_TIMEOUT(meeting->transcript().endsWith(note), kJobMs);
        const QString transcript = meeting->transcript();
        const QStringList lines = transcript.split(QStringLiteral("\n\n"));
        for (const QString& line : lines.mid(0, lines.size() - 1))
            QVERIFY2(line.startsWith(QStringLiteral("[")) && line.contains(QStringLiteral("]: ")),
                     qPrintable(line));

        const bool deleted = autoDelete != QVariant(false);
        QTRY_COMPARE_WITH_TIMEOUT(meeting->audioFilePath().has_value(), !deleted, kStartMs);
        QCOMPARE(QFileInfo::exists(system), !deleted && withSystemFile);
        QCOMPARE(QFileInfo::exists(mic), !deleted);
        QVERIFY(QFileInfo::exists(keptSystem) && QFileInfo::exists(keptMic));
        QVERIFY(!meetingWithAudio(*m_container->mainContext(), keptSystem));
        // Saved, as a fresh context reads the store.
        ModelContext reader(m_container);
        auto stored =
            reader.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), meeting->id()));
        QVERIFY(stored && stored.value().size() == 1);
        QCOMPARE(stored.value().first()->transcript(), transcript);
        QCOMPARE(stored.value().first()->duration(), meeting->duration());

        // Once taken in, the recording is a meeting's: the next window takes nothing in.
        window.reset();
        auto again = openWindow();
        QVERIFY(again);
        QTest::qWait(2000);
        auto* queryAgain = qobject_cast<vantaro::platform::store::LiveQuery*>(
            findInWindow<ContentViewModel>(again.get(), "contentViewModel")->meetings());
        QCOMPARE(queryAgain->count(), meetingsBefore + 1);
    }

    // A recording whose files were cut short (a disk that filled up) is transcribed up to where the files
    // end, and its transcript says that the audio ends early and where; a complete one says nothing of the
    // kind; a file that is no audio at all fails the transcription with the decoder's error.
    void cutShortRecordingIsTranscribedUpToItsEnd_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("complete") << QStringLiteral("complete");
        QTest::newRow("cut short inside a fragment") << QStringLiteral("cut");
        QTest::newRow("not audio") << QStringLiteral("text");
    }
    void cutShortRecordingIsTranscribedUpToItsEnd() {
        QFETCH(QString, kind);
        int cutAt = -1;
        const QString folder = useRecordingsFolder();
        const QString system = folder + QStringLiteral("/recording-system-1765750000.0.m4a");
        const QString mic = folder + QStringLiteral("/recording-mic-1765750000.0.m4a");
        if (kind == QStringLiteral("complete")) {
            QVERIFY(writeFinished(m_speech, {system, mic}));
        } else if (kind == QStringLiteral("cut")) {
            // What a full disk leaves: the file breaks off inside its last fragment.
            QVERIFY(writeSpeech(m_speech, {system, mic}));
            for (const QString& path : {system, mic})
                QVERIFY(cutInsideLastFragment(path));
            // Where the audio ends, as the decoder reads a cut file.
            vantaro::engines::core::AudioDecoder::Options options;
            options.acceptTruncated = true;
            double seconds = 1e9;
            for (const QString& path : {system, mic}) {
                const auto audio =
                    vantaro::engines::core::AudioDecoder::decodeFile(path.toStdString(), options);
                QVERIFY2(audio.ok() && audio.cutShort,
                         audio.error ? audio.error->message.c_str() : "not cut short");
                seconds = std::min(seconds, audio.durationSeconds());
            }
            cutAt = int(seconds);
        } else {
            for (const QString& path : {system, mic}) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("These are the minutes of the meeting, typed in by hand.\n");
            }
        }

        ModelContext& context = *m_container->mainContext();
        auto* meeting = new Meeting(QStringLiteral("Meeting"), QDateTime::currentDateTime(), 0,
                                    QStringLiteral("Loading AI models..."));
        meeting->setAudioFilePath(system);
        context.insert(meeting);
        QVERIFY(context.save());
        ContentViewModel::TranscriptionJob job;
        job.meetingID = meeting->id();
        job.systemAudioPath = system;
        job.micAudioPath = mic;
        job.userName = QStringLiteral("Me");
        job.container = m_container;
        QCoro::waitFor(ContentViewModel::transcribeInBackground(nullptr, job));

        const QString transcript = meeting->transcript();
        if (kind == QStringLiteral("text")) {
            QVERIFY2(
                transcript.startsWith(QStringLiteral("Transcription failed: Cannot decode audio file \"")) &&
                    transcript.contains(QStringLiteral("not a recognised audio format")),
                qPrintable(transcript));
            QVERIFY(QFileInfo::exists(system) && QFileInfo::exists(mic));
            return;
        }
        QVERIFY2(!transcript.startsWith(QStringLiteral("Transcription failed")), qPrintable(transcript));
        const QStringList lines = transcript.split(QStringLiteral("\n\n"));
        const bool cut = kind == QStringLiteral("cut");
        for (const QString& line : lines.mid(0, cut ? lines.size() - 1 : lines.size()))
            QVERIFY2(line.isEmpty() || line.startsWith(QStringLiteral("[")), qPrintable(line));
        if (cut) {
            QCOMPARE(lines.last(),
                     QStringLiteral("⚠️ The recording's audio ends early, at 0:%1: the rest was not "
                                    "written, the transcript covers the audio up to there.")
                         .arg(cutAt, 2, 10, QLatin1Char('0')));
        }
        QVERIFY(!transcript.contains(QStringLiteral("⚠️")) || cut);
    }

    // A window that comes up while a recording runs (signed out and in again) leaves the running
    // recording's files alone, though they are unfinished and no meeting names them yet.
    void runningRecordingIsNotTakenIn() {
        const QString folder = useRecordingsFolder();
        AudioRecorder* recorder = AudioRecorder::shared();
        QCoro::waitFor(recorder->startRecording());
        QVERIFY2(recorder->isRecording(), qPrintable(recorder->error()));
        QTest::qWait(2500);
        const QString system = recorder->systemRecordingURL().toLocalFile();
        QVERIFY(QFileInfo(system).absolutePath() == QFileInfo(folder).absoluteFilePath());
        QVERIFY(vantaro::tests::isFragmentedMp4(system));

        ModelContext before(m_container);
        const int meetingsBefore = int(before.fetch<Meeting>(FetchDescriptor::of<Meeting>()).value().size());
        auto window = openWindow();
        QVERIFY(window);
        auto* model = findInWindow<ContentViewModel>(window.get(), "contentViewModel");
        QTest::qWait(3000);
        QCOMPARE(qobject_cast<vantaro::platform::store::LiveQuery*>(model->meetings())->count(),
                 meetingsBefore);
        QVERIFY(recorder->isRecording());
        QCoro::waitFor(recorder->stopRecording());
        QVERIFY(QFileInfo::exists(system));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(kWriterVariable))
        return writeAndHang(qEnvironmentVariable(kWriterVariable));
    QGuiApplication app(argc, argv);
    InterruptedRecordingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "InterruptedRecordingTest.moc"
