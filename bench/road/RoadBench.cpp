// The road a meeting takes after Stop, on the full-size model shapes: the application's own finish step and
// background transcription (ContentViewModel, TranscriptionService with the large-v3-shaped Whisper and the
// diarizer) store the transcript and delete the audio, then the meeting detail view's "Generate Summary"
// (MeetingDetailViewModel, SummarizationService with the 3B-shaped Llama) stores a summary. In process,
// offscreen, on a throw-away home and store, with both models on random weights in an offline hub cache.
//
//   bench_road [--minutes M] [--threads N] [--fallback] [--summary-tokens N] [--whisper-dir DIR]
//              [--llama-dir DIR]
//
// --minutes: length of the meeting (default 10; shorter runs end sooner). --threads: threads of the engines
// (default: all processors; pin them with taskset for a figure at two cores). Random weights fail Whisper's
// quality thresholds in every window: by default each window is decoded once (its 224 tokens), as windows
// of a real model mostly are; --fallback decodes each again at every fallback temperature, the worst case.
// --summary-tokens: length of the summary (default 256).
// The weights are those the speech and language-model benchmarks cache (/tmp/vantaro-whisper-bench/large-v3,
// /tmp/vantaro-bench-llama-3b); missing ones are written first, which takes a few minutes once.
//
// Figures: Stop -> transcript stored (also per minute of meeting) with its steps, Stop -> audio deleted and
// models unloaded, "Generate Summary" -> summary stored, the peak resident memory (VmHWM) of each phase, and
// the load average at start and end: on a shared machine the figures are only as good as the free cores.

#include "BenchHubCache.h"
#include "MeetingAudio.h"
#include "ProcessFigures.h"
#include "SummaryLeg.h"
#include "TranscriptionLeg.h"

#include "app/VantaroApp.h"
#include "bench/common/BenchUsage.h"
#include "engines/core/ThreadPool.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/ModelContainer.h"
#include "services/AudioRecorder.h"
#include "services/MeetingStore.h"
#include "services/SummarizationService.h"
#include "services/TranscriptionService.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vantaro;
using bench::Clock;
using bench::secondsBetween;

struct Options {
    double minutes = 10.0;
    int threads = 0; // all processors
    bool fallback = false;
    long long summaryTokens = 256;
    fs::path whisperDir = fs::temp_directory_path() / "vantaro-whisper-bench" / "large-v3";
    fs::path llamaDir = fs::temp_directory_path() / "vantaro-bench-llama-3b";
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fallback") {
            options.fallback = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        const char* value = argv[++i];
        if (arg == "--minutes")
            options.minutes = std::atof(value);
        else if (arg == "--threads")
            options.threads = std::atoi(value);
        else if (arg == "--summary-tokens")
            options.summaryTokens = std::atoll(value);
        else if (arg == "--whisper-dir")
            options.whisperDir = value;
        else if (arg == "--llama-dir")
            options.llamaDir = value;
        else
            return std::nullopt;
    }
    if (!(options.minutes > 0) || options.summaryTokens < 1 || options.threads < 0)
        return std::nullopt;
    return options;
}

// Every line of the benchmark's own carries this mark; the application's console lines run in between.
template <typename... Values>
void say(const char* format, Values... values) {
    std::printf("[road] ");
    std::printf(format, values...);
    std::printf("\n");
    std::fflush(stdout);
}

int fail(const QString& message) {
    std::fprintf(stderr, "error: %s\n", qPrintable(message));
    return 1;
}

double gigabytes(long long bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
}

// The throw-away home of one run: settings, store, recordings and the hub cache land inside.
void useHome(const QTemporaryDir& home) {
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toLocal8Bit());
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qputenv("HF_HUB_CACHE", home.filePath(QStringLiteral("hub")).toLocal8Bit());
    qputenv("HF_HUB_OFFLINE", "1");
}

