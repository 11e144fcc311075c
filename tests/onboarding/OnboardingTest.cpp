// The first-run onboarding: its pages, loaded offscreen from the application's QML module, write the user's
// settings (in a private settings folder) at once; its download page runs the real transcription service's
// set-up and a real warm-up summary against an offline hub cache holding tiny Whisper and Llama models under
// the real model ids.

#include "onboarding/OnboardingDownloadViewModel.h"
#include "onboarding/OnboardingViewModel.h"

#include "HubTestServer.h"
#include "TinyModels.h"
#include "TinyWhisper.h"
#include "engines/llm/Llama.h"
#include "platform/settings/UserDefaults.h"
#include "services/SummarizationService.h"
#include "services/TranscriptionService.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

// Imports the static QML plugin, so the qrc:/Vantaro module that OnboardingViewTest loads can be
// found.
Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::onboarding::OnboardingDownloadViewModel;
using vantaro::onboarding::OnboardingViewModel;
using vantaro::platform::UserDefaults;
using vantaro::services::TranscriptionService;
namespace fs = std::filesystem;
namespace llm = vantaro::engines::llm;

namespace {

// Folders shared by every test, made in OnboardingEnvironment::SetUp and reached through g_world.
struct World {
    fs::path root;
    fs::path cache;      // tiny openai/whisper-large-v3 and mlx-community/Llama-3.2-3B-Instruct-4bit
    fs::path emptyCache; // nothing: every model load fails offline
};
// Set in OnboardingEnvironment::SetUp and never deleted; each test relies on it being non-null.
World* g_world = nullptr;

// Writes the tiny Llama into the given hub cache under the summary model's repository id and a
// fixed commit hash.
void writeTinyLlama(const fs::path& cache) {
    auto written = vantaro::tests::writeTinyLlamaToHubCache(cache, "mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                            "1111111111111111111111111111111111111111");
    ASSERT_TRUE(written.ok()) << written.error().message;
}

// The application object, private settings and the model caches, before anything reads them.
class OnboardingEnvironment : public ::testing::Environment {
public:
    // Everything here happens before QGuiApplication exists and before any test reads settings or
    // caches. Configuration and runtime folders move into the temporary root, the hub goes
    // offline, and the cache points at the prepared models.
    void SetUp() override {
        g_world = new World;
        g_world->root = vantaro::tests::makeTempFolder("vantaro-onboarding");
        g_world->cache = g_world->root / "hub";
        g_world->emptyCache = g_world->root / "empty-hub";
        fs::create_directories(g_world->emptyCache);
        fs::create_directories(g_world->root / "runtime");
        // The runtime folder is made owner-only, the mode the XDG base directory rules require of
        // it.
        fs::permissions(g_world->root / "runtime", fs::perms::owner_all);
        // The per-user configuration folder now lies inside the temporary root, so settings
        // written by the tests stay there.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((g_world->root / "config").string()));
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString((g_world->root / "runtime").string()));
        qputenv("HF_HUB_OFFLINE", "1");
        qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
        // Writes the tiny Whisper under the speech model's repository id, with 128 mel bins and
        // the large-v3 vocabulary.
        vantaro::tests::writeTinyWhisperToHubCache(
            g_world->cache, TranscriptionService::speechModelRepository,
            {.melBins = 128, .encoderLayers = 1, .decoderLayers = 1, .largeV3Vocabulary = true});
        writeTinyLlama(g_world->cache);

        // QGuiApplication keeps referring to argc and argv, so they are static to outlive this
        // function.
        static int argc = 1;
        static char name[] = "test_onboarding";
        static char* argv[] = {name, nullptr};
        // Never deleted, so the application object lives for the rest of the process.
        m_app = new QGuiApplication(argc, argv);
        // The style is set before any QML component is created.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    }
    void TearDown() override {
        std::error_code ignored;
        // Errors are ignored, so a leftover file cannot make tear-down fail.
        fs::remove_all(g_world->root, ignored);
    }

private:
    QGuiApplication* m_app = nullptr;
};
// Registered during static initialisation, so SetUp runs before the first test and TearDown after
// the last.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new OnboardingEnvironment);

// Processes Qt events in slices of up to 20 ms until the condition holds, and returns false if the
// deadline (180 s by default) passes first. View-model signals reach their handlers only while
// this loop runs.
bool serveEventsUntil(const std::function<bool()>& condition, int timeoutMs = 180000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Removes the five keys the onboarding writes, so each test starts as a first run.
void clearSettings() {
    UserDefaults& defaults = UserDefaults::standard();
    for (const char* key : {"hasCompletedOnboarding", "autoDetectMicrophone", "enableSpeakerDiarization",
                            "enableSummary", "selectedLanguage"})
        defaults.removeValue(QString::fromLatin1(key));
}

// What a run showed, in order: "step=N", "text=...", "progress=P" (P as the value), "percent=N",
// "complete", "idle".
class RunLog {
public:
    // Each connection uses m_context as its receiver, so all of them end when the RunLog is
    // destroyed. The page must outlive the RunLog.
    explicit RunLog(OnboardingDownloadViewModel& page) : m_page(page) {
        QObject::connect(&page, &OnboardingDownloadViewModel::currentStepChanged, &m_context,
                         [this] { m_events << QString("step=%1").arg(m_page.currentStep()); });
        QObject::connect(&page, &OnboardingDownloadViewModel::currentDownloadChanged, &m_context,
                         [this] { m_events << "text=" + m_page.currentDownload(); });
        // Each progress change stores both the value and the percentage, so progress() and
        // percent() always have the same length and matching indices.
        QObject::connect(&page, &OnboardingDownloadViewModel::downloadProgressChanged, &m_context, [this] {
            m_events << "progress";
            m_progress.push_back(m_page.downloadProgress());
            m_percent.push_back(m_page.downloadPercentage());
        });
        // Logged only when the flag turns true.
        QObject::connect(&page, &OnboardingDownloadViewModel::downloadCompleteChanged, &m_context, [this] {
            if (m_page.downloadComplete())
                m_events << "complete";
        });
        QObject::connect(&page, &OnboardingDownloadViewModel::isDownloadingChanged, &m_context,
                         [this] { m_events << (m_page.isDownloading() ? "downloading" : "idle"); });
    }
    QStringList events() const { return m_events; }
    std::vector<double> progress() const { return m_progress; }
    std::vector<int> percent() const { return m_percent; }

private:
    OnboardingDownloadViewModel& m_page;
    // Destroying this object disconnects every lambda above, so none runs on a RunLog that is
    // gone.
    QObject m_context;
    QStringList m_events;
    std::vector<double> m_progress;
    std::vector<int> m_percent;
};

} // namespace

// ---- The download run ----

struct RunCase {
    const char* name;
    bool enableDiarization, enableSummary;  // the onboarding's switches
    bool downloadDiarizer, downloadSummary; // the page's checkboxes
    // The step count the page reports right after startDownload.
    int totalSteps;
    std::vector<double> progress; // every value the bar took, in order
    std::vector<int> percent;     // what the percentage showed for each
    QStringList steps;            // the step and text changes
};

const QString kWhisper = "text=Downloading Whisper transcription model...";
const QString kDiarizer = "text=Downloading speaker diarization model...";
const QString kLlama = "text=Downloading Llama summary model...";
// One step from 0 to 1: the start value 0.05, paced values every 0.1 up to 0.8, then 1.0 when the
// step ends. Percentages are the values × 100.
const RunCase kSpeechOnly{"speechOnly",
                          false,
                          false,
                          true,
                          true,
                          1,
                          {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0},
                          {5, 10, 20, 30, 40, 50, 60, 70, 80, 100},
                          {"step=1", kWhisper}};
// The speech step covers 0 to 0.5, with paced values every 0.05 up to 0.40 and then 0.5. The
// diarizer step jumps straight to 1.0.
const RunCase kWithDiarizer{"withDiarizer",
                            true,
                            false,
                            true,
                            true,
                            2,
                            // 0.05 twice in a row (start, first paced value) shows once.
                            {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 0.5, 1.0},
                            {5, 10, 15, 20, 25, 30, 35, 40, 50, 100},
                            {"step=1", kWhisper, "step=2", kDiarizer}};
// As with the diarizer, plus a summary step that shows 0.75 before 1.0.
const RunCase kWithSummary{"withSummary",
                           false,
                           true,
                           true,
                           true,
                           2,
                           {0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 0.5, 0.75, 1.0},
                           {5, 10, 15, 20, 25, 30, 35, 40, 50, 75, 100},
                           {"step=1", kWhisper, "step=2", kLlama}};
// Steps are a third wide. Speech is paced in 1/30 steps up to 8/30 and ends at 1/3; the diarizer
// ends at 2/3; the summary shows 2.5/3 and then 1.0.
const RunCase kAllThree{"allThree",
                        true,
                        true,
                        true,
                        true,
                        3,
                        {0.05, 1 / 30.0, 2 / 30.0, 3 / 30.0, 4 / 30.0, 5 / 30.0, 6 / 30.0, 7 / 30.0, 8 / 30.0,
                         1 / 3.0, 2 / 3.0, 2.5 / 3, 1.0},
                        // Truncated, not rounded: 1/30 shows 3, 2/3 shows 66, 2.5/3 shows 83.
                        {5, 3, 6, 10, 13, 16, 20, 23, 26, 33, 66, 83, 100},
                        {"step=1", kWhisper, "step=2", kDiarizer, "step=3", kLlama}};

// Copies a base case under a new name and switches. Its steps and progress stay the base's, so
// each variant must run exactly like its base.
RunCase variant(RunCase base, const char* name, bool enableDiarization, bool enableSummary,
                bool downloadDiarizer, bool downloadSummary) {
    base.name = name;
    base.enableDiarization = enableDiarization;
    base.enableSummary = enableSummary;
    base.downloadDiarizer = downloadDiarizer;
    base.downloadSummary = downloadSummary;
    return base;
}

class DownloadRun : public ::testing::TestWithParam<RunCase> {
protected:
    // Restores the shared cache, which DownloadFailure tests change.
    void SetUp() override {
        clearSettings();
        qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
    }
};

TEST_P(DownloadRun, ShowsTheStepsAndProgressOfItsPlan) {
    const RunCase& c = GetParam();
    // The set-up loads the diarizer by the setting alone, whatever the page's switches say.
    UserDefaults::standard().setValue("enableSpeakerDiarization", c.enableDiarization);
    TranscriptionService service;
    OnboardingDownloadViewModel page;
    page.setTranscriptionService(&service);
    // 1 ms paced waits keep the run short, while every paced value still appears.
    page.setPacedWaitMilliseconds(1);
    page.setEnableDiarization(c.enableDiarization);
    page.setEnableSummary(c.enableSummary);
    // Copies the switches to the checkboxes, as the two checks below confirm, before the test
    // overrides them with the case's values.
    page.syncModelSelection();
    EXPECT_EQ(page.downloadDiarizerModel(), c.enableDiarization);
    EXPECT_EQ(page.downloadSummaryModel(), c.enableSummary);
    page.setDownloadDiarizerModel(c.downloadDiarizer);
    page.setDownloadSummaryModel(c.downloadSummary);

    RunLog log(page);
    page.startDownload();
    EXPECT_TRUE(page.isDownloading());
    EXPECT_EQ(page.totalSteps(), c.totalSteps);
    // The run advances only while events are processed.
    ASSERT_TRUE(serveEventsUntil([&] { return page.downloadComplete(); }));

    EXPECT_FALSE(page.isDownloading());
    EXPECT_EQ(page.downloadProgress(), 1.0);
    EXPECT_TRUE(page.errorMessage().isEmpty());
    // The set-up really ran on the prepared cache.
    EXPECT_TRUE(service.isReady());
    EXPECT_EQ(service.hasDiarizer(), c.enableDiarization);

    QStringList steps;
    for (const QString& event : log.events())
        if (event.startsWith("step=") || event.startsWith("text="))
            steps << event;
    EXPECT_EQ(steps, c.steps);
    // The run ends with "complete" and then "idle", in that order.
    EXPECT_EQ(log.events().last(), "idle");
    EXPECT_EQ(log.events().at(log.events().size() - 2), "complete");

    const auto progress = log.progress();
    // On a size mismatch, prints the whole event log.
    ASSERT_EQ(progress.size(), c.progress.size()) << log.events().join(", ").toStdString();
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_NEAR(progress[i], c.progress[i], 1e-12) << "update " << i;
    EXPECT_EQ(log.percent(), c.percent);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCombination, DownloadRun,
    ::testing::Values(kSpeechOnly, kWithDiarizer, kWithSummary, kAllThree,
                      // A checkbox off removes its step; the switch off removes it even when checked.
                      variant(kSpeechOnly, "bothUnchecked", true, true, false, false),
                      variant(kSpeechOnly, "onlyDiarizerCheckedWithSwitchOff", false, false, true, false),
                      variant(kWithDiarizer, "summaryUnchecked", true, true, true, false),
                      variant(kWithSummary, "diarizerUnchecked", true, true, false, true),
                      variant(kWithSummary, "diarizerCheckedWithSwitchOff", false, true, true, true),
                      variant(kWithDiarizer, "summaryCheckedWithSwitchOff", true, false, true, true)),
    [](const auto& info) { return std::string(info.param.name); });

// An empty cache makes the set-up fail. The page still completes, with full progress, step 3 of 3
// and no error message; the failure shows only in the service status.
TEST(DownloadFailure, AFailingSetUpAndWarmUpStillEndInAllSet) {
    clearSettings();
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->emptyCache.string()));
    TranscriptionService service;
    OnboardingDownloadViewModel page;
    page.setTranscriptionService(&service);
    page.setPacedWaitMilliseconds(1);
    page.setEnableDiarization(true);
    page.setEnableSummary(true);
    page.syncModelSelection();
    page.startDownload();
    ASSERT_TRUE(serveEventsUntil([&] { return page.downloadComplete(); }));
    EXPECT_EQ(service.currentStatus(), "Error loading models");
    EXPECT_FALSE(service.isReady());
    EXPECT_EQ(page.downloadProgress(), 1.0);
    EXPECT_EQ(page.currentStep(), 3);
    EXPECT_TRUE(page.errorMessage().isEmpty());
    // Points the cache back at the prepared models for the tests that follow.
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
}

