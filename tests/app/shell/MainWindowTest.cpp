// The main window on the real recorder, sound server, microphone monitor, store and transcription service (a
// tiny Whisper model with random weights in an offline hub cache under the real model id): from the toolbar's
// start through the stop to the stored transcript, with the stop guard, the settings the job reads, failures,
// and the microphone-activation banner.

#include "app/ContentViewModel.h"
#include "app/MeetingDetectedViewModel.h"
#include "app/OverlayWindowManager.h"
#include "app/VantaroApp.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/ui/FloatingPanel.h"
#include "services/AudioRecorder.h"
#include "services/Meeting.h"
#include "services/MeetingStore.h"
#include "services/MicrophoneMonitorService.h"
#include "services/TranscriptionService.h"

#include "DecodedAudio.h"
#include "PulseDaemon.h"
#include "ShellHome.h"
#include "StdoutCapture.h"
#include "TinyWhisper.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <memory>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::app::ContentViewModel;
using vantaro::app::MeetingDetectedViewModel;
using vantaro::app::VantaroApp;
using vantaro::platform::UserDefaults;
using vantaro::platform::store::FetchDescriptor;
using vantaro::platform::store::ModelContainer;
using vantaro::platform::store::ModelContext;
using vantaro::services::AudioRecorder;
using vantaro::services::Meeting;
using vantaro::services::MicrophoneMonitorService;
using vantaro::tests::findInWindow;
using vantaro::tests::PulseDaemon;
using vantaro::tests::StdoutCapture;

namespace {

constexpr int kStartMs = 30000;
// A transcription on a loaded 2-core machine, model loading included.
constexpr int kJobMs = 300000;

AudioRecorder* recorder() {
    return AudioRecorder::shared();
}

QString idText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

Meeting* fetchMeeting(ModelContext& context, const QUuid& id) {
    auto fetched = context.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), id));
    return fetched && !fetched.value().isEmpty() ? fetched.value().first() : nullptr;
}

