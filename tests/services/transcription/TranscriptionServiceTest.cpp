// The transcription service on its real engines: a tiny Whisper model with random weights, written in the
// published file layout into an offline hub cache under the real model id, the diarizer's default method, and
// speech made with espeak-ng. What the service returns is checked against the same engines run directly.

#include "services/TranscriptionService.h"

#include "PulseDaemon.h"
#include "StdoutCapture.h"
#include "TinyModels.h"
#include "TinyWhisper.h"
#include "platform/settings/UserDefaults.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QThread>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <map>
#include <optional>

using vantaro::engines::core::Error;
using vantaro::engines::core::Result;
using vantaro::platform::UserDefaults;
using vantaro::services::AssembledTranscript;
using vantaro::services::TranscriptionService;
namespace speech = vantaro::engines::speech;
namespace diarization = vantaro::engines::diarization;
namespace services = vantaro::services;
namespace fs = std::filesystem;
using EngineJob = TranscriptionService::EngineJob;

namespace {

// Event loops need an application object; GoogleTest's main makes none.
class QtEnvironment : public ::testing::Environment {
public:
    // Creates the one QCoreApplication before any test runs. argc and argv are static because
    // QCoreApplication keeps references to them for its whole lifetime, so locals from this
    // function would dangle.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_transcription_service";
        static char* argv[] = {name, nullptr};
        m_app = new QCoreApplication(argc, argv);
    }

private:
    QCoreApplication* m_app = nullptr;
};
// Registering at namespace scope runs during static initialisation, so the environment is in place
// before GoogleTest's main starts any test. GoogleTest takes ownership of the environment; the
// const pointer exists only to force the call.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Wraps a value-returning task in a task with no result, so it can be handed to QCoro::waitFor or
// kept and awaited later. The result goes into the caller's optional, which must outlive the task.
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::optional<T>* out) {
    // The optional stays empty until the awaited task has finished, so has_value() tells a caller
    // whether a run has ended; the unload test relies on that.
    out->emplace(co_await std::move(task));
}

// Runs the coroutine on this (the GUI) thread until it ends, serving events meanwhile.
template <typename T>
T await(QCoro::Task<T>&& task) {
    std::optional<T> out;
    // waitFor serves events on this thread and returns only after storeResult has run to its end,
    // by which time emplace has filled out.
    QCoro::waitFor(storeResult(std::move(task), &out));
    return std::move(*out);
}

// Overload for tasks without a result; no holder is needed.
void await(QCoro::Task<>&& task) {
    QCoro::waitFor(std::move(task));
}

// Serves events until condition holds or a generous deadline passes.
bool serveEventsUntil(const std::function<bool()>& condition, int timeoutMs = 120000) {
    // The deadline starts at the call, so timeoutMs bounds the whole wait, not each pass.
    QDeadlineTimer deadline(timeoutMs);
    // The condition is checked before any event is served, so a condition that already holds
    // returns true at once.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Each pass serves queued events for at most 20 ms and then sleeps 2 ms, so signals and
        // queued calls posted to the GUI thread by workers get run while the condition is polled.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Compares the calling thread with the application's thread. The logs call this from signal
// handlers and observer callbacks to record where each one ran.
bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Every notification of the service, in order, as "property=value", and whether it came on the GUI thread.
class PropertyLog {
public:
    // Each watch ties one change signal to a reader of the new value, so the log keeps the value
    // at notification time rather than a later one. Booleans read as true/false, the engine
    // pointers as set/none, and progress goes through QString::number, so 0.1 reads "0.1" and 1.0
    // reads "1".
    explicit PropertyLog(const TranscriptionService& service) : m_service(service) {
        watch(&TranscriptionService::isReadyChanged, "isReady",
              [](const TranscriptionService& s) { return QString(s.isReady() ? "true" : "false"); });
        watch(&TranscriptionService::currentStatusChanged, "currentStatus",
              [](const TranscriptionService& s) { return s.currentStatus(); });
        watch(&TranscriptionService::detailedStatusChanged, "detailedStatus",
              [](const TranscriptionService& s) { return s.detailedStatus(); });
        watch(&TranscriptionService::loadingProgressChanged, "loadingProgress",
              [](const TranscriptionService& s) { return QString::number(s.loadingProgress()); });
        watch(
            &TranscriptionService::speechRecognizerChanged, "speechRecognizer",
            [](const TranscriptionService& s) { return QString(s.hasSpeechRecognizer() ? "set" : "none"); });
        watch(&TranscriptionService::diarizerChanged, "diarizer",
              [](const TranscriptionService& s) { return QString(s.hasDiarizer() ? "set" : "none"); });
    }
    // The lambdas capture this, so disconnecting here keeps them from writing into a destroyed log
    // when the service outlives it.
    ~PropertyLog() {
        for (const auto& connection : m_connections)
            QObject::disconnect(connection);
    }

    QStringList changes() const { return m_changes; }
    // Keeps the entries that start with "property=" and strips that prefix; for example,
    // "loadingProgress=0.5" asked for "loadingProgress" gives "0.5". The trailing "=" stops one
    // property name from matching a longer name that starts with it.
    QStringList values(const QString& property) const {
        QStringList values;
        for (const QString& change : m_changes)
            if (change.startsWith(property + "="))
                values << change.mid(property.size() + 1);
        return values;
    }
    // An empty log also counts as all on the main thread.
    bool allOnMainThread() const { return m_offThread == 0; }

private:
    template <typename Signal, typename Read>
    void watch(Signal signal, const QString& name, Read read) {
        // Connected without a context object, so the lambda runs directly in whichever thread
        // emits. That is what makes the off-thread count mean something.
        m_connections.push_back(QObject::connect(&m_service, signal, [this, name, read] {
            m_changes << name + "=" + read(m_service);
            if (!onMainThread())
                ++m_offThread;
        }));
    }

    // Held by reference: a log must not outlive the service it watches.
    const TranscriptionService& m_service;
    std::vector<QMetaObject::Connection> m_connections;
    QStringList m_changes;
    // Number of notifications that were emitted away from the GUI thread.
    int m_offThread = 0;
};

// The engine jobs of the runs, as the service's observer reports them from the worker threads.
class JobLog {
public:
    // One observer event: which job it was, whether it marks the start or the end, the error it
    // carried, and whether the callback ran on the GUI thread.
    struct Entry {
        EngineJob job;
        bool started;
        std::optional<Error> error;
        bool onMainThread;
    };

    // The observer is called from worker threads, so every access to m_entries takes the mutex.
    // The order of m_entries is therefore the order in which events took the lock.
    void attach(TranscriptionService& service) {
        service.setEngineJobObserver([this](const TranscriptionService::EngineJobEvent& event) {
            QMutexLocker lock(&m_mutex);
            m_entries.push_back({event.job, event.started, event.error, onMainThread()});
        });
    }
    // Returns a copy made under the lock, so the queries below work on a snapshot and never hold
    // the lock while workers are adding entries.
    std::vector<Entry> entries() const {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    // Index of the first entry of job (started or ended), or -1.
    int indexOf(EngineJob job, bool started) const {
        // Comparing two indices tells which event was recorded first; the tests use this for
        // "microphone started after diarization ended".
        const auto all = entries();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].job == job && all[i].started == started)
                return int(i);
        return -1;
    }
    // Gives the error of the first end event of the job. It returns nullopt both when the job
    // never ended and when it ended cleanly, so tests use it only where an end with an error is
    // expected.
    std::optional<Error> endError(EngineJob job) const {
        for (const Entry& entry : entries())
            if (entry.job == job && !entry.started)
                return entry.error;
        return std::nullopt;
    }
    // The bool adds as 0 or 1. Equal counts for starts and ends mean every job that started also
    // reported its end.
    int count(bool started) const {
        int n = 0;
        for (const Entry& entry : entries())
            n += entry.started == started;
        return n;
    }
    bool anyOnMainThread() const {
        for (const Entry& entry : entries())
            if (entry.onMainThread)
                return true;
        return false;
    }

private:
    // Mutable so that the const queries can lock it.
    mutable QMutex m_mutex;
    std::vector<Entry> m_entries;
};