TEST(DownloadFailure, ACancelledWaitReturnsToTheSelectionWithTheErrorAndKeepsTheCounters) {
    clearSettings();
    TranscriptionService service;
    OnboardingDownloadViewModel page;
    page.setTranscriptionService(&service);
    // 60 s waits hold the run in its first paced wait until cancelPacedWaits ends it.
    page.setPacedWaitMilliseconds(60000);
    page.setEnableDiarization(true);
    page.setEnableSummary(true);
    page.startDownload();
    ASSERT_TRUE(serveEventsUntil([&] { return page.currentStep() == 1; }));
    page.cancelPacedWaits();
    ASSERT_TRUE(serveEventsUntil([&] { return !page.isDownloading(); }, 10000));
    EXPECT_EQ(page.errorMessage(), "Download failed: The download was cancelled.");
    EXPECT_FALSE(page.downloadComplete());
    // Progress stays at the start value 0.05, and the counters keep the cancelled run's values.
    EXPECT_EQ(page.downloadProgress(), 0.05);
    EXPECT_EQ(page.currentStep(), 1);
    EXPECT_EQ(page.totalSteps(), 3);
    EXPECT_EQ(page.currentDownload(), "Downloading Whisper transcription model...");
    // The set-up was never reached.
    EXPECT_EQ(service.currentStatus(), "Ready to load");

    // A new start clears the message and counts again.
    page.setPacedWaitMilliseconds(1);
    // With the summary unchecked, the new start counts two steps and clears the cancelled run's
    // message at once.
    page.setDownloadSummaryModel(false);
    page.startDownload();
    EXPECT_TRUE(page.errorMessage().isEmpty());
    EXPECT_EQ(page.totalSteps(), 2);
    EXPECT_EQ(page.currentStep(), 1);
    ASSERT_TRUE(serveEventsUntil([&] { return page.downloadComplete(); }));
}

