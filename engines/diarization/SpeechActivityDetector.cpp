#include "engines/diarization/SpeechActivityDetector.h"

#include <algorithm>
#include <cmath>

namespace vantaro::engines::diarization {

namespace {

// Below this speech-band level (about -75 dB under full scale) nothing counts as speech, however quiet the
// rest of the recording is.
constexpr float absoluteFloorDb = -35.0f;
// The smallest rise over the noise floor that can be speech, and the range a recording needs at all.
constexpr float minRiseDb = 4.0f;
constexpr float maxRiseDb = 6.0f;
constexpr float minRangeDb = 10.0f;
constexpr float releaseDb = 3.0f;
constexpr std::size_t floorWindowFrames = 3000; // 30 s
constexpr std::size_t floorStepFrames = 100;

float percentile(std::vector<float> values, double fraction) {
    if (values.empty())
        return 0.0f;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

// Replaces runs of `value` shorter than `minLength` that lie between runs of the other value.
void removeShortRuns(std::vector<std::uint8_t>& mask, std::uint8_t value, std::size_t minLength,
                     bool keepEdges) {
    std::size_t t = 0;
    while (t < mask.size()) {
        if (mask[t] != value) {
            ++t;
            continue;
        }
        std::size_t end = t;
        while (end < mask.size() && mask[end] == value)
            ++end;
        const bool atEdge = t == 0 || end == mask.size();
        if (end - t < minLength && !(keepEdges && atEdge))
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(t),
                      mask.begin() + static_cast<std::ptrdiff_t>(end), static_cast<std::uint8_t>(!value));
        t = end;
    }
}

// Music is loud, varies in level and is voiced like speech; what gives it away is its pitch: a note holds
// one pitch for a quarter second and more, while a voice glides through its pitch within every syllable.
// Stretches of "speech" whose neighbourhood (the stretch and 5 s on either side) is voiced mostly with such
// steady pitch are dropped; a single hummed "mm" amid speech is not, because its neighbours outweigh it.
void dropSteadyPitch(const FrameFeatures& features, std::vector<std::uint8_t>& speech) {
    constexpr float voicing = 0.7f;
    constexpr float steadyStep = 0.01f;      // under 1 % of pitch change from one frame to the next
    constexpr std::size_t steadyFrames = 25; // for at least 0.25 s
    constexpr std::size_t context = 500;     // 5 s
    const std::size_t frames = speech.size();
    std::vector<std::uint32_t> voicedBefore(frames + 1, 0), steadyBefore(frames + 1, 0);
    std::vector<std::uint8_t> steady(frames, 0);
    std::size_t runStart = 0, runLength = 0;
    const auto closeRun = [&] {
        if (runLength >= steadyFrames)
            std::fill(steady.begin() + static_cast<std::ptrdiff_t>(runStart),
                      steady.begin() + static_cast<std::ptrdiff_t>(runStart + runLength), 1);
        runLength = 0;
    };
    for (std::size_t t = 0; t < frames; ++t) {
        const bool voiced = speech[t] && features.pitchStrength[t] >= voicing;
        if (!voiced) {
            closeRun();
            continue;
        }
        if (runLength > 0 && std::fabs(features.logPitch[t] - features.logPitch[t - 1]) < steadyStep) {
            ++runLength;
        } else {
            closeRun();
            runStart = t;
            runLength = 1;
        }
    }
    closeRun();
    for (std::size_t t = 0; t < frames; ++t) {
        const bool voiced = speech[t] && features.pitchStrength[t] >= voicing;
        voicedBefore[t + 1] = voicedBefore[t] + (voiced ? 1 : 0);
        steadyBefore[t + 1] = steadyBefore[t] + steady[t];
    }
    for (std::size_t t = 0; t < frames;) {
        if (!speech[t]) {
            ++t;
            continue;
        }
        std::size_t end = t;
        while (end < frames && speech[end])
            ++end;
        const std::size_t a = t > context ? t - context : 0;
        const std::size_t b = std::min(frames, end + context);
        const std::uint32_t voiced = voicedBefore[b] - voicedBefore[a];
        const std::uint32_t held = steadyBefore[b] - steadyBefore[a];
        if (voiced >= steadyFrames && 2 * held > voiced)
            std::fill(speech.begin() + static_cast<std::ptrdiff_t>(t),
                      speech.begin() + static_cast<std::ptrdiff_t>(end), 0);
        t = end;
    }
}

} // namespace

std::vector<std::uint8_t> SpeechActivityDetector::detect(const FrameFeatures& features) const {
    const std::size_t frames = features.frames;
    std::vector<std::uint8_t> speech(frames, 0);
    if (frames == 0)
        return speech;

    // A short moving average keeps single loud frames (clicks) from triggering.
    std::vector<float> level(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t a = t >= 2 ? t - 2 : 0;
        const std::size_t b = std::min(frames, t + 3);
        float sum = 0.0f;
        for (std::size_t i = a; i < b; ++i)
            sum += features.speechBandDb[i];
        level[t] = sum / static_cast<float>(b - a);
    }

    const float globalFloor = percentile(level, 0.10);
    const float peak = percentile(level, 0.97);
    if (peak < absoluteFloorDb || peak - globalFloor < minRangeDb)
        return speech;

    // Noise floor per step, from the quietest tenth of the surrounding half minute.
    const std::size_t steps = (frames + floorStepFrames - 1) / floorStepFrames;
    std::vector<float> localFloor(steps);
    for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t centre = s * floorStepFrames + floorStepFrames / 2;
        const std::size_t a = centre > floorWindowFrames / 2 ? centre - floorWindowFrames / 2 : 0;
        const std::size_t b = std::min(frames, centre + floorWindowFrames / 2);
        localFloor[s] = percentile(std::vector<float>(level.begin() + static_cast<std::ptrdiff_t>(a),
                                                      level.begin() + static_cast<std::ptrdiff_t>(b)),
                                   0.10);
    }

    bool active = false;
    for (std::size_t t = 0; t < frames; ++t) {
        // A stretch of silence holds the local floor low; speech is judged against the louder of the local
        // and the whole-file floor so that a silent minute does not make every breath speech.
        const float floor = std::max(localFloor[t / floorStepFrames], globalFloor - 3.0f);
        const float rise = std::clamp(0.15f * (peak - floor), minRiseDb, maxRiseDb);
        const float onset = std::max(floor + rise, absoluteFloorDb);
        const float release = onset - releaseDb;
        active = active ? level[t] > release : level[t] > onset;
        speech[t] = active ? 1 : 0;
    }

    const auto framesOf = [](float seconds) {
        return static_cast<std::size_t>(std::lround(seconds / FrameFeatures::frameSeconds));
    };
    removeShortRuns(speech, 0, framesOf(settings_.fillGapSeconds), true);
    removeShortRuns(speech, 1, framesOf(settings_.minSpeechSeconds), false);
    dropSteadyPitch(features, speech);
    return speech;
}

} // namespace vantaro::engines::diarization
