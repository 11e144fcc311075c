#pragma once

#include <QString>

#include <vector>

namespace vantaro::tests {

// An audio file decoded with FFmpeg, for checks on what the recorder wrote.
struct DecodedAudio {
    QString error;     // empty when the file opened and at least its header decoded
    QString codecName; // "aac", ...
    QString containerName;
    int sampleRate = 0;      // of the stream
    int channelCount = 0;    // of the stream
    std::vector<float> mono; // every decoded sample, channels averaged, at sampleRate
    bool truncated = false;  // decoding stopped at a damaged or cut-off end

    double seconds() const { return sampleRate > 0 ? double(mono.size()) / sampleRate : 0.0; }
    // Root mean square of mono over [from, to) seconds.
    double rms(double from, double to) const;
    // The first time at which a 50 ms window's RMS exceeds threshold; -1 when none does.
    double onset(double threshold) const;
    // The last time at which a 50 ms window's RMS exceeds threshold; -1 when none does.
    double offset(double threshold) const;
};

DecodedAudio decodeAudioFile(const QString& path);

// True when the MPEG-4 file at path holds movie fragments ("moof" boxes at its top level).
bool isFragmentedMp4(const QString& path);

} // namespace vantaro::tests