TEST(DownloadFailure, APageThatGoesAwayLeavesTheRunGoingToItsEnd) {
    clearSettings();
    TranscriptionService service;
    auto page = std::make_unique<OnboardingDownloadViewModel>();
    page->setTranscriptionService(&service);
    // 20 ms waits slow the run enough for the page to be destroyed partway through.
    page->setPacedWaitMilliseconds(20);
    page->setEnableSummary(true);
    page->startDownload();
    // Progress above 0.05 shows that paced values have started.
    ASSERT_TRUE(serveEventsUntil([&] { return page->downloadProgress() > 0.05; }));
    page.reset(); // the sheet was closed mid-run
    // Nothing cancels the run: the models are still loaded.
    EXPECT_TRUE(serveEventsUntil([&] { return service.isReady(); }));
}

// Maps received of total bytes into [from, to]. 50 of 100 between 0.8 and 1.0 gives 0.8 + 0.2 ×
// 0.5 = 0.9, and 3 of 4 between 0.25 and 0.5 gives 0.4375. A zero total gives the lower value, and
// more bytes than the total give the upper.
TEST(DownloadProgress, TransferredBytesStayBetweenTheStepValues) {
    EXPECT_EQ(OnboardingDownloadViewModel::transferProgress(0.8, 1.0, 0, 0), 0.8);
    EXPECT_NEAR(OnboardingDownloadViewModel::transferProgress(0.8, 1.0, 50, 100), 0.9, 1e-12);
    EXPECT_NEAR(OnboardingDownloadViewModel::transferProgress(0.25, 0.5, 3, 4), 0.4375, 1e-12);
    EXPECT_EQ(OnboardingDownloadViewModel::transferProgress(0.8, 1.0, 200, 100), 1.0);
}