// Console lines of the service (its tag, and the untagged "Init error: " line).
QStringList serviceLines(const vantaro::tests::StdoutCapture& capture) {
    QStringList lines;
    for (const QString& line : capture.lines())
        if (line.contains("[TranscriptionService]") || line.startsWith("Init error: "))
            lines << line;
    return lines;
}

// Builds the expected form of the service's ordinary log line with its blue marker; lines with
// other markers are written out in full in the tests.
QString tagged(const QString& text) {
    return "🔵 [TranscriptionService] " + text;
}

// Gives "ok" or the service's full error description, used as the failure message when an
// assertion on a result fails.
QString errorText(const Result<AssembledTranscript>& result) {
    return result.ok() ? QString("ok") : TranscriptionService::fullDescription(result.error());
}

// An invalid QVariant removes the key, so the "absent" cases test the default and not a stored
// value. Any valid value, including text or a number, is stored as it is.
void setDiarizationSetting(const QVariant& value) {
    if (value.isValid())
        UserDefaults::standard().setValue(TranscriptionService::diarizationSettingKey, value);
    else
        UserDefaults::standard().removeValue(TranscriptionService::diarizationSettingKey);
}

} // namespace

// Fixture whose World is shared by every suite derived from it: built on the first SetUpTestSuite
// call and removed only by WorldCleanup after the last test.
class TranscriptionServiceTest : public ::testing::Test {
protected:
    // Paths built once per process: the temporary root, a hub cache with the tiny model, an empty
    // hub cache, and four audio files.
    struct World {
        fs::path root;
        fs::path cache;      // holds the tiny model as openai/whisper-large-v3
        fs::path emptyCache; // holds nothing
        QString systemAudio; // remote voices
        QString micAudio;    // the local user
        QString longSystemAudio;
        QString corruptAudio;
    };

