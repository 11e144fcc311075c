/*
 * Builds a matrix of triangular mel filters over the bins of a power spectrum and applies it frame
 * by frame. The constructor converts the frequency range to mel, spaces melCount + 2 edges evenly
 * there, maps them back to Hz and evaluates each triangle at every bin centre, recording the span
 * of bins where it is non-zero. apply then sums weight times power over only that span for each
 * filter and frame, accumulating in double.
 */
#include "engines/core/MelFilterbank.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vantaro::engines::core {

namespace {
// Slaney's scale: linear up to 1 kHz at 200/3 Hz per mel, logarithmic above with 27 mels per factor 6.4.
constexpr double slaneyHzPerMel = 200.0 / 3.0;
constexpr double slaneyBreakHz = 1000.0;
constexpr double slaneyBreakMel = slaneyBreakHz / slaneyHzPerMel;
const double slaneyLogStep = std::log(6.4) / 27.0;
} // namespace

// On the Slaney scale 1000 Hz gives 1000 / (200/3) = 15 mel, and 6400 Hz gives 15 + ln(6.4) /
// (ln(6.4)/27) = 42 mel; melToHz inverts both branches.
double hzToMel(double hz, MelScale scale) {
    if (scale == MelScale::Htk)
        return 2595.0 * std::log10(1.0 + hz / 700.0);
    if (hz < slaneyBreakHz)
        return hz / slaneyHzPerMel;
    return slaneyBreakMel + std::log(hz / slaneyBreakHz) / slaneyLogStep;
}

double melToHz(double mel, MelScale scale) {
    if (scale == MelScale::Htk)
        return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    if (mel < slaneyBreakMel)
        return mel * slaneyHzPerMel;
    return slaneyBreakHz * std::exp(slaneyLogStep * (mel - slaneyBreakMel));
}

MelFilterbank::MelFilterbank(const MelFilterbankOptions& options)
    : melCount_(options.melCount), binCount_(options.fftSize / 2 + 1) {
    // An fftSize of at least 2 gives two or more bins, so the bin spacing below never divides by
    // zero.
    if (options.melCount == 0 || options.fftSize < 2 || options.sampleRate <= 0)
        throw std::invalid_argument("MelFilterbank: melCount, fftSize and sampleRate must be positive");
    const double maxFrequency = options.maxFrequency > 0 ? options.maxFrequency : options.sampleRate / 2;

    // Bin centre frequencies and melCount + 2 filter edges equally spaced in mel, all in double precision.
    std::vector<double> binHz(binCount_);
    for (std::size_t k = 0; k < binCount_; ++k)
        binHz[k] = static_cast<double>(k) * (options.sampleRate / 2) / static_cast<double>(binCount_ - 1);
    const double minMel = hzToMel(options.minFrequency, options.scale);
    const double maxMel = hzToMel(maxFrequency, options.scale);
    std::vector<double> edgeHz(melCount_ + 2);
    for (std::size_t i = 0; i < edgeHz.size(); ++i) {
        const double mel =
            minMel + (maxMel - minMel) * static_cast<double>(i) / static_cast<double>(melCount_ + 1);
        edgeHz[i] = melToHz(mel, options.scale);
    }

    weights_.assign(melCount_ * binCount_, 0.0f);
    firstBin_.assign(melCount_, 0);
    endBin_.assign(melCount_, 0);
    for (std::size_t m = 0; m < melCount_; ++m) {
        const double lowerWidth = edgeHz[m + 1] - edgeHz[m];
        const double upperWidth = edgeHz[m + 2] - edgeHz[m + 1];
        const double norm = options.slaneyNormalize ? 2.0 / (edgeHz[m + 2] - edgeHz[m]) : 1.0;
        // Filter m rises from edge m to m + 1 and falls to m + 2; a filter that covers no bin
        // centre keeps first at binCount and is then stored as the empty range 0 to 0.
        std::size_t first = binCount_, end = 0;
        for (std::size_t k = 0; k < binCount_; ++k) {
            const double rising = (binHz[k] - edgeHz[m]) / lowerWidth;
            const double falling = (edgeHz[m + 2] - binHz[k]) / upperWidth;
            const double weight = std::max(0.0, std::min(rising, falling)) * norm;
            weights_[m * binCount_ + k] = static_cast<float>(weight);
            if (weight > 0) {
                first = std::min(first, k);
                end = k + 1;
            }
        }
        firstBin_[m] = first < end ? first : 0;
        endBin_[m] = end;
    }
}

// Output is mel-major, row m at out + m * frames; a bin count other than the filters' is rejected
// before anything is written.
void MelFilterbank::apply(const PowerSpectrogram& spectrogram, float* out) const {
    if (spectrogram.bins != binCount_)
        throw std::invalid_argument("MelFilterbank: the spectrogram's bin count does not match the filters");
    const std::size_t frames = spectrogram.frames;
    for (std::size_t m = 0; m < melCount_; ++m) {
        const float* filter = weights_.data() + m * binCount_;
        float* row = out + m * frames;
        for (std::size_t t = 0; t < frames; ++t) {
            const float* power = spectrogram.frame(t);
            double sum = 0;
            for (std::size_t k = firstBin_[m]; k < endBin_[m]; ++k)
                sum += static_cast<double>(filter[k]) * power[k];
            row[t] = static_cast<float>(sum);
        }
    }
}

} // namespace vantaro::engines::core