// The speech model's files really come from a (loopback) model hub: between the last paced value and the
// step's end the bar follows the bytes, the transfer text says how many, and the set-up then finds the model.
TEST(DownloadTransfer, TheBarFollowsTheRealBytesBetweenTheStepValues) {
    clearSettings();
    UserDefaults::standard().setValue("enableSpeakerDiarization", false);
    const fs::path snapshot = g_world->cache / "models--openai--whisper-large-v3" / "snapshots";
    ASSERT_TRUE(fs::exists(snapshot));
    // Takes the first entry under snapshots, the revision the tiny model was written under.
    const fs::path files = fs::directory_iterator(snapshot)->path();
    const auto read = [&](const char* name) {
        std::ifstream in(files / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string commit = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
    vantaro::tests::HubTestServer hub;
    vantaro::tests::HubTestServer::Repository repo;
    repo.revisions = {{"main", commit}};
    repo.commits[commit] = {
        {"config.json", {read("config.json"), false, false, 0}},
        {"generation_config.json", {read("generation_config.json"), false, false, 0}},
        {"tokenizer.json", {read("tokenizer.json"), true, false, 0}},
        {"model.safetensors", {read("model.safetensors"), true, false, 0}},
    };
    // The weights must exceed 64 KiB, so at 16 KiB per trickle the transfer reports several times.
    ASSERT_GT(repo.commits[commit]["model.safetensors"].content.size(), 64u * 1024);
    hub.addRepository(TranscriptionService::speechModelRepository, repo);
    vantaro::tests::HubTestServer::Faults slow;
    slow.trickleDelayMs = 10; // 16 KiB at a time, so the transfer reports several times
    hub.setFaults(slow);
    ASSERT_TRUE(hub.start());
    // A cache that starts empty, with the hub online, so the model has to be fetched from the
    // loopback server.
    const fs::path freshCache = g_world->root / "fresh-hub";
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(freshCache.string()));
    qputenv("HF_ENDPOINT", QByteArray::fromStdString(hub.endpoint()));
    qputenv("HF_HUB_OFFLINE", "0");

    TranscriptionService service;
    OnboardingDownloadViewModel page;
    page.setTranscriptionService(&service);
    page.setPacedWaitMilliseconds(1);
    RunLog log(page);
    QStringList transferTexts;
    QObject::connect(&page, &OnboardingDownloadViewModel::transferTextChanged, &page,
                     [&] { transferTexts << page.transferText(); });
    page.startDownload();
    // The outcome is kept while the server is stopped and the environment restored, before the
    // assertion. A failure therefore still leaves later tests offline on the shared cache.
    const bool completed = serveEventsUntil([&] { return page.downloadComplete(); });
    hub.stop();
    qputenv("HF_HUB_OFFLINE", "1");
    qunsetenv("HF_ENDPOINT");
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
    ASSERT_TRUE(completed);

    EXPECT_TRUE(service.isReady());
    const auto progress = log.progress();
    // The specified values, in order, with the transfer's values between 0.8 and 1.0.
    ASSERT_GE(progress.size(), 12u) << "no transfer values";
    for (size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(progress[i], i == 0 ? 0.05 : i / 10.0, 1e-12);
    // Every value after those, except the last, lies strictly between 0.8 and 1.0 and never falls.
    for (size_t i = 9; i + 1 < progress.size(); ++i) {
        EXPECT_GT(progress[i], 0.8);
        EXPECT_LT(progress[i], 1.0);
        EXPECT_GE(progress[i], progress[i - 1]);
    }
    EXPECT_EQ(progress.back(), 1.0);
    ASSERT_GE(transferTexts.size(), 2);
    EXPECT_TRUE(transferTexts.first().contains(" of ")) << transferTexts.first().toStdString();
    // The transfer text is cleared once the transfer ends.
    EXPECT_EQ(transferTexts.last(), QString());
    EXPECT_TRUE(fs::exists(freshCache / "models--openai--whisper-large-v3"));
}

// Quitting while a model is being transferred ends the transfer: the application's destructor waits for the
// global pool the transfer runs on, so one left going would keep the process alive to its last byte. The
// bytes already fetched stay in the cache for the next start to resume.
TEST(DownloadTransfer, QuittingStopsTheTransferAndKeepsThePartialFile) {
    clearSettings();
    const std::string commit = "0123401234012340123401234012340123401234";
    // 16 MiB sent 16 KiB per 100 ms take more than a minute and a half: far longer than this test waits.
    const std::string weights(16u << 20, 'w');
    vantaro::tests::HubTestServer hub;
    vantaro::tests::HubTestServer::Repository repo;
    repo.revisions = {{"main", commit}};
    repo.commits[commit] = {{"config.json", {"{}", false, false, 0}},
                            {"model.safetensors", {weights, true, false, 0}}};
    hub.addRepository(TranscriptionService::speechModelRepository, repo);
    vantaro::tests::HubTestServer::Faults slow;
    slow.trickleDelayMs = 100;
    hub.setFaults(slow);
    ASSERT_TRUE(hub.start());
    const fs::path freshCache = g_world->root / "quit-hub";
    fs::remove_all(freshCache); // a partial file left by an earlier run would count as bytes arriving
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(freshCache.string()));
    qputenv("HF_ENDPOINT", QByteArray::fromStdString(hub.endpoint()));
    qputenv("HF_HUB_OFFLINE", "0");
    const fs::path blobs = freshCache / "models--openai--whisper-large-v3" / "blobs";
    // While downloading, the blob is named by the SHA-256 hex of the weights plus ".incomplete".
    const fs::path partial = blobs / (vantaro::tests::HubTestServer::sha256Hex(weights) + ".incomplete");
    // Returns 0 while the file does not exist yet.
    const auto partialSize = [&] {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(partial, ec);
        return ec ? 0 : size;
    };

    bool transferring = false;
    bool drained = false;
    {
        OnboardingDownloadViewModel page;
        page.setTranscriptionService(nullptr); // nothing loads the model after the transfer
        page.setPacedWaitMilliseconds(1);
        page.startDownload();
        // A partial file with bytes shows that the transfer is running.
        transferring = serveEventsUntil([&] { return partialSize() > 0; }, 60000);
        if (transferring) {
            // As on SIGTERM: the event loop is asked to end and announces the quit on its way out.
            QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
            // Runs until the queued quit is processed, so quit-time handlers run just as they
            // would in the application.
            QCoreApplication::exec();
            // True only if the global pool, where the transfer runs, empties within 30 s.
            drained = QThreadPool::globalInstance()->waitForDone(30000);
        }
    }
    // Runs whether or not the checks above succeeded, so no transfer or server outlives this test.
    hub.stop();
    QThreadPool::globalInstance()->waitForDone();
    qputenv("HF_HUB_OFFLINE", "1");
    qunsetenv("HF_ENDPOINT");
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
    ASSERT_TRUE(transferring);

    EXPECT_TRUE(drained) << "the transfer went on after the quit";
    // Bytes fetched so far stay in the partial file, it is shorter than the whole, and no finished
    // blob appears.
    EXPECT_GT(partialSize(), 0u);
    EXPECT_LT(partialSize(), weights.size());
    EXPECT_FALSE(fs::exists(blobs / vantaro::tests::HubTestServer::sha256Hex(weights)));
}

// ---- The views ----

class OnboardingViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearSettings();
        qputenv("HF_HUB_CACHE", QByteArray::fromStdString(g_world->cache.string()));
        m_engine = std::make_unique<QQmlEngine>();
        // Loads from the module imported through Q_IMPORT_QML_PLUGIN.
        QQmlComponent component(m_engine.get(), QUrl("qrc:/Vantaro/OnboardingView.qml"));
        m_view = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(m_view, nullptr) << component.errorString().toStdString();
        m_window = std::make_unique<QQuickWindow>();
        m_window->resize(550, 550);
        // The QObject parent lets findChild on the window reach the view models; the visual parent
        // puts the view in the scene.
        m_view->setParent(m_window.get());
        m_view->setParentItem(m_window->contentItem());
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        EXPECT_EQ(m_view->width(), 550);
        EXPECT_EQ(m_view->height(), 550);
    }
    void TearDown() override {
        // The window goes first, so items the engine made are destroyed before the engine.
        m_window.reset();
        m_engine.reset();
    }

    // Searches the visual tree: items made by a Repeater have no QObject parent inside the window.
    QQuickItem* item(const QString& name) const { return find(m_window->contentItem(), name); }
    // Depth-first, pre-order search returning the first item with the name, or null.
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (root->objectName() == name)
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }
    OnboardingViewModel* model() const {
        return m_window->findChild<OnboardingViewModel*>("onboardingViewModel");
    }
    // True only if the item and every ancestor are visible; a null item gives false.
    static bool shown(const QQuickItem* item) {
        for (const QQuickItem* i = item; i; i = i->parentItem())
            if (!i->isVisible())
                return false;
        return item != nullptr;
    }
    // Waits up to 5 s for the item to be shown with a non-zero width, then clicks its centre in
    // scene coordinates.
    void click(const QString& name) {
        QQuickItem* target = nullptr;
        // target is reassigned on each poll, so it holds the item found last.
        ASSERT_TRUE(serveEventsUntil([&] { return shown(target = item(name)) && target->width() > 0; }, 5000))
            << name.toStdString();
        QTest::qWait(20); // let the layout settle
        const QPointF center = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, center.toPoint());
    }
    int page() const { return model()->currentPage(); }
    // "on" for a dot in the accent colour, "off" for a dimmed one, in order.
    QStringList dots() const {
        QStringList marks;
        for (QQuickItem* dot : item("pageIndicator")->childItems())
            if (dot->objectName().startsWith("pageDot"))
                marks << (dot->opacity() == 1.0 && dot->property("color").value<QColor>() == QColor("#007AFF")
                              ? "on"
                              : "off");
        return marks;
    }

    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    QQuickItem* m_view = nullptr;
};