    static void SetUpTestSuite() {
        // Each derived suite (SetupSequence, EngineFailure and the others) calls the inherited
        // SetUpTestSuite again. The early return builds the world only once.
        if (world_)
            return;
        world_ = new World;
        World& w = *world_;
        w.root = vantaro::tests::makeTempFolder("vantaro-transcription-service");
        w.cache = w.root / "hub";
        w.emptyCache = w.root / "empty-hub";
        // The empty cache exists but holds no model, so a set-up pointed at it finds no cache and,
        // with the hub offline, fails.
        fs::create_directories(w.emptyCache);
        // The published large-v3 layout: 128 mel bins and the vocabulary with the extra language token.
        vantaro::tests::writeTinyWhisperToHubCache(
            w.cache, TranscriptionService::speechModelRepository,
            {.melBins = 128, .encoderLayers = 1, .decoderLayers = 1, .largeV3Vocabulary = true});

        const QString audio = QString::fromStdString((w.root / "audio").string());
        QDir().mkpath(audio);
        QString error;
        w.systemAudio = audio + "/recording-system.wav";
        w.micAudio = audio + "/recording-mic.wav";
        w.longSystemAudio = audio + "/recording-system-long.wav";
        w.corruptAudio = audio + "/recording-corrupt.m4a";
        // Both recordings are 44100 Hz stereo. The microphone file uses the "en+f3" voice, so its
        // speaker sounds different from the system file's default voice.
        ASSERT_TRUE(vantaro::tests::makeSpeechWav(
            "Good morning everyone. Let us look at the numbers of the last quarter first.", w.systemAudio,
            44100, 2, &error))
            << error.toStdString();
        ASSERT_TRUE(vantaro::tests::makeSpeechWav("Thank you. I agree with the plan for next week.",
                                                  w.micAudio, 44100, 2, &error, "en+f3"))
            << error.toStdString();
        // Twelve repetitions make a long recording, which gives the system transcription enough
        // work to still be running when a diarization failure stops it in the cancellation test.
        QString longText;
        for (int i = 0; i < 12; ++i)
            longText +=
                "This is a long remote talk about budgets, hiring and the road map for the next year. ";
        ASSERT_TRUE(vantaro::tests::makeSpeechWav(longText, w.longSystemAudio, 44100, 2, &error))
            << error.toStdString();
        // Plain text under an .m4a name: the corrupt-file cases need a file that exists but does
        // not decode as audio.
        QFile corrupt(w.corruptAudio);
        ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
        corrupt.write("this is not audio at all, only text named like a recording");
        corrupt.close();

        // Points the configuration and runtime folders into the temporary root, so anything the
        // tests write there is removed with the world.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((w.root / "config").string()));
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((w.root / "runtime").string()));
        fs::create_directories(w.root / "runtime");
        // The runtime folder is made owner-only, the permission the XDG runtime directory is
        // expected to have.
        fs::permissions(w.root / "runtime", fs::perms::owner_all);
        // Offline hub mode turns a missing model into a load error instead of a download.
        qputenv("HF_HUB_OFFLINE", "1");
    }

    // Runs before every test. Some tests point HF_HUB_CACHE elsewhere, so each test starts again
    // from the good cache and with no stored diarization setting.
    void SetUp() override {
        ASSERT_NE(world_, nullptr);
        qputenv("HF_HUB_CACHE", QByteArray::fromStdString(world_->cache.string()));
        setDiarizationSetting(QVariant());
    }

public:
    // Public so that WorldCleanup can call it. The error_code overload keeps a failed removal from
    // throwing during teardown.
    static void removeWorld() {
        if (!world_)
            return;
        std::error_code ignored;
        fs::remove_all(world_->root, ignored);
        delete world_;
        world_ = nullptr;
    }

protected:
    static const World& world() { return *world_; }
    static QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

    // What the engines give for the two files when run directly with the service's options.
    static AssembledTranscript reference(const QString& systemAudio, const QString& micAudio,
                                         const std::optional<QString>& language, bool diarize,
                                         const QString& userName) {
        // The key joins all five inputs, with a missing language written as "auto". The static map
        // below then computes each combination only once per process, since the engines are slow.
        const std::string key = systemAudio.toStdString() + "|" + micAudio.toStdString() + "|" +
                                language.value_or("auto").toStdString() + "|" + (diarize ? "d" : "-") + "|" +
                                userName.toStdString();
        static std::map<std::string, AssembledTranscript> cache;
        if (auto found = cache.find(key); found != cache.end())
            return found->second;
        // A fresh engine with the service's model name, loaded from whatever HF_HUB_CACHE points
        // at; SetUp resets it to the good cache.
        speech::WhisperCreateOptions create;
        create.model = TranscriptionService::speechModelName;
        auto engine = speech::WhisperEngine::create(create);
        EXPECT_TRUE(engine.ok());
        // Uses the service's own decodingOptions. The comparison then checks the service's
        // pipeline, while the option values themselves are checked by
        // DecodingOptionsOverrideThreeDefaults.
        const auto options = TranscriptionService::decodingOptions(language);
        // Maps each engine result to one RecognitionResult window holding its segments' start, end
        // and text, the form assembleTranscript takes.
        auto convert = [](const std::vector<speech::TranscriptionResult>& results) {
            QList<services::RecognitionResult> converted;
            for (const auto& result : results) {
                services::RecognitionResult window;
                for (const auto& segment : result.segments)
                    window.segments.append(
                        {segment.start, segment.end, QString::fromStdString(segment.text)});
                converted.append(window);
            }
            return converted;
        };
        auto system = (*engine)->transcribe(systemAudio.toStdString(), options);
        auto mic = (*engine)->transcribe(micAudio.toStdString(), options);
        EXPECT_TRUE(system.ok() && mic.ok());
        services::Diarization turns;
        if (diarize) {
            // A default-constructed Diarizer runs on the system file only; the microphone file is
            // always the local user.
            auto processed = diarization::Diarizer().process(systemAudio.toStdString());
            EXPECT_TRUE(processed.ok());
            // turns stays empty when diarize is false, and the assembler treats that as no
            // diarization. emplace engages it with an empty list before the turns are appended.
            turns.emplace();
            for (const auto& turn : *processed)
                turns->append({QString::fromStdString(turn.speaker), turn.start, turn.end});
        }
        AssembledTranscript assembled =
            services::assembleTranscript(convert(*system), turns, convert(*mic), userName);
        cache[key] = assembled;
        return assembled;
    }

    static World* world_;
};

TranscriptionServiceTest::World* TranscriptionServiceTest::world_ = nullptr;

