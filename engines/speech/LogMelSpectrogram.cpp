#include "engines/speech/LogMelSpectrogram.h"

#include "engines/core/SampleCleaning.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantaro::engines::speech {

namespace {

core::StftOptions frameOptions() {
    core::StftOptions options;
    options.fftSize = LogMelSpectrogram::fftSize;
    options.hopLength = LogMelSpectrogram::hopLength;
    options.windowLength = LogMelSpectrogram::fftSize;
    options.window = core::WindowKind::Hann;
    // Frames are cut from chunks that already carry their reflected edges (see compute()).
    options.center = false;
    return options;
}

core::MelFilterbankOptions filterOptions(int melBins) {
    core::MelFilterbankOptions options;
    options.sampleRate = LogMelSpectrogram::sampleRate;
    options.fftSize = LogMelSpectrogram::fftSize;
    options.melCount = static_cast<std::size_t>(melBins);
    options.scale = core::MelScale::Slaney;
    options.slaneyNormalize = true;
    return options;
}

} // namespace

LogMelSpectrogram::LogMelSpectrogram(int melBins)
    : melBins_(melBins), stft_(frameOptions()), filters_(filterOptions(melBins)) {}

std::vector<float> LogMelSpectrogram::Features::window(std::int64_t first) const {
    std::vector<float> out(static_cast<std::size_t>(melBins) * windowFrames, 0.0f);
    const std::int64_t count = std::clamp<std::int64_t>(frames - first, 0, windowFrames);
    for (int m = 0; m < melBins; ++m)
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(m * frames + first), count,
                    out.begin() + static_cast<std::ptrdiff_t>(m) * windowFrames);
    return out;
}

LogMelSpectrogram::Features LogMelSpectrogram::compute(std::span<const float> samples) const {
    // The clamp below takes the maximum of the whole audio, so one infinite power would make every value
    // infinite; a NaN in a few frames would spread through the encoder's attention to its whole window.
    std::vector<float> cleaned;
    samples = core::cleanSamples(samples, cleaned);
    Features features;
    features.melBins = melBins_;
    const std::int64_t sampleCount = static_cast<std::int64_t>(samples.size());
    const std::int64_t paddedCount = sampleCount + windowSamples;
    // A centred STFT of the padded signal has paddedCount / hop + 1 frames; the last one is dropped.
    features.frames = paddedCount / hopLength;
    features.values.assign(static_cast<std::size_t>(melBins_) * static_cast<std::size_t>(features.frames),
                           0.0f);

    // The padded signal, read through reflection at its start (its end reflects into the appended silence).
    auto padded = [&](std::int64_t index) -> float {
        if (index < 0)
            index = -index;
        return index < sampleCount ? samples[static_cast<std::size_t>(index)] : 0.0f;
    };

    // Chunks of frames keep the intermediate power spectrum small for hour-long audio.
    constexpr std::int64_t chunkFrames = 3000;
    std::vector<float> chunk;
    std::vector<float> mel;
    for (std::int64_t firstFrame = 0; firstFrame < features.frames; firstFrame += chunkFrames) {
        const std::int64_t count = std::min(chunkFrames, features.frames - firstFrame);
        const std::int64_t begin = firstFrame * hopLength - fftSize / 2;
        chunk.resize(static_cast<std::size_t>((count - 1) * hopLength + fftSize));
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = padded(begin + static_cast<std::int64_t>(i));
        const core::PowerSpectrogram power = stft_.power(chunk);
        mel.resize(static_cast<std::size_t>(melBins_) * power.frames);
        filters_.apply(power, mel.data());
        for (int m = 0; m < melBins_; ++m)
            std::copy_n(
                mel.begin() + static_cast<std::ptrdiff_t>(m) * static_cast<std::ptrdiff_t>(power.frames),
                count,
                features.values.begin() + static_cast<std::ptrdiff_t>(m * features.frames + firstFrame));
    }

    float maximum = -std::numeric_limits<float>::infinity();
    for (float& v : features.values) {
        v = std::log10(std::max(v, 1e-10f));
        maximum = std::max(maximum, v);
    }
    const float floor = maximum - 8.0f;
    for (float& v : features.values)
        v = (std::max(v, floor) + 4.0f) / 4.0f;
    return features;
}

} // namespace vantaro::engines::speech
