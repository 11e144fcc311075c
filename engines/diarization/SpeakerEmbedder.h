#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/diarization/FrameFeatures.h"

namespace vantaro::engines::diarization {

// One analysis window: frames [firstFrame, endFrame) of the recording, of which `speechFrames` hold speech.
struct SpeakerWindow {
    std::size_t firstFrame = 0;
    std::size_t endFrame = 0;
    std::size_t speechFrames = 0;
};

// Speaker statistics of short windows: the mean and variance of each cepstral coefficient over the window
// (a diagonal Gaussian of the voice), the spread of the cepstral slopes and the mean pitch. Two windows are
// compared by the Bhattacharyya distance of their Gaussians, which has an absolute scale (the same voice
// gives small distances whether a recording holds one speaker or ten) and is blind to the scale of each
// coefficient, plus a pitch term. Windows stay inside one stretch of speech (a pause ends them), so that a
// change of speaker at a pause never lands inside a window.
class SpeakerEmbedder {
public:
    struct Settings {
        float windowSeconds = 1.5f;
        float hopSeconds = 0.75f;
        float minWindowSpeechSeconds = 0.5f; // stretches with less speech get no window of their own
    };

    explicit SpeakerEmbedder(Settings settings) : settings_(settings) {}

    // Cepstral means, cepstral variances, then the mean and variance of the log pitch over voiced frames and
    // the share of voiced frames (0 when too few frames are voiced to say anything about the pitch).
    static constexpr std::size_t dimension =
        2 * FrameFeatures::cepstrumCount + 3 + FrameFeatures::cepstrumCount;

    // `normalized` is the recording's cepstra standardised per coefficient over its speech frames (computed
    // by normalizeCepstra). Fills `windows` and `embeddings` (windows.size() x dimension, row-major).
    void embed(const FrameFeatures& features, const std::vector<float>& normalized,
               const std::vector<std::uint8_t>& speech, std::vector<SpeakerWindow>& windows,
               std::vector<float>& embeddings) const;

    // The cepstra standardised per coefficient (mean 0, deviation 1 over the speech frames).
    static std::vector<float> normalizeCepstra(const FrameFeatures& features,
                                               const std::vector<std::uint8_t>& speech);

    // Bhattacharyya distance of two embeddings' Gaussians, averaged per coefficient; 0 for equal ones.
    static float distance(const float* a, const float* b);

    // The embedding of `frames` taken together; false when there are none.
    static bool embedFrames(const FrameFeatures& features, const std::vector<float>& normalized,
                            const std::vector<std::size_t>& frames, float* out);

private:
    Settings settings_;
};

} // namespace vantaro::engines::diarization
