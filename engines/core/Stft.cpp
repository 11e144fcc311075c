/*
 * Computes power spectrograms. The constructor builds one fftSize-point window with the requested
 * shape centred and zeros around it. power() slides that window over the samples by hopLength and
 * reads padded positions through an index mapping instead of a padded copy. It stores |FFT|^2 of
 * each frame as one row. Frames are split across threads into disjoint row ranges of a result
 * sized beforehand, so no thread reallocates it while others write.
 */
#include "engines/core/Stft.h"

#include "engines/core/Fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace vantaro::engines::core {

std::vector<float> makeWindow(WindowKind kind, std::size_t length) {
    std::vector<float> window(length);
    const double pi = std::numbers::pi;
    for (std::size_t i = 0; i < length; ++i) {
        const double x = static_cast<double>(i);
        switch (kind) {
        case WindowKind::Hann:
            // Dividing by length rather than length - 1 makes the window periodic: for length 4
            // the values are 0, 0.5, 1, 0.5, with no repeated closing zero.
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * pi * x / static_cast<double>(length)));
            break;
        case WindowKind::Hamming:
            window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2 * pi * x / static_cast<double>(length)));
            break;
        case WindowKind::Povey: {
            // Povey divides by length - 1 so that both ends are zero (symmetric); the guard keeps
            // a one-sample window from dividing by zero.
            const double denominator = length > 1 ? static_cast<double>(length - 1) : 1.0;
            window[i] = static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2 * pi * x / denominator), 0.85));
            break;
        }
        }
    }
    return window;
}

Stft::Stft(const StftOptions& options) : options_(options) {
    if (options_.fftSize == 0 || options_.hopLength == 0)
        throw std::invalid_argument("Stft: fftSize and hopLength must be positive");
    // A zero or too large windowLength falls back to a window over the whole frame.
    if (options_.windowLength == 0 || options_.windowLength > options_.fftSize)
        options_.windowLength = options_.fftSize;
    window_.assign(options_.fftSize, 0.0f);
    const std::vector<float> shape = makeWindow(options_.window, options_.windowLength);
    // The shape sits in the middle of the frame: fftSize 512 with windowLength 400 gives offset
    // 56, so window_ holds the shape at [56, 456) and zeros elsewhere.
    const std::size_t offset = (options_.fftSize - options_.windowLength) / 2;
    std::copy(shape.begin(), shape.end(), window_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::size_t Stft::frameCount(std::size_t sampleCount) const {
    if (sampleCount == 0)
        return 0;
    // With centring, frame t starts at t * hop - fftSize/2: 16000 samples at hop 160 give 101
    // frames.
    if (options_.center)
        return 1 + sampleCount / options_.hopLength;
    if (sampleCount < options_.fftSize)
        return 0;
    // Without centring only whole frames count: 16000 samples, fftSize 400 and hop 160 give 1 +
    // 15600 / 160 = 98 frames.
    return 1 + (sampleCount - options_.fftSize) / options_.hopLength;
}

PowerSpectrogram Stft::power(std::span<const float> samples, unsigned threads) const {
    PowerSpectrogram result;
    result.bins = bins();
    result.frames = frameCount(samples.size());
    if (result.frames == 0)
        return result;
    result.values.resize(result.frames * result.bins);

    const std::size_t n = samples.size();
    const std::size_t fftSize = options_.fftSize;
    const std::ptrdiff_t pad = options_.center ? static_cast<std::ptrdiff_t>(fftSize / 2) : 0;
    const bool reflect = options_.center && options_.padMode == PadMode::Reflect && n > fftSize / 2;
    const Fft fft(fftSize);

    // Padded index -> sample value without building a padded copy of what may be an hour of audio.
    auto sampleAt = [&](std::ptrdiff_t index) -> float {
        const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
        if (index >= 0 && index <= last)
            return samples[static_cast<std::size_t>(index)];
        if (!reflect)
            return 0.0f;
        // One mirror at each end without repeating the edge sample: with n = 10 (last 9), index -3
        // reads sample 3 and index 11 reads sample 7; an index still outside after that reads 0.
        if (index < 0)
            index = -index;
        if (index > last)
            index = 2 * last - index;
        return index >= 0 && index <= last ? samples[static_cast<std::size_t>(index)] : 0.0f;
    };

    auto work = [&](std::size_t begin, std::size_t end) {
        // Each worker has its own frame and spectrum buffers; workers share result.values but
        // write disjoint rows of it.
        std::vector<float> frame(fftSize);
        std::vector<std::complex<float>> spectrum(fftSize / 2 + 1);
        for (std::size_t t = begin; t < end; ++t) {
            const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t * options_.hopLength) - pad;
            // Frames lying wholly inside the signal read samples directly; only frames touching
            // either end go through sampleAt.
            const bool inside =
                start >= 0 && start + static_cast<std::ptrdiff_t>(fftSize) <= static_cast<std::ptrdiff_t>(n);
            for (std::size_t i = 0; i < fftSize; ++i) {
                const float value = inside ? samples[static_cast<std::size_t>(start) + i]
                                           : sampleAt(start + static_cast<std::ptrdiff_t>(i));
                frame[i] = value * window_[i];
            }
            fft.forwardReal(frame.data(), spectrum.data());
            float* row = result.values.data() + t * result.bins;
            for (std::size_t k = 0; k < result.bins; ++k)
                row[k] = std::norm(spectrum[k]);
        }
    };

    unsigned threadCount = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
    // Each thread gets roughly 256 frames or more: 1000 frames allow at most 4 threads, and 256
    // frames or fewer run on the calling thread alone.
    threadCount = static_cast<unsigned>(std::min<std::size_t>(threadCount, (result.frames + 255) / 256));
    if (threadCount <= 1) {
        work(0, result.frames);
        return result;
    }
    std::vector<std::thread> workers;
    // Chunks are the frame count divided by the thread count, rounded up; the begin < end check
    // skips a trailing worker that would get no frames.
    const std::size_t chunk = (result.frames + threadCount - 1) / threadCount;
    for (unsigned w = 0; w < threadCount; ++w) {
        const std::size_t begin = w * chunk;
        const std::size_t end = std::min(result.frames, begin + chunk);
        if (begin < end)
            workers.emplace_back(work, begin, end);
    }
    for (std::thread& worker : workers)
        worker.join();
    return result;
}

} // namespace vantaro::engines::core
