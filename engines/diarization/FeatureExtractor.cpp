/*
 * Turns 16 kHz samples into per-frame features: full-band and speech-band power in dB, 19 cepstral
 * coefficients from a 40-band log mel spectrum, and a pitch estimate with its voicing strength.
 * The frames are cut into blocks of 1000 that worker threads claim in turn from a shared atomic
 * counter. Each block runs the STFT and mel filterbank, then estimatePitch over the same frame
 * range, and writes only its own slice of the output vectors, so the workers need no lock.
 * Cancellation is polled by the calling thread alone, which raises a shared flag that the other
 * workers read before claiming their next block.
 */
#include "engines/diarization/FeatureExtractor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "engines/diarization/Parallel.h"

namespace vantaro::engines::diarization {

namespace {

constexpr std::size_t blockFrames = 1000; // 10 s of frames per parallel block
// Added before each logarithm so that a silent frame gives -100 dB (10·log10 1e-10) instead of
// minus infinity.
constexpr float powerFloor = 1e-10f;

// Pitch is searched between 60 and 400 Hz by normalised cross-correlation on the signal decimated to 8 kHz,
// over 30 ms per frame.
constexpr std::size_t pitchSpan = 240;
constexpr std::size_t minLag = 20;  // 400 Hz
constexpr std::size_t maxLag = 133; // 60 Hz
// Decimation halves the rate, so a lag of L decimated samples is a period of L/8000 s: lag 80 is
// 100 Hz.
constexpr double pitchRate = FrameFeatures::sampleRate / 2.0;

// Fills pitchStrength (the best correlation, 0..1) and logPitch for frames [first, first + count).
void estimatePitch(std::span<const float> samples, std::size_t first, std::size_t count,
                   std::vector<float>& d, std::vector<double>& prefix, FrameFeatures& out) {
    // 746 raw samples: the 240-sample window plus the longest lag, doubled to undo the decimation
    // and centred on the frame.
    const std::size_t reach = 2 * (pitchSpan + maxLag); // raw samples one frame's analysis needs
    const auto centre = [](std::size_t t) {
        return t * FrameFeatures::hopSamples + FrameFeatures::fftSize / 2;
    };
    // The block's raw range runs from half a reach before the first frame's centre to half a reach
    // after the last one's, clamped to the signal; the extra 2 lets the decimation cover the last
    // frame's final lagged sample and its right neighbour.
    const std::size_t rawBegin = centre(first) > reach / 2 ? centre(first) - reach / 2 : 0;
    const std::size_t rawEnd = std::min(samples.size(), centre(first + count - 1) + reach / 2 + 2);
    // Half-band smoothing then every second sample.
    d.clear();
    // Decimated sample j comes from raw sample rawBegin + 1 + 2j, so both neighbours of the
    // smoothing stay inside the range.
    for (std::size_t i = rawBegin + 1; i + 1 < rawEnd; i += 2)
        d.push_back(0.25f * samples[i - 1] + 0.5f * samples[i] + 0.25f * samples[i + 1]);
    // Prefix sums of squares give the energy of any 240-sample stretch with two lookups, for the
    // normalisation below.
    prefix.assign(d.size() + 1, 0.0);
    for (std::size_t i = 0; i < d.size(); ++i)
        prefix[i + 1] = prefix[i] + static_cast<double>(d[i]) * d[i];
    for (std::size_t t = first; t < first + count; ++t) {
        out.pitchStrength[t] = 0.0f;
        out.logPitch[t] = 0.0f;
        const std::size_t c = centre(t);
        // Frame 0 (centre 256, fewer than 373 samples from the start) and frames whose span runs
        // past the end of the signal keep strength and pitch at 0.
        if (c < rawBegin + reach / 2 || c + reach / 2 > rawEnd)
            continue; // too close to either end of the recording to see a full pitch period
        // Start of the frame's window in decimated samples; its lagged copy ends up to maxLag
        // samples later.
        const std::size_t start = (c - rawBegin - reach / 2) / 2;
        if (start + pitchSpan + maxLag > d.size())
            continue;
        const double e0 = prefix[start + pitchSpan] - prefix[start];
        // A silent window has no period: both outputs stay 0.
        if (e0 <= 1e-9)
            continue;
        const float* x = d.data() + start;
        // Indexed by lag directly; entries below minLag stay 0 and are never read.
        float correlation[maxLag + 1] = {};
        float best = 0.0f;
        for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
            float sum = 0.0f;
            for (std::size_t n = 0; n < pitchSpan; ++n)
                sum += x[n] * x[n + lag];
            const double el = prefix[start + lag + pitchSpan] - prefix[start + lag];
            // Dividing by both stretches' energies makes the value a cosine between them, at most
            // 1 whatever the loudness.
            correlation[lag] = el > 1e-9 ? static_cast<float>(sum / std::sqrt(e0 * el)) : 0.0f;
            best = std::max(best, correlation[lag]);
        }
        // The shortest lag nearly as good as the best: multiples of the period correlate as well, and the
        // period itself is the shortest of them.
        for (std::size_t lag = minLag; lag <= maxLag; ++lag)
            if (correlation[lag] >= 0.9f * best &&
                (lag == maxLag || correlation[lag] >= correlation[lag + 1])) {
                // The chosen lag must also be a local peak (no lower than the next lag) unless it
                // is maxLag; the strength stored is the best correlation over all lags, and
                // logPitch is log(8000 / lag): lag 80 gives log 100 ≈ 4.61.
                out.pitchStrength[t] = best;
                out.logPitch[t] = static_cast<float>(std::log(pitchRate / static_cast<double>(lag)));
                break;
            }
    }
}

// center = false: frame t's FFT input starts at sample t·160 with no padding, which is what
// frameCount() and the block arithmetic in extract() assume.
core::StftOptions stftOptions() {
    core::StftOptions options;
    options.fftSize = FrameFeatures::fftSize;
    options.hopLength = FrameFeatures::hopSamples;
    options.windowLength = FrameFeatures::windowSamples;
    options.window = core::WindowKind::Hamming;
    options.center = false;
    return options;
}

// 40 HTK mel bands from 60 Hz to 7600 Hz, just under the 8 kHz Nyquist limit, without area
// normalisation.
core::MelFilterbankOptions melOptions(std::size_t count) {
    core::MelFilterbankOptions options;
    options.sampleRate = FrameFeatures::sampleRate;
    options.fftSize = FrameFeatures::fftSize;
    options.melCount = count;
    options.minFrequency = 60.0;
    options.maxFrequency = 7600.0;
    options.scale = core::MelScale::Htk;
    options.slaneyNormalize = false;
    return options;
}

} // namespace