namespace {
// The model, the audio and the settings of all suites go when the last test is done.
class WorldCleanup : public ::testing::Environment {
public:
    // TearDown of a global environment runs once, after the last suite.
    void TearDown() override { TranscriptionServiceTest::removeWorld(); }
};
[[maybe_unused]] ::testing::Environment* const worldCleanup =
    ::testing::AddGlobalTestEnvironment(new WorldCleanup);
} // namespace

// No other test in this file calls shared(), so the capture sees the lazy-loading line from the
// instance's first construction. The state checks show that construction loads neither engine.
TEST_F(TranscriptionServiceTest, SharedInstanceIsCreatedOnceAndLoadsNothing) {
    vantaro::tests::StdoutCapture capture;
    TranscriptionService& first = TranscriptionService::shared();
    TranscriptionService& second = TranscriptionService::shared();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(serviceLines(capture),
              QStringList{tagged("init() called - lazy loading enabled, no models loaded yet")});
    EXPECT_FALSE(first.isReady());
    EXPECT_EQ(first.currentStatus(), "Ready to load");
    EXPECT_EQ(first.detailedStatus(), "Models will load on first transcription");
    EXPECT_EQ(first.loadingProgress(), 0.0);
    EXPECT_FALSE(first.hasSpeechRecognizer());
    EXPECT_FALSE(first.hasDiarizer());
}

// ---- Set-up ----

struct SetupCase {
    const char* name;
    QVariant setting; // invalid: not stored
    // Whether the set-up is expected to load the diarizer for this stored setting.
    bool diarizerLoaded;
};

class SetupSequence : public TranscriptionServiceTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupSequence, ReportsEveryStepInOrder) {
    setDiarizationSetting(GetParam().setting);
    TranscriptionService service;
    PropertyLog properties(service);
    vantaro::tests::StdoutCapture capture;
    await(service.setup());

    const bool on = GetParam().diarizerLoaded;
    // Pins the exact order: for each status step the service notifies currentStatus, then
    // detailedStatus, then loadingProgress. The recognizer appears between 10% and "Whisper Loaded
    // ✓", and isReady comes last.
    QStringList expected{
        "currentStatus=Loading Whisper Model",
        "detailedStatus=Downloading Whisper large-v3 (may take 2-3 min on first run)...",
        "loadingProgress=0.1",
        "speechRecognizer=set",
        "currentStatus=Whisper Loaded ✓",
        "detailedStatus=Speech recognition ready",
        "loadingProgress=0.5",
    };
    // With diarization off there is no diarizer loading step; the diarizer is reported as none and
    // progress goes straight from 0.5 to 1.
    if (on)
        expected << "currentStatus=Loading Diarization Models"
                 << "detailedStatus=Downloading speaker identification models (may take 1-2 min)..."
                 << "loadingProgress=0.6"
                 << "diarizer=set";
    else
        expected << "diarizer=none";
    expected << "currentStatus=All Models Loaded ✓"
             << "detailedStatus=Ready to record and transcribe!"
             << "loadingProgress=1"
             << "currentStatus=Ready"
             << "detailedStatus=All AI models loaded successfully"
             << "isReady=true";
    EXPECT_EQ(properties.changes(), expected);
    EXPECT_TRUE(properties.allOnMainThread());
    EXPECT_TRUE(service.hasSpeechRecognizer());
    EXPECT_EQ(service.hasDiarizer(), on);

    // Hub cache folders are named models--owner--name, here built from the model's repository id.
    const QString cacheFolder =
        QString::fromStdString((world().cache / "models--openai--whisper-large-v3").string());
    QStringList lines{
        tagged("setup() started"),
        tagged("Found existing Whisper model cache at " + cacheFolder),
        tagged("Updating status to 'Loading Whisper Model'"),
        tagged("updateStatus called: 'Loading Whisper Model' at 10.0%"),
        tagged("updateStatus applied"),
        tagged("Creating Whisper speech engine (large-v3)..."),
        tagged("Whisper speech engine created successfully"),
        tagged("updateStatus called: 'Whisper Loaded ✓' at 50.0%"),
        tagged("updateStatus applied"),
    };
    if (on)
        lines << tagged("Starting Diarization initialization...")
              << tagged("updateStatus called: 'Loading Diarization Models' at 60.0%")
              << tagged("updateStatus applied") << tagged("Creating diarizer configuration...")
              << tagged("Creating diarizer...") << tagged("Preparing diarization models...")
              << tagged("Diarization models prepared successfully");
    else
        lines << tagged("Diarization DISABLED - skipping model load (saves ~1-2GB RAM)");
    lines << tagged("updateStatus called: 'All Models Loaded ✓' at 100.0%") << tagged("updateStatus applied")
          << tagged("Setting isReady = true") << tagged("Setup completed successfully");
    EXPECT_EQ(serviceLines(capture), lines);
}

