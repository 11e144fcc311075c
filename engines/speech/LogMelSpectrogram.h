#pragma once

#include "engines/core/MelFilterbank.h"
#include "engines/core/Stft.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vantaro::engines::speech {

// Whisper's input features: a log-mel spectrogram of 16 kHz audio with 25 ms Hann windows every 10 ms
// (n_fft 400, hop 160), Slaney mel filters, log10 clamped to 8 below the loudest value of the whole audio and
// scaled to (x + 4) / 4. The audio is padded with 30 s of silence first, exactly as the published models were
// trained, so the last window of any recording sees the same silence the model knows.
class LogMelSpectrogram {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hopLength = 160;
    static constexpr int windowFrames = 3000;    // frames per 30-s window
    static constexpr int windowSamples = 480000; // samples per 30-s window

    explicit LogMelSpectrogram(int melBins);

    int melBins() const { return melBins_; }

    // [melBins, frames] mel-major values, frames = (samples.size() + 480000) / 160.
    struct Features {
        int melBins = 0;
        std::int64_t frames = 0;
        std::vector<float> values;

        // Frames [first, first + 3000) of every mel row, zero-filled past the end: one encoder input.
        std::vector<float> window(std::int64_t first) const;
    };

    // The features of the whole audio. The clamp uses the maximum over all of it. Samples are read through
    // core::cleanSample: non-finite ones as silence, those beyond full scale clipped.
    Features compute(std::span<const float> samples) const;

    // The number of frames that hold audio (not the appended silence): samples / 160.
    static std::int64_t contentFrames(std::size_t sampleCount) {
        return static_cast<std::int64_t>(sampleCount) / hopLength;
    }

private:
    int melBins_;
    core::Stft stft_;
    core::MelFilterbank filters_;
};

} // namespace vantaro::engines::speech
