// The whole road as a new user takes it, on the real application process started by the README's command
// (scripts/run.sh) under a private X server, with every peer real: a PulseAudio daemon with a virtual
// microphone, the identity emulator, a Secret Service, a loopback model hub serving tiny models in the
// published layouts. The test reads and drives the application like assistive technology does (the
// accessibility bus) and types and clicks through XTEST. The steps build on each other, in order:
// registration, onboarding with its download, a meeting detected when another program opens the microphone,
// the recording, the transcript, a renamed speaker, a summary, and a restart that finds everything again.
// A screenshot of each step goes to <build>/e2e-screenshots.

#include "AccessibilityBus.h"
#include "AccessibleNode.h"
#include "RunScriptProcess.h"
#include "XvfbDisplay.h"

#include "HubCacheLayout.h"
#include "HubTestServer.h"
#include "IdentityEmulator.h"
#include "PulseDaemon.h"
#include "SecretServiceSession.h"
#include "TinyModels.h"
#include "TinyWhisper.h"

#include "platform/store/FetchDescriptor.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"
#include "services/MeetingStore.h"
#include "services/SummarizationService.h"
#include "services/TranscriptionService.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

using vantaro::platform::store::FetchDescriptor;
using vantaro::platform::store::ModelContext;
using vantaro::services::Meeting;
using vantaro::tests::AccessibleNode;
namespace fs = std::filesystem;

namespace {

// Generous: a loaded 2-core machine runs this beside other tests.
constexpr int kUiMs = 60000;
constexpr int kStartMs = 180000;     // the build check of run.sh and the start of the application
constexpr int kModelWorkMs = 600000; // a download, a transcription or a summary on tiny models
constexpr int kPollMs = 200;

const QString kEmail = QStringLiteral("new.user@example.com");
const QString kPassword = QStringLiteral("Sommer-Regen-2026");
const QString kRenamed = QStringLiteral("Alice Example");
const QString kLoadingPlaceholder = QStringLiteral("Loading AI models...");
const std::string kWhisperCommit = "1111111111111111111111111111111111111111";
const std::string kLlamaCommit = "2222222222222222222222222222222222222222";
const QRegularExpression kClock(QStringLiteral("^(\\d\\d):(\\d\\d)$"));

// A hub repository serving the files of a snapshot folder at one commit; weights and tokenizers the way the
// hub keeps large files (LFS storage).
vantaro::tests::HubTestServer::Repository repositoryFrom(const fs::path& snapshot,
                                                         const std::string& commit) {
    vantaro::tests::HubTestServer::Repository repository;
    repository.revisions = {{"main", commit}};
    for (const auto& entry : fs::directory_iterator(snapshot)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        const std::string name = entry.path().filename().string();
        const bool lfs = name.ends_with(".safetensors") || name == "tokenizer.json";
        repository.commits[commit][name] = {std::move(content), lfs, false, 0};
    }
    return repository;
}

// The tiny language model holds 1024 positions; a transcript of random words from the tiny speech model can
// be longer. The published model holds 131072: give the tiny one room for a real meeting's prompt. Its
// weights do not depend on the length (rotary positions are computed).
bool widenContext(const fs::path& snapshot, int positions) {
    QFile file(QString::fromStdString((snapshot / "config.json").string()));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    if (!config.contains(QStringLiteral("max_position_embeddings")))
        return false;
    config[QStringLiteral("max_position_embeddings")] = positions;
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(config).toJson()) > 0;
}

fs::path onlySnapshot(const fs::path& cache, const std::string& repo) {
    const fs::path snapshots = vantaro::tests::hubCacheRepoFolder(cache, repo) / "snapshots";
    if (!fs::exists(snapshots))
        return {};
    return fs::directory_iterator(snapshots)->path();
}

// A text as the accessibility bus hands it out: line breaks as '\n' and nothing from a NUL on (D-Bus strings
// end there). A tiny random language model writes arbitrary characters, control characters included.
QString asShown(QString text) {
    if (const qsizetype nul = text.indexOf(QChar(0)); nul >= 0)
        text.truncate(nul);
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

int seconds(const QString& clock) {
    const auto match = kClock.match(clock);
    return match.hasMatch() ? match.captured(1).toInt() * 60 + match.captured(2).toInt() : -1;
}

} // namespace

class WholeRoadTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QString m_screenshots;
    int m_step = 0;
    vantaro::tests::PulseDaemon m_pulse;
    vantaro::tests::SecretServiceSession m_secrets;
    vantaro::tests::AccessibilityBus m_accessibility;
    vantaro::tests::IdentityEmulator m_identity;
    vantaro::tests::XvfbDisplay m_display;
    vantaro::tests::HubTestServer m_hub;
    std::unique_ptr<vantaro::tests::RunScriptProcess> m_app;
    std::unique_ptr<QProcess> m_meetingApp; // the "conferencing application" holding the microphone
    QString m_remoteSpeech;
    QString m_localSpeech;
    QString m_error;
    bool m_roadBroken = false;

    // What the road established, for the later steps.
    QString m_meetingTitle;
    QString m_transcript;
    QStringList m_speakers;
    QString m_renamedLabel;
    QString m_summary;

    QString dataDir() const { return m_home.filePath(QStringLiteral("data/Vantaro")); }

    QProcessEnvironment appEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VANTARO_RUN_BUILD"), QStringLiteral(VANTARO_E2E_BUILD_DIR));
        env.insert(QStringLiteral("DISPLAY"), m_display.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), m_identity.host());
        env.insert(QStringLiteral("HF_ENDPOINT"), QString::fromStdString(m_hub.endpoint()));
        env.remove(QStringLiteral("HF_HUB_OFFLINE"));
        env.remove(QStringLiteral("HF_HUB_CACHE"));
        env.remove(QStringLiteral("HF_HOME"));
        env.insert(QStringLiteral("VANTARO_THREADS"), QStringLiteral("2"));
        env.insert(QStringLiteral("OPENBLAS_NUM_THREADS"), QStringLiteral("2"));
        return env;
    }

    bool startApplication() {
        m_app = std::make_unique<vantaro::tests::RunScriptProcess>(QStringLiteral(VANTARO_E2E_SOURCE_DIR));
        return m_app->start(appEnvironment(), &m_error);
    }

    // The application's accessible root, once it has registered.
    std::optional<AccessibleNode> application() const { return m_accessibility.application("Vantaro"); }

    // Polls (serving this process's events meanwhile: the application's output is read on the way) until
    // probe gives a value.
    template <typename Probe>
    auto poll(Probe probe, int timeoutMs) -> decltype(probe()) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            auto value = probe();
            if (value || deadline.hasExpired())
                return value;
            if (m_app && !m_app->isRunning())
                return value;
            QTest::qWait(kPollMs);
        }
    }

    std::optional<AccessibleNode> findNode(const std::function<bool(const AccessibleNode&)>& matches) const {
        const auto app = application();
        return app ? app->find(matches) : std::nullopt;
    }

    std::optional<AccessibleNode> waitForNode(const std::function<bool(const AccessibleNode&)>& matches,
                                              const QString& what, int timeoutMs = kUiMs) {
        auto node = poll([&] { return findNode(matches); }, timeoutMs);
        if (!node)
            m_error = QStringLiteral("not on screen: ") + what + QStringLiteral("\n") + diagnostics();
        return node;
    }

    std::optional<AccessibleNode> waitForLabel(const QString& text, int timeoutMs = kUiMs) {
        return waitForNode(
            [&](const AccessibleNode& n) { return n.roleName() == "label" && n.name() == text; },
            QStringLiteral("label \"") + text + QLatin1Char('"'), timeoutMs);
    }

    // A control with that name that can be pressed (a button, a tab, a chip, a row); labels of the same
    // text inside it cannot.
    std::optional<AccessibleNode> waitForPressable(const QString& name, int timeoutMs = kUiMs) {
        return waitForNode(
            [&](const AccessibleNode& n) {
                if (n.name() != name || !n.isEnabled())
                    return false;
                static const QStringList controls = {"push button", "page tab",      "list item",
                                                     "check box",   "toggle button", "radio button",
                                                     "menu item"};
                return controls.contains(n.roleName()) || n.actionNames().contains(QStringLiteral("Press"));
            },
            QStringLiteral("control \"") + name + QLatin1Char('"'), timeoutMs);
    }

    // Clicks the middle of the control, like a user.
    bool click(const AccessibleNode& node) {
        const QRect box = node.extents();
        if (box.isEmpty()) {
            m_error = node.name() + QStringLiteral(" has no extents");
            return false;
        }
        return m_display.click(box.center(), &m_error);
    }

    bool press(const QString& name, int timeoutMs = kUiMs) {
        const auto node = waitForPressable(name, timeoutMs);
        return node && click(*node);
    }

    // An editor (a text field, a password field, a text area) by its accessible name.
    std::optional<AccessibleNode> waitForEditor(const QString& name, int timeoutMs = kUiMs) {
        return waitForNode(
            [&](const AccessibleNode& n) {
                const QString role = n.roleName();
                return (role == "text" || role == "password text" || role == "entry") && n.name() == name;
            },
            QStringLiteral("editor \"") + name + QLatin1Char('"'), timeoutMs);
    }

    // Clicks into the field, selects what it holds and types over it, like a user.
    bool typeInto(const AccessibleNode& field, const QString& text) {
        return click(field) && m_display.key(QStringLiteral("ctrl+a"), &m_error) &&
               m_display.type(text, &m_error);
    }
    bool typeInto(const QString& fieldName, const QString& text) {
        const auto field = waitForEditor(fieldName);
        return field && typeInto(*field, text);
    }

    void screenshot(const QString& step) {
        const QString path = QStringLiteral("%1/%2-%3.png")
                                 .arg(m_screenshots)
                                 .arg(++m_step, 2, 10, QLatin1Char('0'))
                                 .arg(step);
        QString error;
        if (!m_display.screenshot(path, &error))
            qWarning() << "screenshot" << path << "failed:" << error;
    }

    QString diagnostics() {
        const auto app = application();
        QString text = app ? QStringLiteral("accessible tree:\n") + app->dump()
                           : QStringLiteral("the application is not on the accessibility bus\n");
        if (m_app)
            text += QStringLiteral("application output (last lines):\n") +
                    m_app->lines().mid(qMax(0, int(m_app->lines().size()) - 40)).join(QLatin1Char('\n'));
        return text;
    }

    // The floating recording panel: a window of its own with a Stop, apart from the main window (whose
    // toolbar has a clock and a Stop too, beside the tabs).
    std::optional<AccessibleNode> recordingPanel() const {
        const auto app = application();
        if (!app)
            return std::nullopt;
        for (const AccessibleNode& window : app->children()) {
            if (!window.isShowing() || !window.find(QStringLiteral("push button"), QStringLiteral("Stop")))
                continue;
            if (!window.find([](const AccessibleNode& n) { return n.roleName() == "page tab"; }))
                return window;
        }
        return std::nullopt;
    }

    std::optional<AccessibleNode> panelClock() const {
        const auto panel = recordingPanel();
        if (!panel)
            return std::nullopt;
        return panel->find([](const AccessibleNode& n) {
            return n.roleName() == "label" && kClock.match(n.name()).hasMatch();
        });
    }

    std::optional<AccessibleNode> transcriptView() const {
        return findNode(
            [](const AccessibleNode& n) { return n.roleName() != "label" && n.name() == "Transcript"; });
    }

    // A new reader of the store as the application left it; none (with a warning) when it cannot be opened.
    std::unique_ptr<ModelContext> storeReader() const {
        auto container =
            vantaro::services::makeSharedModelContainer(dataDir() + QStringLiteral("/default.store"));
        if (!container) {
            qWarning("%s", qPrintable(container.error().description()));
            return nullptr;
        }
        return std::make_unique<ModelContext>(container.value());
    }

    // The meetings in the store, as a new reader finds them after the application has gone.
    QList<Meeting*> storedMeetings(ModelContext& context) {
        auto fetched = context.fetch<Meeting>(FetchDescriptor::of<Meeting>());
        return fetched ? fetched.value() : QList<Meeting*>{};
    }

    QStringList audioFiles() const {
        QStringList files;
        QDirIterator it(dataDir(), {QStringLiteral("*.m4a")},
                        QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            if (const QString path = it.next(); it.fileInfo().isFile())
                files << path;
        return files;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        m_screenshots = QStringLiteral(VANTARO_E2E_BUILD_DIR) + QStringLiteral("/e2e-screenshots");
        QDir(m_screenshots).removeRecursively();
        QVERIFY(QDir().mkpath(m_screenshots));

        // A new user's machine: empty settings, data, caches and keyring.
        qputenv("HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", m_home.filePath(QStringLiteral("cache")).toLocal8Bit());
        const QString runtime = m_home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());

        QVERIFY2(m_pulse.start(&m_error), qPrintable(m_error));
        QVERIFY2(m_secrets.start(true, &m_error), qPrintable(m_error));
        QVERIFY2(m_accessibility.start(&m_error), qPrintable(m_error));
        QVERIFY2(m_identity.start(&m_error), qPrintable(m_error));
        QVERIFY2(m_display.start(&m_error), qPrintable(m_error));

        // The hub serves tiny models under the real ids: written once into a scratch cache, served from
        // there.
        const fs::path published = fs::path(m_home.filePath(QStringLiteral("published")).toStdString());
        vantaro::tests::writeTinyWhisperToHubCache(
            published, vantaro::services::TranscriptionService::speechModelRepository,
            {.melBins = 128, .encoderLayers = 1, .decoderLayers = 1, .largeV3Vocabulary = true});
        const std::string llama = vantaro::services::SummarizationService::defaultModelId.toStdString();
        auto written = vantaro::tests::writeTinyLlamaToHubCache(published, llama, kLlamaCommit);
        QVERIFY2(written.ok(), written.ok() ? "" : written.error().message.c_str());
        const fs::path whisper =
            onlySnapshot(published, vantaro::services::TranscriptionService::speechModelRepository);
        QVERIFY(fs::exists(whisper / "model.safetensors"));
        m_hub.addRepository(vantaro::services::TranscriptionService::speechModelRepository,
                            repositoryFrom(whisper, kWhisperCommit));
        QVERIFY(widenContext(onlySnapshot(published, llama), 4096));
        m_hub.addRepository(llama, repositoryFrom(onlySnapshot(published, llama), kLlamaCommit));
        QVERIFY(m_hub.start());

        m_remoteSpeech = m_home.filePath(QStringLiteral("remote.wav"));
        m_localSpeech = m_home.filePath(QStringLiteral("local.wav"));
        QVERIFY2(vantaro::tests::makeSpeechWav(
                     QStringLiteral("Good morning everyone. Let us look at the numbers for this quarter."),
                     m_remoteSpeech, 44100, 2, &m_error),
                 qPrintable(m_error));
        QVERIFY2(vantaro::tests::makeSpeechWav(QStringLiteral("Thank you. I agree with the plan."),
                                               m_localSpeech, 48000, 1, &m_error, QStringLiteral("en+f3")),
                 qPrintable(m_error));

        QVERIFY2(startApplication(), qPrintable(m_error));
    }

    // Each step starts where the one before left the application.
    void init() {
        if (m_roadBroken)
            QSKIP("an earlier step failed");
    }
    void cleanup() {
        if (QTest::currentTestFailed())
            m_roadBroken = true;
    }

    void cleanupTestCase() {
        if (m_meetingApp && m_meetingApp->state() != QProcess::NotRunning) {
            m_meetingApp->terminate();
            m_meetingApp->waitForFinished(10000);
        }
        if (m_app) {
            m_app->quit();
            qInfo().noquote() << "application output:\n" + m_app->lines().join(QLatin1Char('\n'));
        }
        m_hub.stop();
        m_display.stop();
        m_identity.stop();
        m_accessibility.stop();
        m_secrets.stop();
        m_pulse.stop();
    }

    void newUserRegistersInTheSignInView() {
        QVERIFY2(waitForLabel(QStringLiteral("Welcome to Vantaro"), kStartMs), qPrintable(m_error));
        screenshot(QStringLiteral("sign-in"));
        QVERIFY2(press(QStringLiteral("Noch kein Konto? Registrieren")), qPrintable(m_error));
        QVERIFY2(waitForLabel(QStringLiteral("Erstelle ein Konto, um zu starten.")), qPrintable(m_error));
        QVERIFY2(typeInto(QStringLiteral("E-Mail"), kEmail), qPrintable(m_error));
        // A password field keeps even its name to itself: it is the sign-in view's other editor.
        const auto password =
            waitForNode([](const AccessibleNode& n) { return n.roleName() == "text" && n.name().isEmpty(); },
                        QStringLiteral("the password field"));
        QVERIFY2(password, qPrintable(m_error));
        QVERIFY2(typeInto(*password, kPassword), qPrintable(m_error));
        screenshot(QStringLiteral("registration-filled-in"));
        QVERIFY2(press(QStringLiteral("Konto erstellen")), qPrintable(m_error));
        // Registered and signed in at once: the main window comes, with the onboarding over it.
        QVERIFY2(waitForLabel(QStringLiteral("Your Data Stays Private")), qPrintable(m_error));
        // The account exists at the identity service with the password the user typed.
        const auto signIn = m_identity.request(
            "POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=e2e"),
            QStringLiteral(R"({"email":"%1","password":"%2","returnSecureToken":true})")
                .arg(kEmail, kPassword)
                .toUtf8());
        QVERIFY2(signIn.status == 200, signIn.body.constData());
        screenshot(QStringLiteral("onboarding-privacy"));
    }

    void onboardingRunsThroughItsPagesAndItsDownload() {
        const QStringList pages = {QStringLiteral("Automatic Detection"), QStringLiteral("Speaker & Summary"),
                                   QStringLiteral("Select Language"), QStringLiteral("Download Models")};
        for (const QString& page : pages) {
            QVERIFY2(press(QStringLiteral("Continue")), qPrintable(m_error));
            QVERIFY2(waitForLabel(page), qPrintable(m_error));
            screenshot(QStringLiteral("onboarding-") +
                       page.toLower().replace(QRegularExpression("[^a-z]+"), "-"));
        }
        QVERIFY2(press(QStringLiteral("Start Download")), qPrintable(m_error));
        QVERIFY2(waitForLabel(QStringLiteral("Downloading Models")), qPrintable(m_error));
        screenshot(QStringLiteral("onboarding-downloading"));
        QVERIFY2(waitForLabel(QStringLiteral("All Set!"), kModelWorkMs), qPrintable(m_error));
        screenshot(QStringLiteral("onboarding-all-set"));

        // Both models really came over the (loopback) hub into the user's hub cache.
        bool whisper = false, llama = false;
        for (const auto& request : m_hub.requests()) {
            whisper |= request.path.find("whisper-large-v3") != std::string::npos;
            llama |= request.path.find("Llama-3.2-3B-Instruct-4bit") != std::string::npos;
        }
        QVERIFY(whisper);
        QVERIFY(llama);
        const fs::path cache =
            fs::path(m_home.filePath(QStringLiteral("cache/huggingface/hub")).toStdString());
        QVERIFY(!onlySnapshot(cache, vantaro::services::TranscriptionService::speechModelRepository).empty());
        QVERIFY(!onlySnapshot(cache, vantaro::services::SummarizationService::defaultModelId.toStdString())
                     .empty());

        QVERIFY2(press(QStringLiteral("Get Started")), qPrintable(m_error));
        QVERIFY2(waitForPressable(QStringLiteral("Start Recording")), qPrintable(m_error));
        QVERIFY(!findNode([](const AccessibleNode& n) { return n.name() == "All Set!"; }));
        screenshot(QStringLiteral("home"));
    }

    void aMeetingInAnotherProgramIsRecordedFromTheBanner() {
        // Another program opens the microphone: the banner offers to transcribe.
        m_meetingApp = std::make_unique<QProcess>();
        m_meetingApp->setProcessEnvironment(m_pulse.environment());
        m_meetingApp->setStandardOutputFile(QProcess::nullDevice());
        m_meetingApp->start(QStringLiteral("parec"),
                            {QStringLiteral("-d"), QStringLiteral("@DEFAULT_SOURCE@")});
        QVERIFY(m_meetingApp->waitForStarted(30000));
        QVERIFY2(waitForLabel(QStringLiteral("Meeting Detected")), qPrintable(m_error));
        screenshot(QStringLiteral("meeting-detected-banner"));
        QVERIFY2(press(QStringLiteral("Start Transcribing")), qPrintable(m_error));

        // The recording panel counts up while the meeting talks: the others through the speakers, then the
        // user into the microphone.
        auto clock = poll([&] { return panelClock(); }, kUiMs);
        QVERIFY2(clock, qPrintable(QStringLiteral("no recording panel\n") + diagnostics()));
        QVERIFY(!findNode([](const AccessibleNode& n) { return n.name() == "Meeting Detected"; }));
        auto remote = m_pulse.play(m_remoteSpeech, QStringLiteral("spk"));
        QVERIFY(poll([&] { return remote->state() == QProcess::NotRunning; }, kUiMs));
        auto local = m_pulse.play(m_localSpeech, QStringLiteral("micfeed"));
        QVERIFY(poll([&] { return local->state() == QProcess::NotRunning; }, kUiMs));
        const int first = seconds(clock->name());
        QVERIFY2(first >= 3, qPrintable(clock->name()));
        QVERIFY(poll([&] { return seconds(clock->name()) > first; }, kUiMs));
        screenshot(QStringLiteral("recording"));
        // System audio and microphone, each into its own file in the data folder.
        QVERIFY2(audioFiles().size() == 2, qPrintable(audioFiles().join(", ")));

        // The user looks at the meetings while the recording runs, then stops it from the panel.
        QVERIFY2(press(QStringLiteral("Meetings")), qPrintable(m_error));
        const auto panel = recordingPanel();
        QVERIFY2(panel, qPrintable(diagnostics()));
        const auto stop = panel->find(QStringLiteral("push button"), QStringLiteral("Stop"));
        QVERIFY2(stop, qPrintable(diagnostics()));
        QVERIFY2(click(*stop), qPrintable(m_error));
        m_meetingApp->terminate();
        QVERIFY(m_meetingApp->waitForFinished(30000));
    }

    void theMeetingIsTranscribedStoredAndItsAudioDeleted() {
        // At once: the new meeting, selected, with its placeholder until the models have done their work.
        QStringList seen;
        auto final = poll(
            [&]() -> std::optional<QString> {
                const auto view = transcriptView();
                const QString text = view ? view->text() : QString();
                if (!text.isEmpty() && (seen.isEmpty() || seen.last() != text)) {
                    seen << text;
                    if (text == kLoadingPlaceholder)
                        screenshot(QStringLiteral("meeting-loading-models"));
                }
                if (text.isEmpty() || text == kLoadingPlaceholder)
                    return std::nullopt;
                return text;
            },
            kModelWorkMs);
        QVERIFY2(final, qPrintable(QStringLiteral("no transcript\n") + diagnostics()));
        QVERIFY2(seen.first() == kLoadingPlaceholder, qPrintable(seen.join(" | ")));
        m_transcript = *final;
        QVERIFY2(!m_transcript.startsWith(QStringLiteral("Transcription failed")), qPrintable(m_transcript));
        screenshot(QStringLiteral("meeting-transcript"));

        // The participants, ascending, as chips; every paragraph is "[label]: text" with one of them.
        const QList<AccessibleNode> chips = application()->findAll([](const AccessibleNode& n) {
            return n.roleName() == "push button" &&
                   n.name().contains(QRegularExpression("^(Person \\d+|Me|Participant)$"));
        });
        for (const AccessibleNode& chip : chips)
            m_speakers << chip.name();
        QVERIFY2(!m_speakers.isEmpty(), qPrintable(diagnostics()));
        QStringList sorted = m_speakers;
        sorted.sort();
        QCOMPARE(m_speakers, sorted);
        QStringList labelsInText;
        for (const QString& paragraph : m_transcript.split(QStringLiteral("\n\n"))) {
            const auto match = QRegularExpression(QStringLiteral("^\\[([^\\]]+)\\]: \\S")).match(paragraph);
            QVERIFY2(match.hasMatch(), qPrintable(paragraph));
            QVERIFY2(m_speakers.contains(match.captured(1)), qPrintable(paragraph));
            if (!labelsInText.contains(match.captured(1)))
                labelsInText << match.captured(1);
        }
        labelsInText.sort();
        QCOMPARE(labelsInText, m_speakers);

        // The selected meeting is the new one, in the sidebar; its audio is gone.
        const auto title =
            findNode([](const AccessibleNode& n) { return n.roleName() == "text" && n.name() == "Title"; });
        QVERIFY2(title, qPrintable(diagnostics()));
        m_meetingTitle = title->text();
        QVERIFY2(m_meetingTitle.startsWith(QStringLiteral("Meeting ")), qPrintable(m_meetingTitle));
        QVERIFY2(waitForPressable(m_meetingTitle), qPrintable(m_error));
        QVERIFY2(waitForLabel(QStringLiteral("Audio deleted for privacy")), qPrintable(m_error));
        QVERIFY(poll(
            [&] {
                return m_app->count(
                           QStringLiteral("🗑️ [ContentView] Audio files deleted for privacy")) == 1;
            },
            kUiMs));
        QVERIFY2(audioFiles().isEmpty(), qPrintable(audioFiles().join(", ")));
        QCOMPARE(m_app->count(QStringLiteral("📝 [ContentView] Meeting saved.")), 1);
    }

    void aSpeakerIsRenamed() {
        m_renamedLabel = m_speakers.first();
        QVERIFY2(press(m_renamedLabel), qPrintable(m_error));
        QVERIFY2(waitForLabel(QStringLiteral("Rename Speaker")), qPrintable(m_error));
        QVERIFY2(waitForLabel(QStringLiteral("Original: ") + m_renamedLabel), qPrintable(m_error));
        // By keyboard alone from here: the sheet opens with the name selected in its field, so typing
        // replaces it, and Return is Save.
        QVERIFY2(waitForEditor(QStringLiteral("New Name")), qPrintable(m_error));
        QVERIFY2(m_display.type(kRenamed, &m_error), qPrintable(m_error));
        screenshot(QStringLiteral("rename-speaker"));
        QVERIFY2(m_display.key(QStringLiteral("Return"), &m_error), qPrintable(m_error));
        QVERIFY2(waitForPressable(kRenamed), qPrintable(m_error));
        const auto shown = poll(
            [&]() -> std::optional<QString> {
                const auto view = transcriptView();
                const QString text = view ? view->text() : QString();
                if (!text.contains(QLatin1Char('[') + kRenamed + QStringLiteral("]: ")))
                    return std::nullopt;
                return text;
            },
            kUiMs);
        QVERIFY2(shown, qPrintable(diagnostics()));
        // Only the display changes: each of the renamed speaker's lines, nothing else.
        QString expected = m_transcript;
        expected.replace(QLatin1Char('[') + m_renamedLabel + QStringLiteral("]: "),
                         QLatin1Char('[') + kRenamed + QStringLiteral("]: "));
        QCOMPARE(*shown, expected);
        QVERIFY(!findNode([](const AccessibleNode& n) { return n.name() == "Rename Speaker"; }));
        screenshot(QStringLiteral("speaker-renamed"));
    }

    void aSummaryIsGenerated() {
        const QString unloaded = QStringLiteral("♻️ [SummarizationService] Model unloaded - RAM freed");
        // The tiny random model draws with a fresh seed each time; about one answer in a hundred is empty or
        // shows as empty (an end token drawn first, a NUL written first). Such an answer is a finished job
        // too: generate again, as a user would.
        std::optional<QString> summary;
        for (int attempt = 0; attempt < 5 && !(summary && !summary->isEmpty()); ++attempt) {
            const int unloadsBefore = m_app->count(unloaded);
            QVERIFY2(press(QStringLiteral("Generate Summary")), qPrintable(m_error));
            // Done when the summary shows, or when the job has ended (its model released) without one.
            summary = poll(
                [&]() -> std::optional<QString> {
                    const auto editor = findNode([](const AccessibleNode& n) {
                        return n.roleName() != "label" && n.name() == "Summary";
                    });
                    const QString text = editor ? editor->text() : QString();
                    if (!text.isEmpty())
                        return text;
                    if (m_app->count(unloaded) > unloadsBefore)
                        return QString();
                    return std::nullopt;
                },
                kModelWorkMs);
            QVERIFY2(summary, qPrintable(QStringLiteral("the summary job did not end\n") + diagnostics()));
            if (summary->isEmpty())
                QVERIFY2(waitForPressable(QStringLiteral("Generate Summary")), qPrintable(m_error));
        }
        QVERIFY2(summary && !summary->isEmpty(), qPrintable(QStringLiteral("no summary\n") + diagnostics()));
        m_summary = *summary;
        QVERIFY2(waitForPressable(QStringLiteral("Generate Summary")), qPrintable(m_error));
        for (const QString& line : m_app->lines())
            QVERIFY2(!line.startsWith(QStringLiteral("Summarization failed")), qPrintable(line));
        screenshot(QStringLiteral("summary"));
    }

    void afterARestartEverythingIsStillThere() {
        QCOMPARE(m_app->quit(), 0);
        // Written to the store before the application went.
        {
            const auto reader = storeReader();
            QVERIFY(reader);
            const QList<Meeting*> meetings = storedMeetings(*reader);
            QCOMPARE(meetings.size(), 1);
            const Meeting* meeting = meetings.first();
            QCOMPARE(meeting->title(), m_meetingTitle);
            QCOMPARE(asShown(meeting->transcript()), m_transcript);
            QCOMPARE(meeting->detectedSpeakers(), m_speakers);
            QCOMPARE(meeting->speakerMapping().value(m_renamedLabel), kRenamed);
            QVERIFY(!meeting->summary().isEmpty());
            QCOMPARE(asShown(meeting->summary()), m_summary);
            QVERIFY(!meeting->audioFilePath());
        }

        QVERIFY2(startApplication(), qPrintable(m_error));
        // Still signed in: straight to the main window, no sign-in, no onboarding.
        QVERIFY2(waitForPressable(QStringLiteral("Start Recording"), kStartMs), qPrintable(m_error));
        QVERIFY(!findNode([](const AccessibleNode& n) { return n.name() == "Welcome to Vantaro"; }));
        QVERIFY(!findNode([](const AccessibleNode& n) { return n.name() == "Your Data Stays Private"; }));
        screenshot(QStringLiteral("restart-home"));

        QVERIFY2(press(QStringLiteral("Meetings")), qPrintable(m_error));
        QVERIFY2(press(m_meetingTitle), qPrintable(m_error));
        QVERIFY2(waitForPressable(kRenamed), qPrintable(m_error));
        const auto transcript = poll([&] { return transcriptView(); }, kUiMs);
        QVERIFY2(transcript, qPrintable(diagnostics()));
        QVERIFY(transcript->text().contains(QLatin1Char('[') + kRenamed + QStringLiteral("]: ")));
        const auto summary = findNode(
            [](const AccessibleNode& n) { return n.roleName() != "label" && n.name() == "Summary"; });
        QVERIFY2(summary, qPrintable(diagnostics()));
        QCOMPARE(summary->text(), m_summary);
        screenshot(QStringLiteral("restart-meeting"));
    }

    // The session ends while a recording runs - here the terminal the application was started from closes
    // (SIGHUP, which used to end it on the spot): the application finishes both files and keeps the
    // recording as a meeting that says it was not transcribed.
    void quittingWhileRecordingKeepsTheRecording() {
        QVERIFY2(press(QStringLiteral("Start Recording")), qPrintable(m_error));
        const auto clock = poll([&] { return panelClock(); }, kUiMs);
        QVERIFY2(clock, qPrintable(QStringLiteral("no recording panel\n") + diagnostics()));
        QVERIFY(poll([&] { return seconds(clock->name()) >= 2; }, kUiMs));
        QCOMPARE(m_app->hangUp(), 0);
        QCOMPARE(m_app->count(QStringLiteral(
                     "⏹️ [ContentView] Quitting while recording: finishing and keeping the recording")),
                 1);

        const auto reader = storeReader();
        QVERIFY(reader);
        const QList<Meeting*> meetings = storedMeetings(*reader);
        QCOMPARE(meetings.size(), 2);
        const Meeting* kept =
            meetings.first()->title() == m_meetingTitle ? meetings.last() : meetings.first();
        QCOMPARE(kept->transcript(),
                 QStringLiteral("Transcription failed: Vantaro ended before the recording was "
                                "transcribed. Its audio files are kept."));
        QVERIFY(kept->audioFilePath());
        QVERIFY2(QFileInfo(*kept->audioFilePath()).size() > 0, qPrintable(*kept->audioFilePath()));
        QCOMPARE(audioFiles().size(), 2);
    }
};

QTEST_GUILESS_MAIN(WholeRoadTest)
#include "WholeRoadTest.moc"