// The test names come from the case names. storedText and storedNumberZero show that only a stored
// Boolean false turns the diarizer off.
INSTANTIATE_TEST_SUITE_P(DiarizationSetting, SetupSequence,
                         ::testing::Values(SetupCase{"absent", QVariant(), true},
                                           SetupCase{"storedTrue", QVariant(true), true},
                                           SetupCase{"storedFalse", QVariant(false), false},
                                           // Only a Boolean switches it off; a text "false" does not.
                                           SetupCase{"storedText", QVariant(QString("false")), true},
                                           SetupCase{"storedNumberZero", QVariant(qlonglong(0)), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptionServiceTest, FailedSetUpShowsTheErrorAndLeavesTheFlags) {
    // The empty cache makes the offline Whisper load fail.
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(world().emptyCache.string()));
    TranscriptionService service;
    PropertyLog properties(service);
    vantaro::tests::StdoutCapture capture;
    await(service.setup());

    // The detail text is whatever the engine reported, so it is read back and used in the
    // expectations rather than written out.
    const QString detail = service.detailedStatus();
    EXPECT_FALSE(detail.isEmpty());
    EXPECT_EQ(properties.changes(),
              (QStringList{"currentStatus=Loading Whisper Model",
                           "detailedStatus=Downloading Whisper large-v3 (may take 2-3 min on first run)...",
                           "loadingProgress=0.1", "currentStatus=Error loading models",
                           "detailedStatus=" + detail, "loadingProgress=0"}));
    EXPECT_FALSE(service.isReady());
    EXPECT_FALSE(service.hasSpeechRecognizer());
    EXPECT_FALSE(service.hasDiarizer());

    const QStringList lines = serviceLines(capture);
    // The failed set-up logs exactly eight service lines; the size is asserted first so the
    // indexing below stays in range.
    ASSERT_EQ(lines.size(), 8) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1], tagged("No Whisper model cache found - the model will be downloaded"));
    // The hub's own error, passed on as the engine reported it.
    EXPECT_TRUE(
        lines[6].startsWith("🔴 [TranscriptionService] Error caught: Error Domain=HubClient Code=9 \""))
        << lines[6].toStdString();
    EXPECT_TRUE(lines[6].endsWith("\"" + detail + "\""));
    // The "Init error: " line repeats the caught error from "Error Domain=" on. For example, if
    // the caught line ends in Error Domain=HubClient Code=9 "x", this line must read Init error:
    // Error Domain=HubClient Code=9 "x".
    EXPECT_EQ(lines[7], "Init error: " + lines[6].mid(lines[6].indexOf("Error Domain=")));

    // A run then tries once more, and fails with the service's own load error.
    vantaro::tests::StdoutCapture runCapture;
    // The service is not ready, so the run first repeats the set-up. That fails again, and the run
    // returns the service's own load error instead of the hub's.
    const Result<AssembledTranscript> result =
        await(service.transcribe(url(world().systemAudio), url(world().micAudio), QString("en"), "Me"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "TranscriptionService");
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().message, "Failed to load the speech recognition model.");
    const QStringList runLines = serviceLines(runCapture);
    ASSERT_GE(runLines.size(), 2);
    EXPECT_EQ(runLines[0], "🔄 [TranscriptionService] Models not ready, auto-reloading...");
    EXPECT_EQ(runLines[1], tagged("setup() started"));
    // The repeated set-up fails the same way, so its last line is again an "Init error: " line.
    EXPECT_TRUE(runLines.last().startsWith("Init error: "));
    EXPECT_EQ(service.currentStatus(), "Error loading models");
    EXPECT_EQ(service.loadingProgress(), 0.0);
    EXPECT_TRUE(properties.allOnMainThread());
}

// A model whose configuration names fewer layers than its weights hold would run as some other network: the
// set-up refuses it with the loader's error, as it does a missing model.
TEST_F(TranscriptionServiceTest, ModelWhoseConfigurationLiesIsRefusedAtSetUp) {
    const fs::path cache = world().root / "lying-hub";
    // Weights are written with two encoder layers.
    const fs::path snapshot = vantaro::tests::writeTinyWhisperToHubCache(
        cache, TranscriptionService::speechModelRepository,
        {.melBins = 128, .encoderLayers = 2, .decoderLayers = 1, .largeV3Vocabulary = true});
    // The configuration is then patched to claim one encoder layer, so it no longer matches the
    // weights.
    ASSERT_TRUE(vantaro::tests::patchModelConfig(snapshot, R"({"encoder_layers": 1})").ok());
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(cache.string()));
    TranscriptionService service;
    await(service.setup());
    EXPECT_EQ(service.currentStatus(), "Error loading models");
    EXPECT_TRUE(service.detailedStatus().contains("encoder layers"))
        << service.detailedStatus().toStdString();
    EXPECT_FALSE(service.isReady());
    EXPECT_FALSE(service.hasSpeechRecognizer());
}

// A second set-up that fails must neither drop the engines of the first one nor notify isReady or
// speechRecognizer.
TEST_F(TranscriptionServiceTest, FailedSetUpKeepsWhatAnEarlierSetUpLoaded) {
    TranscriptionService service;
    await(service.setup());
    ASSERT_TRUE(service.isReady());
    // Shared pointers are kept so that identity can be compared after the failed reload.
    const auto engine = service.speechRecognizer();
    const auto diarizer = service.diarizer();

    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(world().emptyCache.string()));
    // Attached only after the first set-up, so the log records nothing but the failing one.
    PropertyLog properties(service);
    await(service.setup());
    EXPECT_EQ(service.currentStatus(), "Error loading models");
    EXPECT_TRUE(service.isReady());
    EXPECT_EQ(service.speechRecognizer(), engine);
    EXPECT_EQ(service.diarizer(), diarizer);
    EXPECT_TRUE(properties.values("speechRecognizer").isEmpty());
    EXPECT_TRUE(properties.values("isReady").isEmpty());
}

