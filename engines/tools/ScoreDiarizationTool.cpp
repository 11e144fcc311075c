// vantaro-score-diarization: diarization error rate of hypothesis RTTM against reference RTTM.
//
//   vantaro-score-diarization [--collar SECONDS] REFERENCE.rttm HYPOTHESIS.rttm
//
// Scores every file id of either file (a file missing from the hypothesis counts as all missed, hypothesis
// speech in a file the reference lacks as false alarm) and prints one line per file and an overall line. Exit
// status 0, or 1 for unreadable input, 2 for a usage error.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engines/diarization/Diarizer.h"

namespace {

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

void printScore(const std::string& name, const vantaro::engines::diarization::DiarizationScore& s) {
    if (s.referenceSeconds <= 0) {
        // Shares of nothing mean nothing: a file without reference speech shows its errors in seconds.
        std::printf("%-24s DER %6.2f %%  (no reference speech; false alarm %.1f s)\n", name.c_str(),
                    100.0 * s.errorRate(), s.falseAlarmSeconds);
        return;
    }
    std::printf(
        "%-24s DER %6.2f %%  (missed %5.2f %%, false alarm %5.2f %%, confusion %5.2f %%; %.1f s scored)\n",
        name.c_str(), 100.0 * s.errorRate(), 100.0 * s.missedSeconds / s.referenceSeconds,
        100.0 * s.falseAlarmSeconds / s.referenceSeconds, 100.0 * s.confusionSeconds / s.referenceSeconds,
        s.referenceSeconds);
}

} // namespace

int main(int argc, char** argv) {
    using namespace vantaro::engines::diarization;
    double collar = 0.25;
    std::string paths[2];
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--collar" && i + 1 < argc) {
            char* end = nullptr;
            collar = std::strtod(argv[++i], &end);
            if (!end || *end != '\0' || collar < 0) {
                std::cerr << "vantaro-score-diarization: invalid collar\n";
                return 2;
            }
        } else if (count < 2) {
            paths[count++] = arg;
        } else {
            count = 3;
        }
    }
    if (count != 2) {
        std::cerr << "usage: vantaro-score-diarization [--collar SECONDS] REFERENCE.rttm HYPOTHESIS.rttm\n";
        return 2;
    }
    std::string text[2];
    for (int k = 0; k < 2; ++k)
        if (!readFile(paths[k], text[k])) {
            std::cerr << "vantaro-score-diarization: cannot read " << paths[k] << "\n";
            return 1;
        }
    const auto scores = scoreRttm(text[0], text[1], collar);
    if (!scores.ok()) {
        std::cerr << "vantaro-score-diarization: " << scores.error().message << "\n";
        return 1;
    }
    DiarizationScore overall;
    for (const FileScore& file : *scores) {
        printScore(file.fileId, file.score);
        overall += file.score;
    }
    printScore("overall", overall);
    return 0;
}