FeatureExtractor::FeatureExtractor() : stft_(stftOptions()), mel_(melOptions(melCount)) {
    // Orthonormal DCT-II rows 1..cepstrumCount.
    dct_.resize(FrameFeatures::cepstrumCount * melCount);
    // Row k holds DCT basis k+1, so c0 (the mean log energy) is left out and each frame's first
    // cepstral value is c1.
    for (int k = 0; k < FrameFeatures::cepstrumCount; ++k)
        for (std::size_t m = 0; m < melCount; ++m)
            dct_[k * melCount + m] = static_cast<float>(
                std::sqrt(2.0 / melCount) * std::cos(std::numbers::pi * (k + 1) * (m + 0.5) / melCount));
    // With 31.25 Hz bins the speech band is bins 8 (250 Hz) through 128 (4000 Hz); speechBandEnd_
    // is one past the last, 129.
    const double binHz = static_cast<double>(FrameFeatures::sampleRate) / FrameFeatures::fftSize;
    speechBandFirst_ = static_cast<std::size_t>(std::ceil(250.0 / binHz));
    speechBandEnd_ = static_cast<std::size_t>(std::floor(4000.0 / binHz)) + 1;
}

FeatureExtractor::~FeatureExtractor() = default;

bool FeatureExtractor::extract(std::span<const float> samples, unsigned threads,
                               const std::function<bool()>& isCancelled, FrameFeatures& out) const {
    // Every output is sized and zeroed first, so frames a cancelled run never reaches read as 0,
    // and a signal shorter than 512 samples yields empty features.
    const std::size_t frames = FrameFeatures::frameCount(samples.size());
    out.frames = frames;
    out.energyDb.assign(frames, 0.0f);
    out.speechBandDb.assign(frames, 0.0f);
    out.pitchStrength.assign(frames, 0.0f);
    out.logPitch.assign(frames, 0.0f);
    out.cepstra.assign(frames * FrameFeatures::cepstrumCount, 0.0f);
    if (frames == 0)
        return true;

    std::atomic<bool> stop{false};
    // Ceiling division: 2500 frames make 3 blocks, the last one 500 frames long.
    const std::size_t blocks = (frames + blockFrames - 1) / blockFrames;
    // Blocks are handed out dynamically: the thread that polls the cancellation callback is the caller only,
    // because the callback may not be thread-safe.
    std::atomic<std::size_t> next{0};
    const auto worker = [&](bool polls) {
        std::vector<float> melEnergies;
        std::vector<float> decimated;
        std::vector<double> energyPrefix;
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            // Setting stop lets the other workers finish their current block and then quit.
            if (polls && isCancelled && isCancelled()) {
                stop = true;
                return;
            }
            // fetch_add hands each block index to exactly one worker.
            const std::size_t block = next.fetch_add(1);
            if (block >= blocks)
                return;
            const std::size_t first = block * blockFrames;
            const std::size_t count = std::min(blockFrames, frames - first);
            const std::size_t begin = first * FrameFeatures::hopSamples;
            // A block of count frames needs (count - 1)·160 + 512 samples; frameCount() keeps the
            // last frame's input inside the signal. A full block reads 160352 samples.
            const std::size_t length = (count - 1) * FrameFeatures::hopSamples + FrameFeatures::fftSize;
            const core::PowerSpectrogram power = stft_.power(samples.subspan(begin, length), 1);
            // melEnergies is band-major: band m of frame t sits at m·frames + t.
            melEnergies.resize(melCount * power.frames);
            mel_.apply(power, melEnergies.data());
            for (std::size_t t = 0; t < power.frames && t < count; ++t) {
                const float* bins = power.frame(t);
                double total = 0.0;
                double band = 0.0;
                for (std::size_t b = 0; b < power.bins; ++b) {
                    total += bins[b];
                    if (b >= speechBandFirst_ && b < speechBandEnd_)
                        band += bins[b];
                }
                out.energyDb[first + t] = static_cast<float>(10.0 * std::log10(total + powerFloor));
                out.speechBandDb[first + t] = static_cast<float>(10.0 * std::log10(band + powerFloor));
                float logMel[melCount];
                for (std::size_t m = 0; m < melCount; ++m)
                    logMel[m] = std::log(melEnergies[m * power.frames + t] + powerFloor);
                // Each frame writes only its own row of cepstra, so blocks on different threads
                // never share memory.
                float* cepstrum = out.cepstra.data() + (first + t) * FrameFeatures::cepstrumCount;
                for (int k = 0; k < FrameFeatures::cepstrumCount; ++k) {
                    const float* row = dct_.data() + k * melCount;
                    float sum = 0.0f;
                    for (std::size_t m = 0; m < melCount; ++m)
                        sum += row[m] * logMel[m];
                    cepstrum[k] = sum;
                }
            }
            // Pitch reuses this worker's buffers across blocks and reads raw samples directly, up
            // to 373 samples beyond the block's frame centres.
            estimatePitch(samples, first, count, decimated, energyPrefix, out);
        }
    };
    // No more workers than blocks, and at least one: threads 0 still runs on the calling thread
    // alone.
    const unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(blocks)));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < workers; ++i)
        pool.emplace_back(worker, false);
    // The caller works too and is the only thread that polls isCancelled.
    worker(true);
    for (auto& thread : pool)
        thread.join();
    // False only when cancellation was seen.
    return !stop.load();
}

} // namespace vantaro::engines::diarization