TEST_F(OnboardingViewTest, NavigatesThroughThePagesWithTheirDotsAndButtons) {
    ASSERT_EQ(page(), 0);
    EXPECT_TRUE(shown(item("privacyPage")));
    EXPECT_TRUE(shown(item("continueButton")));
    EXPECT_FALSE(shown(item("backButton")));
    EXPECT_EQ(dots(), QStringList({"on", "off", "off", "off", "off"}));

    click("continueButton");
    EXPECT_EQ(page(), 1);
    EXPECT_TRUE(shown(item("meetingPage")));
    EXPECT_TRUE(shown(item("backButton")));
    click("continueButton");
    EXPECT_EQ(page(), 2);
    // Dots fill up to the current page: page 2 lights the first three.
    EXPECT_EQ(dots(), QStringList({"on", "on", "on", "off", "off"}));
    click("backButton");
    EXPECT_EQ(page(), 1);
    click("continueButton");
    click("continueButton");
    EXPECT_TRUE(shown(item("languagePage")));
    click("continueButton");
    EXPECT_EQ(page(), 4);
    EXPECT_EQ(dots(), QStringList({"on", "on", "on", "on", "on"}));
    // The download page hides the shared navigation and uses its own Back.
    EXPECT_FALSE(shown(item("navigationButtons")));
    EXPECT_TRUE(shown(item("selectionView")));

    // The download page's own Back.
    click("downloadBackButton");
    EXPECT_EQ(page(), 3);
    EXPECT_TRUE(shown(item("navigationButtons")));
}