void printFigures(const Options& options, const bench::MeetingAudio& audio,
                  const bench::TranscriptionFigures& transcription, const bench::SummaryFigures& summary) {
    const double minutes = audio.seconds / 60.0;
    std::printf("\n");
    if (options.fallback)
        say("Whisper runs on random weights: every 30-s window fails the quality thresholds and is decoded "
            "again at each fallback temperature (0.2 to 1.2, 224 tokens each) - the honest worst case; real "
            "weights decode most windows once");
    else
        say("Whisper runs on random weights, each 30-s window decoded once (224 tokens; no temperature "
            "fallback, as real weights decode most windows; --fallback for the worst case)");
    say("Stop -> transcript stored: %.1f s for %.2f min of meeting = %.1f s per minute of meeting (%s, %d "
        "threads)",
        transcription.toTranscriptStored, minutes, transcription.toTranscriptStored / minutes,
        options.fallback ? "with fallback" : "windows decoded once",
        engines::core::ThreadPool::shared().threadCount());
    if (audio.seconds < 30)
        say("  (each file is decoded in 30-s windows: a shorter meeting still costs one whole window per "
            "file)");
    if (transcription.toModelsReady)
        say("  %-32s at %7.1f s", "models loaded (Whisper, diarizer)", *transcription.toModelsReady);
    for (const auto& job : transcription.engineJobs)
        say("  %-32s %7.1f s -> %7.1f s (%.1f s)", job.name, job.start, job.end, job.end - job.start);
    say("Stop -> audio deleted, models unloaded: %.1f s (audio files deleted: %s)",
        transcription.toJobFinished, transcription.audioDeleted ? "yes" : "NO");
    say("transcript: %lld characters in %lld turns, speakers %s",
        static_cast<long long>(transcription.transcript.size()),
        static_cast<long long>(transcription.transcript.split(QStringLiteral("\n\n")).size()),
        qPrintable(transcription.speakers.join(QStringLiteral(", "))));
    say("\"Generate Summary\" -> summary stored: %.1f s (prompt %lld tokens, answer about %lld tokens, %lld "
        "characters)",
        summary.toSummaryStored, summary.promptTokens,
        std::max(0LL, summary.contextLength - summary.promptTokens),
        static_cast<long long>(summary.summary.size()));
    say("  random weights practically never sample an end-of-sequence token: the model's context is set to "
        "end "
        "the answer after %lld tokens (--summary-tokens)",
        options.summaryTokens);
    say("peak memory (VmHWM): transcription %.2f GB, summary %.2f GB", gigabytes(transcription.peakBytes),
        gigabytes(summary.peakBytes));
}

} // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: bench_road [--minutes M] [--threads N] [--fallback] [--summary-tokens N] "
                        "[--whisper-dir DIR] [--llama-dir DIR]\n";
    if (bench::asksForHelp(argc, argv)) {
        std::printf("%s", usage);
        return 0;
    }
    const std::optional<Options> parsed = parseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    const Options options = *parsed;
    // Before anything starts the engines' shared pool.
    if (options.threads > 0)
        qputenv("VANTARO_THREADS", QByteArray::number(options.threads));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VANTARO_SHARED_DATA"))
        qputenv("VANTARO_SHARED_DATA", VANTARO_SHARED_DATA_DEFAULT);
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vantaro-road-XXXXXX"));
    if (!home.isValid())
        return fail(QStringLiteral("no temporary home: ") + home.errorString());
    useHome(home);
    QGuiApplication application(argc, argv);

    const std::string loadAtStart = bench::loadAverage();
    say("the road after Stop: %.1f min of meeting, %u hardware threads, load average %s", options.minutes,
        std::thread::hardware_concurrency(), loadAtStart.c_str());
    say("models: large-v3-shaped Whisper (%s) and 3B-shaped 4-bit Llama (%s), random weights",
        options.whisperDir.c_str(), options.llamaDir.c_str());

    // The offline hub cache, under the ids the services ask for.
    bench::BenchHubCache cache(home.filePath(QStringLiteral("hub")).toStdString(),
                               home.filePath(QStringLiteral("model-metadata")).toStdString());
    if (std::string failed = cache.addWhisper(services::TranscriptionService::speechModelRepository,
                                              options.whisperDir, VANTARO_BENCH_SPEECH);
        !failed.empty())
        return fail(QString::fromStdString(failed));
    if (std::string failed =
            cache.addLlama(services::SummarizationService::defaultModelId.toStdString(), options.llamaDir);
        !failed.empty())
        return fail(QString::fromStdString(failed));

    // The recording, as the recorder leaves it in its folder.
    platform::UserDefaults::standard().registerDefaults(app::VantaroApp::registeredDefaults());
    services::RecorderError folderError;
    const std::optional<QString> folder =
        services::AudioRecorder::shared()->recordingsDirectory(&folderError);
    if (!folder)
        return fail(folderError.description);
    const Clock::time_point audioStart = Clock::now();
    QString error;
    const std::optional<bench::MeetingAudio> audio =
        bench::writeMeetingAudio(*folder, options.minutes * 60.0, &error);
    if (!audio)
        return fail(error);
    say("meeting audio: %d turns of three espeak-ng voices, 2 x %.0f s of AAC written in %.1f s (not timed "
        "below)",
        audio->turns, audio->seconds, secondsBetween(audioStart, Clock::now()));

    auto container = services::makeSharedModelContainer();
    if (!container)
        return fail(container.error().description());

    bench::TranscriptionLeg transcription(container.value());
    services::TranscriptionService::shared().setTemperatureFallback(options.fallback);
    const std::optional<bench::TranscriptionFigures> transcribed = transcription.run(*audio, &error);
    if (!transcribed)
        return fail(error);
    bench::SummaryLeg summary(container.value(), cache, options.summaryTokens);
    const std::optional<bench::SummaryFigures> summarized = summary.run(transcription.meeting(), &error);
    if (!summarized)
        return fail(error);

    printFigures(options, *audio, *transcribed, *summarized);
    say("load average at start %s, at end %s", loadAtStart.c_str(), bench::loadAverage().c_str());
    return 0;
}
