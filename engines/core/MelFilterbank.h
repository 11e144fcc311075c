#pragma once

#include <cstddef>
#include <vector>

#include "engines/core/Stft.h"

namespace vantaro::engines::core {

enum class MelScale {
    Slaney, // linear below 1 kHz, logarithmic above (librosa's default, used by Whisper)
    Htk,    // 2595 * log10(1 + f / 700) (Kaldi and HTK)
};

struct MelFilterbankOptions {
    double sampleRate = 16000;
    std::size_t fftSize = 400;
    std::size_t melCount = 80;
    double minFrequency = 0;
    double maxFrequency = -1; // <= 0: sampleRate / 2
    MelScale scale = MelScale::Slaney;
    bool slaneyNormalize = true; // scale each triangle by 2 / (its width in Hz): equal area per filter
};

// Triangular mel filters over the fftSize/2 + 1 bins of a power spectrum, built the way librosa builds them
// (triangles on the bin frequencies, edges equally spaced on the mel scale), so that with the default options
// they equal Whisper's published mel_80 / mel_128 matrices.
class MelFilterbank {
public:
    explicit MelFilterbank(const MelFilterbankOptions& options = {});

    std::size_t melCount() const { return melCount_; }
    std::size_t binCount() const { return binCount_; }

    // melCount x binCount weights, row-major.
    const std::vector<float>& weights() const { return weights_; }

    // Mel energies of a power spectrogram whose bins match binCount(): out[m * frames + t] (mel-major, the
    // layout a 1-D convolution over time takes). `out` holds melCount * spectrogram.frames values.
    void apply(const PowerSpectrogram& spectrogram, float* out) const;

private:
    std::size_t melCount_;
    std::size_t binCount_;
    std::vector<float> weights_;
    std::vector<std::size_t> firstBin_; // per filter: first and one-past-last bin with a non-zero weight
    std::vector<std::size_t> endBin_;
};

// Frequency in Hz <-> mel on the given scale.
double hzToMel(double hz, MelScale scale);
double melToHz(double mel, MelScale scale);

} // namespace vantaro::engines::core