TEST_F(OnboardingViewTest, EveryPageStoresItsChoicesAtOnce) {
    UserDefaults& defaults = UserDefaults::standard();
    click("continueButton");
    EXPECT_FALSE(defaults.hasStoredValue("autoDetectMicrophone")); // showing a page stores nothing
    click("autoDetectToggleSwitch");
    EXPECT_EQ(defaults.storedValue("autoDetectMicrophone"), QVariant(false));

    click("continueButton");
    click("diarizationToggleSwitch");
    EXPECT_EQ(defaults.storedValue("enableSpeakerDiarization"), QVariant(false));
    EXPECT_FALSE(defaults.hasStoredValue("enableSummary"));
    click("summaryToggleSwitch");
    EXPECT_EQ(defaults.storedValue("enableSummary"), QVariant(false));
    // The help text takes this colour once summaries are off.
    EXPECT_EQ(item("summaryToggleHelp")->property("color").value<QColor>(), QColor("#FF9500"));

    click("continueButton");
    EXPECT_TRUE(item("language_auto")->property("checked").toBool());
    EXPECT_FALSE(shown(item("languageHint")));
    click("language_de");
    EXPECT_EQ(defaults.storedValue("selectedLanguage"), QVariant("de"));
    EXPECT_TRUE(shown(item("languageHint")));
    click("language_auto");
    EXPECT_EQ(defaults.storedValue("selectedLanguage"), QVariant("auto"));
    EXPECT_FALSE(shown(item("languageHint")));
    // Choices are stored at once, but completion is stored only at the end.
    EXPECT_FALSE(defaults.hasStoredValue("hasCompletedOnboarding"));

    // Speaker recognition and summaries off reach the download page: both boxes start unchecked.
    click("continueButton");
    // The checkboxes follow the switches turned off on earlier pages.
    EXPECT_FALSE(item("diarizerRowCheckBox")->property("checked").toBool());
    EXPECT_FALSE(item("summaryRowCheckBox")->property("checked").toBool());
}

