/*
 * Converts between speaker turns and RTTM text. formatRttm writes one SPEAKER line per turn, with
 * channel 1, the start and the duration in seconds to three decimals, and the speaker name.
 * parseRttm reads text line by line and skips lines that are not SPEAKER lines or that belong to
 * another file. It stops at the first malformed line with an error naming that line's number, and
 * drops turns of zero length.
 */
#include <cmath>
#include <cstdio>
#include <sstream>

#include "engines/diarization/Diarizer.h"

namespace vantaro::engines::diarization {

std::string formatRttm(const std::vector<SpeakerTurn>& turns, const std::string& fileId) {
    std::string out;
    char line[64];
    for (const SpeakerTurn& turn : turns) {
        // The middle part of the line: a turn from 1.5 s to 2.25 s gives " 1 1.500 0.750 <NA> <NA>
        // ", because the duration is end minus start.
        std::snprintf(line, sizeof line, " 1 %.3f %.3f <NA> <NA> ", static_cast<double>(turn.start),
                      static_cast<double>(turn.end - turn.start));
        out += "SPEAKER " + fileId + line + turn.speaker + " <NA> <NA>\n";
    }
    return out;
}

Result<std::vector<SpeakerTurn>> parseRttm(const std::string& text, const std::string& fileId) {
    std::vector<SpeakerTurn> turns;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string field; fields >> field;)
            parts.push_back(field);
        if (parts.empty() || parts[0] != "SPEAKER")
            continue;
        const auto bad = [&](const std::string& why) {
            return core::makeError("Rttm", 1, "RTTM line " + std::to_string(number) + ": " + why);
        };
        if (parts.size() < 8)
            return bad("a SPEAKER line needs at least 8 fields");
        // An empty fileId accepts the lines of every file.
        if (!fileId.empty() && parts[1] != fileId)
            continue;
        double start = 0.0, duration = 0.0;
        try {
            std::size_t used = 0;
            // The `used` checks reject a field that only starts with a number, such as "1.5s",
            // which std::stod alone would accept as 1.5.
            start = std::stod(parts[3], &used);
            if (used != parts[3].size())
                return bad("the start time is not a number");
            duration = std::stod(parts[4], &used);
            if (used != parts[4].size())
                return bad("the duration is not a number");
        } catch (const std::exception&) {
            return bad("the start time or duration is not a number");
        }
        if (!std::isfinite(start) || !std::isfinite(duration) || start < 0.0 || duration < 0.0)
            return bad("negative or invalid times");
        // A zero-length turn is skipped rather than treated as an error.
        if (duration == 0.0)
            continue;
        // The speaker name is the eighth field, and the turn's end is start plus duration.
        turns.push_back({parts[7], static_cast<float>(start), static_cast<float>(start + duration)});
    }
    return turns;
}

} // namespace vantaro::engines::diarization