// A diarizer whose models cannot be fetched: the speech engine stays, the service is not ready, and the next
// run reloads, calls the unprepared diarizer, fails with its error and cancels the system transcription.
TEST_F(TranscriptionServiceTest, DiarizationFailureCancelsTheSystemTranscription) {
    TranscriptionService service;
    // Starts from the default offline configuration but names a repository and file the offline
    // cache does not hold, so preparing the diarizer fails.
    diarization::DiarizerConfiguration configuration = diarization::DiarizerConfiguration::defaultOffline();
    configuration.modelRepository = "vantaro-test/speaker-models";
    configuration.modelFiles = {"embedding.safetensors"};
    service.setDiarizerConfiguration(configuration);
    JobLog jobs;
    jobs.attach(service);

    PropertyLog setupProperties(service);
    vantaro::tests::StdoutCapture setupCapture;
    await(service.setup());
    // Whisper loads, then the status stops at the error right after the diarization step, and
    // progress returns to 0.
    EXPECT_EQ(setupProperties.values("currentStatus"),
              (QStringList{"Loading Whisper Model", "Whisper Loaded ✓", "Loading Diarization Models",
                           "Error loading models"}));
    EXPECT_EQ(setupProperties.values("loadingProgress"), (QStringList{"0.1", "0.5", "0.6", "0"}));
    EXPECT_FALSE(service.isReady());
    EXPECT_TRUE(service.hasSpeechRecognizer());
    // The diarizer object exists even though preparing its models failed; the next run calls it in
    // that unprepared state.
    EXPECT_TRUE(service.hasDiarizer());
    const QStringList setupLines = serviceLines(setupCapture);
    ASSERT_GE(setupLines.size(), 2);
    // The second-to-last line is checked because the set-up ends with its "Init error: " line.
    EXPECT_TRUE(setupLines[setupLines.size() - 2].startsWith(
        "🔴 [TranscriptionService] Error caught: Error Domain=Diarizer Code=3 "));

    PropertyLog runProperties(service);
    vantaro::tests::StdoutCapture runCapture;
    const Result<AssembledTranscript> result =
        await(service.transcribe(url(world().longSystemAudio), url(world().micAudio), QString("en"), "Me"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, diarization::Diarizer::errorDomain);
    EXPECT_EQ(result.error().code, int(diarization::Diarizer::ErrorCode::modelsUnavailable));
    EXPECT_EQ(serviceLines(runCapture).value(0),
              "🔄 [TranscriptionService] Models not ready, auto-reloading...");

    // The system transcription was stopped and had ended before the error came back; the microphone file was
    // never started.
    const auto systemEnd = jobs.endError(EngineJob::systemTranscription);
    // The system transcription reported its end, with the cancellation error, before the run
    // returned.
    ASSERT_TRUE(systemEnd.has_value());
    EXPECT_EQ(systemEnd->domain, speech::whisperErrorDomain);
    EXPECT_EQ(systemEnd->code, int(speech::WhisperError::cancelled));
    EXPECT_EQ(jobs.indexOf(EngineJob::micTranscription, true), -1);
    // Every job that started also ended, and all observer calls came from worker threads.
    EXPECT_EQ(jobs.count(true), jobs.count(false));
    EXPECT_FALSE(jobs.anyOnMainThread());
    // No failure resets the status.
    EXPECT_EQ(service.currentStatus(), "Processing Audio...");
    EXPECT_FALSE(service.isReady());
    EXPECT_TRUE(runProperties.allOnMainThread());
}

// ---- The run ----

TEST_F(TranscriptionServiceTest, RunReloadsMissingModelsAndMergesBothFiles) {
    // A fresh service that was never set up: the run loads the models itself, then transcribes and
    // merges.
    TranscriptionService service;
    JobLog jobs;
    jobs.attach(service);
    PropertyLog properties(service);
    vantaro::tests::StdoutCapture capture;
    const Result<AssembledTranscript> result =
        await(service.transcribe(url(world().systemAudio), url(world().micAudio), QString("en"), "Alice"));
    ASSERT_TRUE(result.ok()) << errorText(result).toStdString();

    const AssembledTranscript expected =
        reference(world().systemAudio, world().micAudio, QString("en"), true, "Alice");
    // Guards against the comparison passing because both transcripts are empty.
    EXPECT_FALSE(expected.transcript.isEmpty());
    EXPECT_EQ(result->transcript, expected.transcript);
    EXPECT_EQ(result->speakers, expected.speakers);
    // Turns are separated by blank lines; each remote turn is labelled with a diarized person and
    // each local turn with the user name given to the run.
    for (const QString& line : result->transcript.split("\n\n"))
        EXPECT_TRUE(line.startsWith("[Person ") || line.startsWith("[Alice]: ")) << line.toStdString();

    // "Loading AI Models..." comes from the run before the set-up's own statuses; after processing
    // and merging the status returns to Ready.
    EXPECT_EQ(properties.values("currentStatus"),
              (QStringList{"Loading AI Models...", "Loading Whisper Model", "Whisper Loaded ✓",
                           "Loading Diarization Models", "All Models Loaded ✓", "Ready",
                           "Processing Audio...", "Merging Transcripts...", "Ready"}));
    EXPECT_EQ(properties.values("detailedStatus").value(0), "This may take 30-60 seconds on first use");
    // Only the set-up's four progress values are notified; processing and merging add no progress
    // notification.
    EXPECT_EQ(properties.values("loadingProgress"), (QStringList{"0.1", "0.5", "0.6", "1"}));
    EXPECT_TRUE(properties.allOnMainThread());
    EXPECT_TRUE(service.isReady());
    const QStringList lines = serviceLines(capture);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], "🔄 [TranscriptionService] Models not ready, auto-reloading...");
    EXPECT_EQ(lines[1], tagged("setup() started"));
    EXPECT_EQ(lines.last(), tagged("Setup completed successfully"));

    // The microphone file is started only once the diarization is done; all of it off the GUI thread.
    const int diarized = jobs.indexOf(EngineJob::diarization, false);
    ASSERT_GE(diarized, 0);
    EXPECT_GE(jobs.indexOf(EngineJob::systemTranscription, true), 0);
    // The microphone job starts only after the diarization job has ended.
    EXPECT_GT(jobs.indexOf(EngineJob::micTranscription, true), diarized);
    // Three jobs (system transcription, diarization, microphone transcription), each started and
    // ended once.
    EXPECT_EQ(jobs.count(true), 3);
    EXPECT_EQ(jobs.count(false), 3);
    EXPECT_FALSE(jobs.anyOnMainThread());
}