TEST_F(OnboardingViewTest, ShowingTheDownloadPageAgainResetsItsCheckboxes) {
    for (int i = 0; i < 4; ++i)
        click("continueButton");
    EXPECT_TRUE(item("diarizerRowCheckBox")->property("checked").toBool());
    click("diarizerRowCheckBox");
    EXPECT_FALSE(item("diarizerRowCheckBox")->property("checked").toBool());
    click("downloadBackButton");
    click("continueButton");
    // Leaving and showing the page again resets the checkbox from the switch.
    EXPECT_TRUE(item("diarizerRowCheckBox")->property("checked").toBool());
}

// The texts speak of this system: its computer, and a diarizer that downloads nothing.
TEST_F(OnboardingViewTest, TextsNameThisSystemAndTheRealDownloads) {
    const QString privacy = item("pageExplanation")->property("text").toString();
    EXPECT_TRUE(privacy.contains("stored locally on your computer")) << privacy.toStdString();
    for (int i = 0; i < 4; ++i)
        click("continueButton");
    EXPECT_EQ(item("whisperRow")->property("size").toString(), "~3 GB");
    EXPECT_EQ(item("diarizerRow")->property("size").toString(), "No download needed");
    EXPECT_EQ(item("summaryRow")->property("size").toString(), "~2 GB");
}

