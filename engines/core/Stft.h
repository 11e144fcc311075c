#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vantaro::engines::core {

// Window shapes used by the speech front ends.
enum class WindowKind {
    Hann,    // periodic Hann (the form torch.hann_window and librosa use for spectra)
    Hamming, // periodic Hamming
    Povey,   // Kaldi's "povey" window: symmetric Hann raised to the power 0.85
};

// How frames that reach past either end of the signal are filled when `center` is on.
enum class PadMode {
    Reflect, // mirror without repeating the edge sample (numpy/torch "reflect")
    Zero,
};

struct StftOptions {
    std::size_t fftSize = 400;      // points per transform
    std::size_t hopLength = 160;    // samples between frame starts
    std::size_t windowLength = 400; // window length (<= fftSize; centred inside the frame when shorter)
    WindowKind window = WindowKind::Hann;
    bool center = true; // pad fftSize/2 samples on both sides so that frame t is centred on t * hopLength
    PadMode padMode = PadMode::Reflect;
};

// A power spectrogram: `frames` rows of `bins` (= fftSize/2 + 1) values, row-major, |X|^2.
struct PowerSpectrogram {
    std::size_t frames = 0;
    std::size_t bins = 0;
    std::vector<float> values;

    const float* frame(std::size_t t) const { return values.data() + t * bins; }
};

// Short-time Fourier transform with a fixed configuration; reusable and safe to call from several threads.
class Stft {
public:
    explicit Stft(const StftOptions& options = {});

    const StftOptions& options() const { return options_; }
    std::size_t bins() const { return options_.fftSize / 2 + 1; }

    // The window as applied inside one fftSize-point frame (zeros around a shorter window).
    const std::vector<float>& window() const { return window_; }

    // Number of frames produced for `sampleCount` samples: 1 + sampleCount / hop with `center`,
    // else 1 + (sampleCount - fftSize) / hop (0 when the signal is shorter than one frame).
    std::size_t frameCount(std::size_t sampleCount) const;

    // |STFT|^2 of `samples`. Frames are computed in parallel on up to `threads` threads (0: one per core).
    // Reflect padding of a signal shorter than fftSize/2 + 1 samples falls back to zero padding, because
    // there is nothing to mirror. An empty signal gives a spectrogram with no frames.
    PowerSpectrogram power(std::span<const float> samples, unsigned threads = 0) const;

private:
    StftOptions options_;
    std::vector<float> window_;
};

// The window of `length` samples of the given kind (periodic for Hann and Hamming, symmetric for Povey).
std::vector<float> makeWindow(WindowKind kind, std::size_t length);

} // namespace vantaro::engines::core
