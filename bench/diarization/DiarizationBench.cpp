// Diarization benchmark: error rate per conversation and overall on an evaluation set made by
// make_eval_set.py, and the real-time factor; optionally the time for one long file end to end (decoding
// included). run_bench.sh prepares both and runs it.
//
//   vantaro-bench-diarization EVAL_FOLDER [--long FILE] [--threshold X] [--purity X]
//                             [--window S] [--hop S] [--min-speaker S] [--threads N] [--collar S]
//
// EVAL_FOLDER holds list.txt and NAME.wav / NAME.rttm for each name in it.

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
#include "engines/diarization/Diarizer.h"

namespace {

using namespace vantaro::engines::diarization;
using Clock = std::chrono::steady_clock;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Length of a 16 kHz 16-bit mono WAV as the set generator writes it (44-byte header).
double wavSeconds(const std::filesystem::path& path) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : static_cast<double>(bytes - 44) / (2.0 * 16000.0);
}

void add(DiarizationScore& total, const DiarizationScore& s) {
    total.referenceSeconds += s.referenceSeconds;
    total.missedSeconds += s.missedSeconds;
    total.falseAlarmSeconds += s.falseAlarmSeconds;
    total.confusionSeconds += s.confusionSeconds;
}

void printRow(const std::string& name, std::size_t refSpeakers, std::size_t hypSpeakers,
              const DiarizationScore& s, double audioSeconds, double wallSeconds) {
    const double scored = s.referenceSeconds > 0 ? s.referenceSeconds : 1.0;
    std::printf("%-10s %4zu %4zu  %6.2f  %6.2f  %6.2f  %6.2f  %8.1f  %7.3f\n", name.c_str(), refSpeakers,
                hypSpeakers, 100.0 * s.errorRate(), 100.0 * s.missedSeconds / scored,
                100.0 * s.falseAlarmSeconds / scored, 100.0 * s.confusionSeconds / scored, audioSeconds,
                wallSeconds > 0 ? wallSeconds / audioSeconds : 0.0);
}

std::size_t speakerCount(const std::vector<SpeakerTurn>& turns) {
    std::vector<std::string> names;
    for (const auto& turn : turns)
        if (std::find(names.begin(), names.end(), turn.speaker) == names.end())
            names.push_back(turn.speaker);
    return names.size();
}

} // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: vantaro-bench-diarization EVAL_FOLDER [--long FILE] [--threshold X] "
                        "[--purity X] [--window S] [--hop S] [--min-speaker S] [--threads N] [--collar S]\n";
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
    DiarizerConfiguration configuration = DiarizerConfiguration::defaultOffline();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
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
    if (auto prepared = diarizer.prepareModels(); !prepared.ok()) {
        std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
        return 1;
    }

    std::istringstream names(readText(folder / "list.txt"));
    std::printf("%-10s %4s %4s  %6s  %6s  %6s  %6s  %8s  %7s\n", "file", "ref", "hyp", "DER%", "miss%", "FA%",
                "conf%", "audio s", "RTF");
    DiarizationScore overall;
    double audioTotal = 0.0, wallTotal = 0.0;
    int files = 0, countsRight = 0;
    for (std::string name; names >> name;) {
        const auto reference = parseRttm(readText(folder / (name + ".rttm")));
        if (!reference.ok()) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), reference.error().message.c_str());
            return 1;
        }
        const auto started = Clock::now();
        const auto turns = diarizer.process(folder / (name + ".wav"));
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        if (!turns.ok()) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), turns.error().message.c_str());
            return 1;
        }
        const DiarizationScore score = scoreDiarization(*reference, *turns, collar);
        const double audio = wavSeconds(folder / (name + ".wav"));
        printRow(name, speakerCount(*reference), speakerCount(*turns), score, audio, wall);
        add(overall, score);
        audioTotal += audio;
        wallTotal += wall;
        ++files;
        countsRight += speakerCount(*reference) == speakerCount(*turns);
    }
    if (files == 0) {
        std::fprintf(stderr, "no conversations listed in %s\n", (folder / "list.txt").c_str());
        return 1;
    }
    printRow("overall", 0, 0, overall, audioTotal, wallTotal);
    std::printf("speaker count right in %d of %d conversations\n", countsRight, files);
    std::printf("real-time factor %.4f (%.0fx faster than real time)\n", wallTotal / audioTotal,
                audioTotal / wallTotal);

    if (!longFile.empty()) {
        const auto started = Clock::now();
        const auto turns = diarizer.process(longFile);
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        if (!turns.ok()) {
            std::fprintf(stderr, "%s: %s\n", longFile.c_str(), turns.error().message.c_str());
            return 1;
        }
        const double audio = turns->empty() ? 0.0 : turns->back().end;
        std::printf("long file %s: %.1f min of audio (to the last turn) diarized in %.1f s, %zu speakers, "
                    "%zu turns; one hour would take %.1f s\n",
                    longFile.c_str(), audio / 60.0, wall, speakerCount(*turns), turns->size(),
                    audio > 0 ? wall * 3600.0 / audio : 0.0);
    }
    return 0;
}