TEST_F(OnboardingViewTest, DownloadLaterFinishesAtOnceAndAsksTheSheetToClose) {
    QSignalSpy dismissed(m_view, SIGNAL(dismissRequested()));
    bool storedFirst = false;
    QObject::connect(m_view, SIGNAL(dismissRequested()), m_window.get(), SLOT(requestUpdate()));
    // Records whether completion is already stored at the moment the view model asks to dismiss.
    QObject::connect(model(), &OnboardingViewModel::dismissRequested, [&] {
        storedFirst = UserDefaults::standard().storedValue("hasCompletedOnboarding") == QVariant(true);
    });
    for (int i = 0; i < 4; ++i)
        click("continueButton");
    click("downloadLaterButton");
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_TRUE(storedFirst);
    EXPECT_EQ(UserDefaults::standard().storedValue("hasCompletedOnboarding"), QVariant(true));
    // Choosing later loads no model into the shared service.
    EXPECT_FALSE(TranscriptionService::shared().isReady()); // nothing was loaded
}

TEST_F(OnboardingViewTest, StartDownloadRunsToAllSetAndGetStartedFinishes) {
    // With summaries off, the run has two steps, hence "Step 1 of 2" below.
    UserDefaults::standard().setValue("enableSummary", false);
    for (int i = 0; i < 4; ++i)
        click("continueButton");
    auto* download = m_window->findChild<OnboardingDownloadViewModel*>("downloadViewModel");
    ASSERT_NE(download, nullptr);
    // 50 ms waits keep the progress view up long enough to read its labels.
    download->setPacedWaitMilliseconds(50);
    click("startDownloadButton");
    EXPECT_TRUE(shown(item("progressView")));
    ASSERT_TRUE(serveEventsUntil([&] { return download->downloadProgress() > 0.05; }));
    EXPECT_EQ(item("stepLabel")->property("text").toString(), "Step 1 of 2");
    EXPECT_EQ(item("currentDownloadLabel")->property("text").toString(),
              "Downloading Whisper transcription model...");
    ASSERT_TRUE(serveEventsUntil([&] { return shown(item("completionView")); }));
    EXPECT_EQ(item("allSetLabel")->property("text").toString(), "All Set!");
    // The view's run loads models into the shared service.
    EXPECT_TRUE(TranscriptionService::shared().isReady());

    QSignalSpy dismissed(m_view, SIGNAL(dismissRequested()));
    click("getStartedButton");
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(UserDefaults::standard().storedValue("hasCompletedOnboarding"), QVariant(true));
}