struct SwitchCase {
    const char* name;
    QVariant atSetup;
    QVariant atRun;
    // Whether the run is expected to diarize, given the setting at set-up and at the run.
    bool diarized;
};

class SettingSwitchedWhileLoaded : public TranscriptionServiceTest,
                                   public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SettingSwitchedWhileLoaded, DecidesDiarizationWithoutReloading) {
    const SwitchCase& c = GetParam();
    TranscriptionService service;
    // The setting before set-up decides whether a diarizer is loaded. It is changed afterwards, so
    // the run must decide again without reloading.
    setDiarizationSetting(c.atSetup);
    await(service.setup());
    ASSERT_TRUE(service.isReady());
    setDiarizationSetting(c.atRun);

    JobLog jobs;
    jobs.attach(service);
    PropertyLog properties(service);
    vantaro::tests::StdoutCapture capture;
    // No language: the engine detects it.
    const Result<AssembledTranscript> result =
        await(service.transcribe(url(world().systemAudio), url(world().micAudio), std::nullopt, "Me"));
    ASSERT_TRUE(result.ok()) << errorText(result).toStdString();

    const AssembledTranscript expected =
        reference(world().systemAudio, world().micAudio, std::nullopt, c.diarized, "Me");
    EXPECT_EQ(result->transcript, expected.transcript);
    EXPECT_EQ(result->speakers, expected.speakers);
    // Without diarization, every remote turn carries the single Participant label.
    const QString remote = c.diarized ? "[Person " : "[Participant]: ";
    for (const QString& line : result->transcript.split("\n\n"))
        EXPECT_TRUE(line.startsWith(remote) || line.startsWith("[Me]: ")) << line.toStdString();

    // The service was ready, so the run prints no reload or set-up lines.
    EXPECT_TRUE(serviceLines(capture).isEmpty()) << serviceLines(capture).join('\n').toStdString();
    // Only the three run statuses are notified: no progress, readiness or engine changes.
    EXPECT_EQ(properties.changes(),
              (QStringList{"currentStatus=Processing Audio...", "currentStatus=Merging Transcripts...",
                           "currentStatus=Ready"}));
    EXPECT_EQ(jobs.indexOf(EngineJob::diarization, true) >= 0, c.diarized);
    // Without diarization only the two transcription jobs run.
    EXPECT_EQ(jobs.count(true), c.diarized ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(Setting, SettingSwitchedWhileLoaded,
                         ::testing::Values(SwitchCase{"onThenOn", QVariant(), QVariant(true), true},
                                           SwitchCase{"onThenOff", QVariant(), QVariant(false), false},
                                           // Ready without a diarizer: no reload, no diarization.
                                           SwitchCase{"offThenOn", QVariant(false), QVariant(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    bool corruptSystem;
    bool corruptMic;
    const char* language;
    bool diarization;
    const char* domain;
    // The expected error domain and code of the run's failure.
    int code; // -1: any
};

class EngineFailure : public TranscriptionServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EngineFailure, FailsTheRunAfterEveryJobEnded) {
    const FailureCase& c = GetParam();
    // An absent setting means diarization on; a stored false turns it off.
    setDiarizationSetting(c.diarization ? QVariant() : QVariant(false));
    TranscriptionService service;
    await(service.setup());
    ASSERT_TRUE(service.isReady());
    JobLog jobs;
    jobs.attach(service);

    const QString system = c.corruptSystem ? world().corruptAudio : world().systemAudio;
    const QString mic = c.corruptMic ? world().corruptAudio : world().micAudio;
    const Result<AssembledTranscript> result =
        await(service.transcribe(url(system), url(mic), QString(c.language), "Me"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, c.domain) << errorText(result).toStdString();
    // A code of -1 skips the code check, for the audio decoder cases whose code is not pinned.
    if (c.code >= 0)
        EXPECT_EQ(result.error().code, c.code);
    EXPECT_FALSE(result.error().message.empty());
    // The run fails only after every started job has reported its end.
    EXPECT_EQ(jobs.count(true), jobs.count(false));
    // A failed run leaves the status at "Processing Audio..." and keeps the models loaded, so the
    // service stays ready.
    EXPECT_EQ(service.currentStatus(), "Processing Audio...");
    EXPECT_TRUE(service.isReady());
}

// An unknown language code fails in Whisper. A corrupt microphone file fails in the audio decoder.
// A corrupt system file fails in the diarizer when diarization is on, and in the audio decoder
// when it is off.
INSTANTIATE_TEST_SUITE_P(
    Engines, EngineFailure,
    ::testing::Values(FailureCase{"unknownLanguage", false, false, "zz", false, speech::whisperErrorDomain,
                                  int(speech::WhisperError::invalidLanguage)},
                      FailureCase{"unreadableMicrophoneFile", false, true, "en", true, "AudioDecoder", -1},
                      FailureCase{"unreadableSystemFileDiarized", true, false, "en", true,
                                  diarization::Diarizer::errorDomain,
                                  int(diarization::Diarizer::ErrorCode::unreadableAudio)},
                      FailureCase{"unreadableSystemFile", true, false, "en", false, "AudioDecoder", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Unloading ----

TEST_F(TranscriptionServiceTest, UnloadWhileARunUsesTheModels) {
    TranscriptionService service;
    await(service.setup());
    ASSERT_TRUE(service.isReady());
    JobLog jobs;
    jobs.attach(service);
    // A weak pointer, so the test itself does not keep the engine alive; its expiry later shows
    // that the run released its reference.
    const std::weak_ptr<const speech::WhisperEngine> engine = service.speechRecognizer();

    PropertyLog properties(service);
    std::optional<Result<AssembledTranscript>> result;
    // The run is started but not waited for, so the test can act while it is in progress.
    QCoro::Task<> run = storeResult(
        service.transcribe(url(world().systemAudio), url(world().micAudio), QString("en"), "Me"), &result);
    // Serves events until the system transcription has started, so the unload falls in the middle
    // of the run.
    ASSERT_TRUE(serveEventsUntil([&] { return jobs.indexOf(EngineJob::systemTranscription, true) >= 0; }));
    ASSERT_FALSE(result.has_value());

    vantaro::tests::StdoutCapture capture;
    // Unloading clears the engine pointers and readiness at once, while the run's jobs still hold
    // their own references.
    service.unloadModels();
    EXPECT_FALSE(service.hasSpeechRecognizer());
    EXPECT_FALSE(service.hasDiarizer());
    EXPECT_FALSE(service.isReady());
    // The texts change only once the queued job has run.
    EXPECT_EQ(service.currentStatus(), "Processing Audio...");
    EXPECT_EQ(serviceLines(capture),
              QStringList{"♻️ [TranscriptionService] Models unloaded - RAM freed"});

    // The run goes on to the end and succeeds with the same transcript as the reference.
    QCoro::waitFor(std::move(run));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << errorText(*result).toStdString();
    const AssembledTranscript expected =
        reference(world().systemAudio, world().micAudio, QString("en"), true, "Me");
    EXPECT_EQ((*result)->transcript, expected.transcript);
    const QStringList statuses = properties.values("currentStatus");
    // "Models unloaded" arrives while the run is still going, between processing and merging, once
    // the queued status update has run.
    EXPECT_EQ(statuses,
              (QStringList{"Processing Audio...", "Models unloaded", "Merging Transcripts...", "Ready"}));
    EXPECT_FALSE(service.isReady());
    // The run held the last reference: the model is freed once it is done with it.
    EXPECT_TRUE(serveEventsUntil([&] { return engine.expired(); }, 30000));
}

// Unloading a service that never loaded anything still logs the unload and notifies both engine
// pointers.
TEST_F(TranscriptionServiceTest, UnloadWhenNothingIsLoaded) {
    TranscriptionService service;
    PropertyLog properties(service);
    vantaro::tests::StdoutCapture capture;
    service.unloadModels();
    EXPECT_EQ(serviceLines(capture),
              QStringList{"♻️ [TranscriptionService] Models unloaded - RAM freed"});
    // The engine notifications are immediate; the status texts come later from a queued job.
    EXPECT_EQ(properties.changes(), (QStringList{"speechRecognizer=none", "diarizer=none"}));
    // Serves events until the queued status update has run.
    ASSERT_TRUE(serveEventsUntil([&] { return service.currentStatus() == "Models unloaded"; }));
    // The progress was already 0: writing it again notifies nobody.
    EXPECT_EQ(properties.changes(),
              (QStringList{"speechRecognizer=none", "diarizer=none", "currentStatus=Models unloaded",
                           "detailedStatus=Ready to reload on next use"}));
    EXPECT_EQ(service.loadingProgress(), 0.0);
    EXPECT_TRUE(properties.allOnMainThread());
}

// Checks that the service changes exactly three fields of the default decoding options, plus the
// language, which is passed through.
TEST_F(TranscriptionServiceTest, DecodingOptionsOverrideThreeDefaults) {
    const speech::DecodingOptions defaults;
    // Checked both with no language and with a given one.
    for (const std::optional<QString>& language : {std::optional<QString>(), std::optional<QString>("de")}) {
        const speech::DecodingOptions options = TranscriptionService::decodingOptions(language);
        // The QString language comes back as the same std::string; no language stays nullopt.
        EXPECT_EQ(options.language, language ? std::optional<std::string>("de") : std::nullopt);
        EXPECT_EQ(options.temperature, 0.2f);
        EXPECT_TRUE(options.skipSpecialTokens);
        EXPECT_EQ(options.noSpeechThreshold, 0.9f);
        // Every field after the three overrides must equal a default-constructed DecodingOptions.
        EXPECT_EQ(options.temperatureIncrementOnFallback, defaults.temperatureIncrementOnFallback);
        EXPECT_EQ(options.temperatureFallbackCount, defaults.temperatureFallbackCount);
        EXPECT_EQ(options.compressionRatioThreshold, defaults.compressionRatioThreshold);
        EXPECT_EQ(options.logProbThreshold, defaults.logProbThreshold);
        EXPECT_EQ(options.firstTokenLogProbThreshold, defaults.firstTokenLogProbThreshold);
        EXPECT_EQ(options.sampleLength, defaults.sampleLength);
        EXPECT_EQ(options.topK, defaults.topK);
        EXPECT_EQ(options.withoutTimestamps, defaults.withoutTimestamps);
        EXPECT_EQ(options.suppressBlank, defaults.suppressBlank);
    }
}
