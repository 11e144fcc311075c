// Diarization benchmark: error rate and speaker-count error per conversation and overall on an evaluation set
// made by make_eval_set.py, and the real-time factor; optionally the error rate when the true speaker count
// is given, and the time for one long file end to end (decoding included). run_bench.sh prepares the set and
// runs it on both of its parts.
//
//   vantaro-bench-diarization EVAL_FOLDER [--long FILE] [--given] [--threshold X] [--purity X]
//                             [--window S] [--hop S] [--min-speaker S] [--min-share X] [--threads N]
//                             [--collar S]
//
// EVAL_FOLDER holds list.txt, one conversation a line: NAME, then the audio file when it is not NAME.wav;
// NAME.rttm holds its reference turns. --given diarizes each conversation a second time with its true speaker
// count and prints that error rate beside the automatic one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/BenchUsage.h"
#include "engines/core/AudioDecoder.h"
#include "engines/diarization/Diarizer.h"

namespace {

using namespace vantaro::engines::diarization;
using vantaro::engines::core::AudioDecoder;
using Clock = std::chrono::steady_clock;

// A missing file reads as an empty string, so a missing list.txt yields no lines and ends at the
// "no conversations" error below.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts distinct speaker labels with a linear search over those already seen, so the cost grows
// with turns times speakers.
std::size_t speakerCount(const std::vector<SpeakerTurn>& turns) {
    std::vector<std::string> names;
    for (const auto& turn : turns)
        if (std::find(names.begin(), names.end(), turn.speaker) == names.end())
            names.push_back(turn.speaker);
    return names.size();
}

// A reference with no speech would divide by zero, so it divides by 1 second instead and prints
// the raw seconds times 100.
double percentOf(double seconds, const DiarizationScore& s) {
    return 100.0 * seconds / (s.referenceSeconds > 0 ? s.referenceSeconds : 1.0);
}

struct Row {
    std::string name;
    std::size_t referenceSpeakers = 0;
    std::size_t foundSpeakers = 0;
    DiarizationScore score;
    DiarizationScore given; // with the true count; referenceSeconds 0 when not run
    double audioSeconds = 0;
    double wallSeconds = 0;
};

void printHeader(bool given) {
    std::printf("%-12s %4s %4s %5s  %6s  %6s  %6s  %6s%s  %8s  %7s\n", "file", "ref", "hyp", "count", "DER%",
                "miss%", "FA%", "conf%", given ? "  given%" : "", "audio s", "RTF");
}

void printRow(const Row& r, bool given, const char* countColumn) {
    const DiarizationScore& s = r.score;
    // Left empty when the second pass is off, so `%s` prints nothing and the row lines up with a
    // header that also omits the column.
    char givenColumn[16] = "";
    if (given)
        std::snprintf(givenColumn, sizeof givenColumn, "  %6.2f", 100.0 * r.given.errorRate());
    std::printf("%-12s %4zu %4zu %5s  %6.2f  %6.2f  %6.2f  %6.2f%s  %8.1f  %7.4f\n", r.name.c_str(),
                r.referenceSpeakers, r.foundSpeakers, countColumn, 100.0 * s.errorRate(),
                percentOf(s.missedSeconds, s), percentOf(s.falseAlarmSeconds, s),
                percentOf(s.confusionSeconds, s), givenColumn, r.audioSeconds,
                r.audioSeconds > 0 ? r.wallSeconds / r.audioSeconds : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: vantaro-bench-diarization EVAL_FOLDER [--long FILE] [--given] [--threshold X] "
        "[--purity X] [--window S] [--hop S] [--min-speaker S] [--min-share X] [--threads N] [--collar S]\n";
    // Checked before the argument count, so a lone --help prints the usage and succeeds instead of
    // failing for a missing folder.
    if (vantaro::bench::asksForHelp(argc, argv)) {
        std::printf("%s", usage);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::string longFile;
    double collar = 0.25;
    bool given = false;
    DiarizerConfiguration configuration = DiarizerConfiguration::defaultOffline();
    // --given is the only flag without a value. Every other option takes the next argument.
    // Numbers are read with strtof, strtod and atoi, which give 0 for text that is not a number.
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--given") {
            given = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n", option.c_str());
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--long")
            longFile = value;
        else if (option == "--threshold")
            configuration.clusteringThreshold = std::strtof(value, nullptr);
        else if (option == "--purity")
            configuration.purityThreshold = std::strtof(value, nullptr);
        else if (option == "--window")
            configuration.windowSeconds = std::strtof(value, nullptr);
        else if (option == "--hop")
            configuration.hopSeconds = std::strtof(value, nullptr);
        else if (option == "--min-speaker")
            configuration.minSpeakerSeconds = std::strtof(value, nullptr);
        else if (option == "--min-share")
            configuration.minSpeakerShare = std::strtof(value, nullptr);
        else if (option == "--threads")
            configuration.threads = std::atoi(value);
        else if (option == "--collar")
            collar = std::strtod(value, nullptr);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    Diarizer diarizer(configuration);
    // The models are prepared once, before any timing, so loading them never enters a
    // conversation's wall time.
    if (auto prepared = diarizer.prepareModels(); !prepared.ok()) {
        std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
        return 1;
    }

    std::istringstream lines(readText(folder / "list.txt"));
    printHeader(given);
    // Aggregate initialisation sets only the name. Every score and time starts at zero and is
    // summed across the loop.
    Row overall{"overall"};
    int files = 0, countsRight = 0;
    std::size_t countError = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Row row;
        std::string audioName;
        // Blank lines are skipped. When the second field is absent, the audio is NAME.wav.
        if (!(fields >> row.name))
            continue;
        if (!(fields >> audioName))
            audioName = row.name + ".wav";
        // The reference is read before the clock starts. A parse failure on any conversation stops
        // the whole run.
        const auto reference = parseRttm(readText(folder / (row.name + ".rttm")));
        if (!reference.ok()) {
            std::fprintf(stderr, "%s: %s\n", row.name.c_str(), reference.error().message.c_str());
            return 1;
        }
        // The clock starts before decoding, so each row's real-time factor includes decoding the
        // file.
        const auto started = Clock::now();
        const auto audio = AudioDecoder::decodeFile(folder / audioName);
        if (!audio.ok()) {
            std::fprintf(stderr, "%s: %s\n", row.name.c_str(), audio.error->message.c_str());
            return 1;
        }
        const auto turns = diarizer.processSamples(audio.samples);
        row.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!turns.ok()) {
            std::fprintf(stderr, "%s: %s\n", row.name.c_str(), turns.error().message.c_str());
            return 1;
        }
        row.audioSeconds = audio.durationSeconds();
        row.referenceSpeakers = speakerCount(*reference);
        row.foundSpeakers = speakerCount(*turns);
        row.score = scoreDiarization(*reference, *turns, collar);
        // The second pass uses a fresh Diarizer fixed to the reference speaker count. It runs
        // after the wall time is taken, so it never adds to the real-time factor.
        if (given) {
            DiarizerConfiguration withCount = configuration;
            withCount.exactSpeakers = static_cast<int>(row.referenceSpeakers);
            const auto givenTurns = Diarizer(withCount).processSamples(audio.samples);
            if (!givenTurns.ok()) {
                std::fprintf(stderr, "%s: %s\n", row.name.c_str(), givenTurns.error().message.c_str());
                return 1;
            }
            row.given = scoreDiarization(*reference, *givenTurns, collar);
        }
        const long difference =
            static_cast<long>(row.foundSpeakers) - static_cast<long>(row.referenceSpeakers);
        char countColumn[16];
        // `%+ld` always prints a sign. For example, 3 found against 2 in the reference prints
        // "+1", and a right count prints "+0".
        std::snprintf(countColumn, sizeof countColumn, "%+ld", difference);
        printRow(row, given, countColumn);
        std::fflush(stdout);
        overall.score += row.score;
        // Without --given, each row's second score is left at its zero defaults, which are what
        // get added here.
        overall.given += row.given;
        overall.audioSeconds += row.audioSeconds;
        overall.wallSeconds += row.wallSeconds;
        ++files;
        countsRight += difference == 0;
        countError += static_cast<std::size_t>(std::labs(difference));
    }
    if (files == 0) {
        std::fprintf(stderr, "no conversations listed in %s\n", (folder / "list.txt").c_str());
        return 1;
    }
    char meanCountError[16];
    // The mean absolute miscount. For example, misses of 1, 0 and 2 over 3 conversations print
    // 1.00.
    std::snprintf(meanCountError, sizeof meanCountError, "%.2f", static_cast<double>(countError) / files);
    printRow(overall, given, meanCountError);
    std::printf(
        "speaker count right in %d of %d conversations, off by %zu speakers in all (the overall row's "
        "count is the mean miscount)\n",
        countsRight, files, countError);
    // Total wall time over total audio time, so long conversations weigh more than short ones,
    // unlike a mean of the per-row factors.
    std::printf("real-time factor %.4f (%.0fx faster than real time, decoding included)\n",
                overall.wallSeconds / overall.audioSeconds, overall.audioSeconds / overall.wallSeconds);

    if (!longFile.empty()) {
        const auto started = Clock::now();
        // This path decodes the file inside `process`, and the whole call is timed end to end.
        const auto turns = diarizer.process(longFile);
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        if (!turns.ok()) {
            std::fprintf(stderr, "%s: %s\n", longFile.c_str(), turns.error().message.c_str());
            return 1;
        }
        // The audio length is taken as the end of the last turn, and one hour is scaled linearly
        // from it. For example, 30 minutes diarized in 12 s prints 24.0 s for an hour.
        const double audio = turns->empty() ? 0.0 : turns->back().end;
        std::printf("long file %s: %.1f min of audio (to the last turn) diarized in %.1f s, %zu speakers, "
                    "%zu turns; one hour would take %.1f s\n",
                    longFile.c_str(), audio / 60.0, wall, speakerCount(*turns), turns->size(),
                    audio > 0 ? wall * 3600.0 / audio : 0.0);
    }
    return 0;
}