int count(const QStringList& lines, const QString& line) {
    return int(lines.count(line));
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    PulseDaemon m_pulse;
    QString m_cache;
    QString m_emptyCache;
    QString m_systemSpeech;
    QString m_micSpeech;
    std::shared_ptr<ModelContainer> m_container;
    QQmlEngine* m_engine = nullptr;
    std::unique_ptr<QQuickWindow> m_window;

    ContentViewModel* model() const {
        return findInWindow<ContentViewModel>(m_window.get(), "contentViewModel");
    }
    vantaro::app::OverlayWindowManager* overlays() const { return model()->overlayManager(); }
    QQuickItem* item(const char* name) const { return findInWindow(m_window.get(), name); }

    std::unique_ptr<QQuickWindow> openWindow(ModelContext* context) {
        return vantaro::tests::openMainWindow(*m_engine, context,
                                              m_home.filePath(QStringLiteral("MainWindow.qml")));
    }

    // Plays speech into both sources while a recording runs, and waits until both have played.
    void speakIntoBothSources() {
        auto remote = m_pulse.play(m_systemSpeech, QStringLiteral("spk"));
        auto local = m_pulse.play(m_micSpeech, QStringLiteral("micfeed"));
        // Served events meanwhile: the recording's clock and the monitor run on this thread.
        QTRY_VERIFY_WITH_TIMEOUT(
            remote->state() == QProcess::NotRunning && local->state() == QProcess::NotRunning, kStartMs);
    }

    void startAndWait() {
        model()->startRecording();
        QTRY_VERIFY_WITH_TIMEOUT(recorder()->isRecording(), kStartMs);
    }

    // The meetings in the store as a fresh context reads them, i.e. what was saved.
    QList<Meeting*> storedMeetings(ModelContext& context) {
        auto fetched = context.fetch<Meeting>(FetchDescriptor::of<Meeting>());
        return fetched ? fetched.value() : QList<Meeting*>{};
    }

    void waitForJob(QSignalSpy& finished, int jobs = 1) {
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= jobs, kJobMs);
        QVERIFY(!model()->isProcessingStop());
    }

    static void setSetting(const char* key, const QVariant& value) {
        if (value.isValid())
            UserDefaults::standard().setValue(QString::fromLatin1(key), value);
        else
            UserDefaults::standard().removeValue(QString::fromLatin1(key));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        vantaro::tests::useThrowAwayHome(m_home);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QString error;
        QVERIFY2(m_pulse.start(&error), qPrintable(error));

        // The published large-v3 layout at a tiny size, offline.
        m_cache = m_home.filePath(QStringLiteral("hub"));
        m_emptyCache = m_home.filePath(QStringLiteral("empty-hub"));
        QDir().mkpath(m_emptyCache);
        vantaro::tests::writeTinyWhisperToHubCache(
            m_cache.toStdString(), vantaro::services::TranscriptionService::speechModelRepository,
            {.melBins = 128, .encoderLayers = 1, .decoderLayers = 1, .largeV3Vocabulary = true});
        qputenv("HF_HUB_OFFLINE", "1");
        qputenv("HF_HUB_CACHE", m_cache.toUtf8());

        m_systemSpeech = m_home.filePath(QStringLiteral("remote.wav"));
        m_micSpeech = m_home.filePath(QStringLiteral("local.wav"));
        QVERIFY2(vantaro::tests::makeSpeechWav(
                     QStringLiteral("Good morning everyone. Let us look at the numbers."), m_systemSpeech,
                     44100, 2, &error),
                 qPrintable(error));
        QVERIFY2(vantaro::tests::makeSpeechWav(QStringLiteral("Thank you. I agree with the plan."),
                                               m_micSpeech, 48000, 1, &error, QStringLiteral("en+f3")),
                 qPrintable(error));

        UserDefaults::standard().registerDefaults(VantaroApp::registeredDefaults());
        auto container = vantaro::services::makeSharedModelContainer(
            m_home.filePath(QStringLiteral("data/Vantaro/default.store")));
        QVERIFY2(container, qPrintable(container ? QString() : container.error().description()));
        m_container = container.value();
        m_engine = new QQmlEngine(this);
        // The module "Vantaro" lives at qrc:/Vantaro.
        m_engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void init() {
        qputenv("HF_HUB_CACHE", m_cache.toUtf8());
        m_window = openWindow(m_container->mainContext());
        QVERIFY(m_window);
        QVERIFY(model());
        QVERIFY(overlays());
        QVERIFY(!recorder()->isRecording());
    }

    void cleanup() {
        if (recorder()->isRecording() && model() && !model()->isProcessingStop()) {
            QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
            model()->stopRecording();
            QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, kJobMs);
        }
        m_window.reset();
        for (const char* key : {"autoDeleteAudio", "selectedLanguage", "userName", "autoDetectMicrophone"})
            setSetting(key, QVariant());
    }

    void cleanupTestCase() {
        m_window.reset();
        delete m_engine;
        m_engine = nullptr;
        m_container.reset();
        m_pulse.stop();
    }

    // The whole road from the toolbar: the record control in both states, the recording panel, the monitor's
    // report of the window's own recording, the stored and selected meeting with its placeholder, then the
    // transcript with its speakers, deleted files and unloaded models.
    void toolbarRecordingToStoredTranscript() {
        StdoutCapture console;
        ContentViewModel* vm = model();
        QCOMPARE(vm->selectedTab(), ContentViewModel::Tab::home);
        QVERIFY(item("startRecordingButton")->isVisible());
        QVERIFY(!item("recordingStatusItem")->isVisible());
        QVERIFY(MicrophoneMonitorService::shared().isMonitoring());
        QSignalSpy finished(vm, &ContentViewModel::transcriptionJobFinished);
        QSignalSpy started(vm, &ContentViewModel::transcriptionJobStarted);

        QMetaObject::invokeMethod(item("startRecordingButton"), "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(recorder()->isRecording(), kStartMs);
        QTRY_VERIFY(item("recordingStatusItem")->isVisible());
        QVERIFY(!item("startRecordingButton")->isVisible());
        QVERIFY(overlays()->recordingOverlayPanel());
        QVERIFY(overlays()->recordingOverlayPanel()->isOpen());
        auto* panel = overlays()->recordingOverlayPanel();
        speakIntoBothSources();
        const QString screenshots =
            qEnvironmentVariable("VANTARO_BUILD_DIR", QDir::tempPath()) + "/screenshots";
        QDir().mkpath(screenshots);
        m_window->grabWindow().save(screenshots + "/main-window-recording.png");
        // The clock runs in the toolbar.
        QVERIFY(item("recordingTime")->property("text").toString() != QStringLiteral("00:00"));
        QVERIFY(item("recordingTime")
                    ->property("text")
                    .toString()
                    .contains(QRegularExpression("^\\d\\d:\\d\\d$")));
        // The window's own recording opened the microphone; the monitor's report of it is ignored.
        QTRY_COMPARE_WITH_TIMEOUT(
            count(console.lines(),
                  QStringLiteral("⏭️ [ContentView] Already recording, ignoring mic activation")),
            1, kStartMs);
        QVERIFY(!overlays()->overlayPanel());
        // Only one recording panel, however often the state is seen.
        QCOMPARE(overlays()->recordingOverlayPanel(), panel);

        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        const QString micFile = recorder()->micRecordingURL().toLocalFile();
        QMetaObject::invokeMethod(findInWindow<QObject>(m_window.get(), "stopRecordingButton"), "clicked");
        QVERIFY(vm->isProcessingStop());
        // The meeting is there at once, selected, with its placeholder.
        auto* query = qobject_cast<vantaro::platform::store::LiveQuery*>(vm->meetings());
        QTRY_COMPARE_WITH_TIMEOUT(query->count(), 1, kStartMs);
        auto* meeting = qobject_cast<Meeting*>(query->get(0));
        QCOMPARE(vm->selectedMeeting(), meeting);
        QCOMPARE(findInWindow<QObject>(m_window.get(), "meetingsView")
                     ->property("selectedMeeting")
                     .value<QObject*>(),
                 meeting);
        QCOMPARE(vm->selectedTab(), ContentViewModel::Tab::home);
        QVERIFY(meeting->title().startsWith(QStringLiteral("Meeting ")));
        QCOMPARE(meeting->transcript(), QStringLiteral("Loading AI models..."));
        QCOMPARE(meeting->audioFilePath(), std::optional<QString>(systemFile));
        QCOMPARE(meeting->duration(), 0.0);
        QCOMPARE(meeting->detectedSpeakersData(), QByteArray("[]"));
        QVERIFY(qAbs(meeting->date().secsTo(QDateTime::currentDateTime())) < 60);
        // The toolbar and the panel follow the stop.
        QTRY_VERIFY(item("startRecordingButton")->isVisible());
        QVERIFY(!overlays()->recordingOverlayPanel());
        QVERIFY(!MicrophoneMonitorService::shared().hasNotifiedForCurrentSession());

        waitForJob(finished);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().at(1), QVariant()); // "auto": the engine detects the language
        QCOMPARE(started.first().at(2).toString(), QStringLiteral("Me"));

        const QString transcript = meeting->transcript();
        QVERIFY2(!transcript.isEmpty() && !transcript.startsWith(QStringLiteral("Transcription failed")) &&
                     transcript != QStringLiteral("Loading AI models..."),
                 qPrintable(transcript));
        const QStringList speakers = meeting->detectedSpeakers();
        QVERIFY(!speakers.isEmpty());
        for (const QString& line : transcript.split(QStringLiteral("\n\n"))) {
            QVERIFY2(line.startsWith(QStringLiteral("[Person ")) || line.startsWith(QStringLiteral("[Me]: ")),
                     qPrintable(line));
            QVERIFY2(speakers.contains(line.mid(1, line.indexOf(QStringLiteral("]: ")) - 1)),
                     qPrintable(line));
        }
        QVERIFY(!meeting->audioFilePath());
        QVERIFY(!QFileInfo::exists(systemFile));
        QVERIFY(!QFileInfo::exists(micFile));

        // Saved, as a fresh context reads the store.
        ModelContext reader(m_container);
        const QList<Meeting*> stored = storedMeetings(reader);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first()->transcript(), transcript);
        QCOMPARE(stored.first()->detectedSpeakers(), speakers);
        QVERIFY(!stored.first()->audioFilePath());

        const QStringList lines = console.lines();
        const QString id = idText(meeting->id());
        const QStringList expectedOrder = {
            QStringLiteral("📝 [ContentView] Starting background transcription for ") + id,
            QStringLiteral("📝 [ContentView] Transcription finished. Updating meeting..."),
            QStringLiteral("📝 [ContentView] Meeting saved."),
            QStringLiteral("🗑️ [ContentView] Audio files deleted for privacy"),
            QStringLiteral("♻️ [TranscriptionService] Models unloaded - RAM freed")};
        int at = -1;
        for (const QString& expected : expectedOrder) {
            QCOMPARE(count(lines, expected), 1);
            const int index = int(lines.indexOf(expected));
            QVERIFY2(index > at, qPrintable(expected));
            at = index;
        }
        // The models are released after the job.
        QVERIFY(!vantaro::services::TranscriptionService::shared().isReady());
        QVERIFY(!vantaro::services::TranscriptionService::shared().hasSpeechRecognizer());

        // A new recording gets a new meeting; the newest comes first in the list.
        startAndWait();
        QTest::qWait(1500);
        model()->stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(query->count(), 2, kStartMs);
        QVERIFY(qobject_cast<Meeting*>(query->get(0)) != meeting);
        QCOMPARE(qobject_cast<Meeting*>(query->get(1)), meeting);
        waitForJob(finished, 2);
    }

    // What the job takes from the settings, read at the stop: the language ("auto" is none), the name of the
    // microphone's voice ("Me" when none is stored, an empty name as it is) and whether the audio goes.
    void settingsReadAtTheStop_data() {
        QTest::addColumn<QVariant>("language");
        QTest::addColumn<QVariant>("userName");
        QTest::addColumn<QVariant>("autoDelete");
        QTest::addColumn<QVariant>("expectedLanguage");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("stored auto, a name, delete stored true")
            << QVariant("auto") << QVariant("Alice") << QVariant(true) << QVariant() << "Alice" << true;
        QTest::newRow("de, empty name, keep the audio")
            << QVariant("de") << QVariant("") << QVariant(false) << QVariant("de") << "" << false;
        QTest::newRow("delete stored as a text still deletes")
            << QVariant() << QVariant() << QVariant("false") << QVariant() << "Me" << true;
    }
    void settingsReadAtTheStop() {
        QFETCH(QVariant, language);
        QFETCH(QVariant, userName);
        QFETCH(QVariant, autoDelete);
        QFETCH(QVariant, expectedLanguage);
        QFETCH(QString, expectedName);
        QFETCH(bool, deleted);
        StdoutCapture console;
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        QSignalSpy started(model(), &ContentViewModel::transcriptionJobStarted);
        startAndWait();
        // Changed during the recording: the value at the stop counts.
        setSetting("selectedLanguage", language);
        setSetting("userName", userName);
        setSetting("autoDeleteAudio", autoDelete);
        speakIntoBothSources();
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        const QString micFile = recorder()->micRecordingURL().toLocalFile();
        model()->stopRecording();
        waitForJob(finished);

        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().at(1), expectedLanguage);
        QCOMPARE(started.first().at(2).toString(), expectedName);
        QCOMPARE(started.first().at(2).toString().isNull(), false);
        auto* meeting = qobject_cast<Meeting*>(model()->selectedMeeting());
        QVERIFY(meeting);
        QVERIFY(!meeting->transcript().startsWith(QStringLiteral("Transcription failed")));
        for (const QString& line : meeting->transcript().split(QStringLiteral("\n\n")))
            QVERIFY2(line.startsWith(QStringLiteral("[Person ")) ||
                         line.startsWith(QStringLiteral("[") + expectedName + QStringLiteral("]: ")),
                     qPrintable(line));
        QCOMPARE(QFileInfo::exists(systemFile), !deleted);
        QCOMPARE(QFileInfo::exists(micFile), !deleted);
        QCOMPARE(meeting->audioFilePath(),
                 deleted ? std::optional<QString>() : std::optional<QString>(systemFile));
        QCOMPARE(
            count(console.lines(), QStringLiteral("🗑️ [ContentView] Audio files deleted for privacy")),
            deleted ? 1 : 0);
        if (!deleted) {
            QFile::remove(systemFile);
            QFile::remove(micFile);
        }
    }

    // The stop guard: a second Stop right after the first is ignored, and so is a Stop of a recording started
    // while the first one is still being transcribed; once that job has ended, Stop is accepted again.
    void stopsIgnoredUntilTheJobHasEnded() {
        StdoutCapture console;
        const QString ignored =
            QStringLiteral("⚠️ [ContentView] stopRecording already in progress, ignoring duplicate call");
        auto* query = qobject_cast<vantaro::platform::store::LiveQuery*>(model()->meetings());
        const int before = query->count();
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        // The first job's engine work waits at its start until the checks below are done, so they always
        // run while it is still being transcribed.
        auto& service = vantaro::services::TranscriptionService::shared();
        struct Gate {
            QSemaphore waiting;
            std::atomic<bool> closed = true;
            void open() {
                closed = false;
                waiting.release(16);
            }
        };
        auto gate = std::make_shared<Gate>();
        service.setEngineJobObserver(
            [gate](const vantaro::services::TranscriptionService::EngineJobEvent& event) {
                if (event.started && gate->closed.load())
                    gate->waiting.acquire();
            });
        const auto openGate = qScopeGuard([&] {
            gate->open();
            service.setEngineJobObserver({});
        });
        startAndWait();
        speakIntoBothSources();
        model()->stopRecording();
        model()->stopRecording();
        QCOMPARE(count(console.lines(), ignored), 1);

        // The start is not blocked by the guard; it waits for the stop to finish the files.
        startAndWait();
        QCOMPARE(query->count(), before + 1);
        QCOMPARE(finished.count(), 0);
        model()->stopRecording();
        QCOMPARE(count(console.lines(), ignored), 2);
        QVERIFY(recorder()->isRecording());
        gate->open();
        waitForJob(finished);
        QVERIFY(recorder()->isRecording());
        model()->stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(query->count(), before + 2, kStartMs);
        waitForJob(finished, 2);
        QCOMPARE(finished.count(), 2);
    }

    // A failed transcription is written into the meeting; the audio stays, the models are unloaded, the guard
    // is cleared.
    void failingTranscriptionKeepsTheAudio() {
        // Nothing in the hub cache and no network: the speech model cannot be loaded.
        qputenv("HF_HUB_CACHE", m_emptyCache.toUtf8());
        StdoutCapture console;
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        startAndWait();
        QTest::qWait(1500);
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        const QString micFile = recorder()->micRecordingURL().toLocalFile();
        model()->stopRecording();
        waitForJob(finished);

        auto* meeting = qobject_cast<Meeting*>(model()->selectedMeeting());
        QVERIFY(meeting);
        QVERIFY2(meeting->transcript().startsWith(QStringLiteral("Transcription failed: ")),
                 qPrintable(meeting->transcript()));
        QVERIFY(meeting->transcript().size() > QStringLiteral("Transcription failed: ").size());
        QCOMPARE(meeting->audioFilePath(), std::optional<QString>(systemFile));
        QCOMPARE(meeting->detectedSpeakersData(), QByteArray("[]"));
        QVERIFY(QFileInfo::exists(systemFile));
        QVERIFY(QFileInfo::exists(micFile));
        const QStringList lines = console.lines();
        QCOMPARE(lines
                     .filter(QStringLiteral(
                         "❌ [ContentView] Transcription failed: Error Domain=TranscriptionService Code=1 "))
                     .size(),
                 1);
        QCOMPARE(count(lines, QStringLiteral("♻️ [TranscriptionService] Models unloaded - RAM freed")),
                 1);
        QCOMPARE(lines.filter(QStringLiteral("[ContentView] Meeting saved.")).size(), 0);
        QFile::remove(systemFile);
        QFile::remove(micFile);
    }

    // The user deletes the new meeting while it is transcribed: nothing is re-created, and the audio goes all
    // the same.
    void meetingDeletedWhileTranscribed() {
        StdoutCapture console;
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        startAndWait();
        speakIntoBothSources();
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        model()->stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(model()->selectedMeeting(), kStartMs);
        auto* meeting = qobject_cast<Meeting*>(model()->selectedMeeting());
        const QUuid id = meeting->id();
        QVERIFY(finished.isEmpty());
        m_container->mainContext()->deleteModel(meeting);
        QVERIFY(m_container->mainContext()->save());
        waitForJob(finished);

        const QStringList lines = console.lines();
        QCOMPARE(count(lines, QStringLiteral("❌ [ContentView] Meeting not found for ID: ") + idText(id)), 1);
        QCOMPARE(count(lines, QStringLiteral("🗑️ [ContentView] Audio files deleted for privacy")), 1);
        QVERIFY(!QFileInfo::exists(systemFile));
        ModelContext reader(m_container);
        auto again = reader.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), id));
        QVERIFY(again);
        QVERIFY(again.value().isEmpty());
    }

    // A meeting that could not be stored has nowhere to keep its transcript: its recording is not deleted.
    void unstoredMeetingKeepsItsAudio() {
        m_window.reset();
        vantaro::platform::store::ModelConfiguration readOnly;
        readOnly.filePath = m_home.filePath(QStringLiteral("data/read-only.store"));
        readOnly.allowsSave = false;
        auto container = ModelContainer::create(vantaro::services::meetingStoreSchema(), readOnly);
        QVERIFY(container);
        m_window = openWindow(container.value()->mainContext());
        QVERIFY(m_window);
        StdoutCapture console;
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        startAndWait();
        speakIntoBothSources();
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        const QString micFile = recorder()->micRecordingURL().toLocalFile();
        model()->stopRecording();
        waitForJob(finished);
        const QStringList lines = console.lines();
        QCOMPARE(lines.filter(QStringLiteral("❌ [ContentView] Failed to save meeting: ")).size(), 1);
        QVERIFY(QFileInfo::exists(systemFile));
        QVERIFY(QFileInfo::exists(micFile));
        QCOMPARE(lines.filter(QStringLiteral("🗑️")).size(), 0);
        m_window.reset();
        QFile::remove(systemFile);
        QFile::remove(micFile);
    }

    // The transcription's later store steps (a failure's text, the audio path cleared after the files went)
    // say so on the console when the store cannot save them, like the steps before them.
    void laterStoreStepsReportFailedSaves() {
        const QString path = m_home.filePath(QStringLiteral("data/later-steps.store"));
        QUuid id;
        {
            auto container = vantaro::services::makeSharedModelContainer(path);
            QVERIFY(container);
            ModelContext writer(container.value());
            auto* meeting = new Meeting(QStringLiteral("Kept"), QDateTime::currentDateTime(), 0,
                                        QStringLiteral("Loading AI models..."));
            meeting->setAudioFilePath(QStringLiteral("/recordings/kept.m4a"));
            writer.insert(meeting);
            QVERIFY(writer.save());
            id = meeting->id();
        }
        vantaro::platform::store::ModelConfiguration readOnly;
        readOnly.filePath = path;
        readOnly.allowsSave = false;
        auto container = ModelContainer::create(vantaro::services::meetingStoreSchema(), readOnly);
        QVERIFY(container);
        StdoutCapture console;
        {
            ModelContext context(container.value());
            ContentViewModel::markTranscriptionFailed(context, id, QStringLiteral("no model"));
        }
        {
            ModelContext context(container.value());
            ContentViewModel::clearAudioFilePath(context, id);
        }
        QCOMPARE(console.lines().filter(QStringLiteral("❌ [ContentView] Failed to save meeting: ")).size(),
                 2);
        ModelContext reader(container.value());
        Meeting* stored = fetchMeeting(reader, id);
        QVERIFY(stored);
        QCOMPARE(stored->transcript(), QStringLiteral("Loading AI models..."));
        QCOMPARE(stored->audioFilePath(), std::optional<QString>(QStringLiteral("/recordings/kept.m4a")));
    }

    // A microphone in use elsewhere offers a recording; accepting it records, and the auto-detect switch
    // stops the monitor and closes an open banner.
    void microphoneActivationAndTheAutoDetectSwitch() {
        StdoutCapture console;
        auto& monitor = MicrophoneMonitorService::shared();
        monitor.resetNotificationState();
        QVERIFY(monitor.isMonitoring());
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);

        // Another application opens the microphone.
        QProcess other;
        other.setProcessEnvironment(m_pulse.environment());
        other.start(QStringLiteral("parec"),
                    {QStringLiteral("-d"), QStringLiteral("mic"), QStringLiteral("/dev/null")});
        QVERIFY(other.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(overlays()->overlayPanel(), kStartMs);
        QCOMPARE(
            count(console.lines(), QStringLiteral("🎤 [ContentView] Microphone activated - showing overlay")),
            1);
        auto* banner =
            overlays()->overlayPanel()->content()->property("viewModel").value<MeetingDetectedViewModel*>();
        QVERIFY(banner);
        banner->acceptDetection();
        QTRY_VERIFY_WITH_TIMEOUT(recorder()->isRecording(), kStartMs);
        QVERIFY(!overlays()->overlayPanel());
        QVERIFY(overlays()->recordingOverlayPanel());
        QTest::qWait(1500);
        model()->stopRecording();
        waitForJob(finished);
        // The stop re-armed the monitor: the microphone, still in use by the other application, is reported
        // again when it is next taken.
        other.kill();
        other.waitForFinished();
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.isMicrophoneActive(), kStartMs);
        other.start(QStringLiteral("parec"),
                    {QStringLiteral("-d"), QStringLiteral("mic"), QStringLiteral("/dev/null")});
        QVERIFY(other.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(overlays()->overlayPanel(), kStartMs);

        // Detection off: the monitor stops and the banner closes; on again: the monitor runs.
        setSetting("autoDetectMicrophone", false);
        QTRY_VERIFY(!monitor.isMonitoring());
        QVERIFY(!overlays()->overlayPanel());
        setSetting("autoDetectMicrophone", true);
        QTRY_VERIFY(monitor.isMonitoring());
        other.kill();
        other.waitForFinished();
    }

    // Quitting while recording: both files are finished, and the recording is kept as a saved meeting that
    // says it was not transcribed; no transcription starts. At the next start, a meeting whose
    // transcription never ended says so too.
    void quittingKeepsTheRecordingAndStartMarksInterruptedTranscriptions() {
        StdoutCapture console;
        QSignalSpy started(model(), &ContentViewModel::transcriptionJobStarted);
        startAndWait();
        QElapsedTimer clock;
        clock.start();
        speakIntoBothSources();
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        const QString micFile = recorder()->micRecordingURL().toLocalFile();

        Meeting* kept = ContentViewModel::keepRecordingAtQuit(*m_container->mainContext());
        const double recorded = clock.elapsed() / 1000.0;
        QVERIFY(kept);
        QVERIFY(!recorder()->isRecording());
        QVERIFY(!recorder()->isStoppingRecording());
        QCOMPARE(started.count(), 0);
        const QString interrupted = QStringLiteral("Transcription failed: Vantaro ended before the recording "
                                                   "was transcribed. Its audio files are kept.");
        for (const QString& file : {systemFile, micFile}) {
            const auto audio = vantaro::tests::decodeAudioFile(file);
            QVERIFY2(audio.error.isEmpty(), qPrintable(file + QStringLiteral(": ") + audio.error));
            // The last moments before the quit are in the file too.
            QVERIFY2(audio.seconds() > recorded - 0.5,
                     qPrintable(QStringLiteral("%1 s of %2 s").arg(audio.seconds()).arg(recorded)));
        }
        {
            ModelContext reader(m_container);
            Meeting* stored = fetchMeeting(reader, kept->id());
            QVERIFY(stored);
            QCOMPARE(stored->transcript(), interrupted);
            QCOMPARE(stored->audioFilePath(), std::optional<QString>(systemFile));
        }
        // Not recording, nothing stopping: a second call keeps nothing more.
        QVERIFY(!ContentViewModel::keepRecordingAtQuit(*m_container->mainContext()));

        // A meeting left with the placeholder by a transcription that never ended, beside one that ended.
        ModelContext writer(m_container);
        auto* pending = new Meeting(QStringLiteral("Pending"), QDateTime::currentDateTime(), 0,
                                    QStringLiteral("Loading AI models..."));
        auto* done =
            new Meeting(QStringLiteral("Done"), QDateTime::currentDateTime(), 0, QStringLiteral("[Me]: Hi"));
        writer.insert(pending);
        writer.insert(done);
        QVERIFY(writer.save());
        QCOMPARE(ContentViewModel::markInterruptedTranscriptions(writer), 1);
        {
            ModelContext reader(m_container);
            QCOMPARE(fetchMeeting(reader, pending->id())->transcript(), interrupted);
            QCOMPARE(fetchMeeting(reader, done->id())->transcript(), QStringLiteral("[Me]: Hi"));
        }
        QCOMPARE(ContentViewModel::markInterruptedTranscriptions(writer), 0);

        for (Meeting* meeting : {fetchMeeting(writer, kept->id()), pending, done})
            writer.deleteModel(meeting);
        QVERIFY(writer.save());
        QFile::remove(systemFile);
        QFile::remove(micFile);
    }

    // The sound server goes away mid-recording: the recorder ends the recording itself, and the window takes
    // the files in as it does after a Stop: a selected meeting with the recording's audio, transcribed.
    void recordingEndedByAFailureBecomesAMeeting() {
        QSignalSpy finished(model(), &ContentViewModel::transcriptionJobFinished);
        auto* query = qobject_cast<vantaro::platform::store::LiveQuery*>(model()->meetings());
        const int before = query->count();
        startAndWait();
        QTRY_VERIFY(overlays()->recordingOverlayPanel());
        speakIntoBothSources();
        const QString systemFile = recorder()->systemRecordingURL().toLocalFile();
        m_pulse.stop();
        const auto restart = qScopeGuard([this] {
            QString error;
            QVERIFY2(m_pulse.start(&error), qPrintable(error));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!recorder()->isRecording(), kStartMs);
        QVERIFY2(
            recorder()->error().startsWith(QStringLiteral("Recording stopped: The sound server went away")),
            qPrintable(recorder()->error()));
        QTRY_COMPARE_WITH_TIMEOUT(query->count(), before + 1, kStartMs);
        auto* meeting = qobject_cast<Meeting*>(query->get(0));
        QCOMPARE(model()->selectedMeeting(), meeting);
        QCOMPARE(meeting->audioFilePath(), std::optional<QString>(systemFile));
        QVERIFY(!overlays()->recordingOverlayPanel());
        waitForJob(finished);
        QCOMPARE(finished.count(), 1);
        QVERIFY2(!meeting->transcript().startsWith(QStringLiteral("Transcription failed")) &&
                     meeting->transcript() != QStringLiteral("Loading AI models..."),
                 qPrintable(meeting->transcript()));
        ModelContext writer(m_container);
        writer.deleteModel(fetchMeeting(writer, meeting->id()));
        QVERIFY(writer.save());
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
