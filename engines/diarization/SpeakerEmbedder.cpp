#include "engines/diarization/SpeakerEmbedder.h"

#include <algorithm>
#include <cmath>

namespace vantaro::engines::diarization {

namespace {

constexpr int cepstra = FrameFeatures::cepstrumCount;
constexpr std::size_t pitchMean = 2 * cepstra;
constexpr std::size_t voicedShare = pitchMean + 1;
constexpr std::size_t deltaVariance = voicedShare + 1;
// Keeps a coefficient that barely moves inside a short window from dominating the distance.
constexpr double varianceFloor = 0.02;
// A frame is voiced when its signal correlates this well with itself one pitch period later.
constexpr float voicingThreshold = 0.7f;
constexpr std::size_t minVoicedFrames = 10;
// The pitch term is the squared difference of the mean log pitch in units of pitchScale (about a fifth of the
// pitch): intonation moves the pitch of one voice a lot from window to window, so the pitch's spread inside a
// window says nothing and only a wide difference of means counts.
constexpr double pitchWeight = 0.02;
constexpr double pitchScale = 0.2;
// Weight of the spread of the cepstral slopes.
constexpr double deltaWeight = 1.0;

// Running sums of one group of frames.
struct Accumulator {
    double sum[cepstra] = {};
    double squares[cepstra] = {};
    double deltaSquares[cepstra] = {};
    double pitchSum = 0.0;
    std::size_t frames = 0;
    std::size_t voiced = 0;

    void add(const FrameFeatures& features, const std::vector<float>& normalized, std::size_t t) {
        const float* c = normalized.data() + t * cepstra;
        for (int k = 0; k < cepstra; ++k) {
            sum[k] += c[k];
            squares[k] += static_cast<double>(c[k]) * c[k];
        }
        // Slope of each coefficient over +-2 frames: how fast the voice moves between sounds.
        const std::size_t last = normalized.size() / cepstra - 1;
        const float* p1 = normalized.data() + (t >= 1 ? t - 1 : 0) * cepstra;
        const float* p2 = normalized.data() + (t >= 2 ? t - 2 : 0) * cepstra;
        const float* n1 = normalized.data() + std::min(t + 1, last) * cepstra;
        const float* n2 = normalized.data() + std::min(t + 2, last) * cepstra;
        for (int k = 0; k < cepstra; ++k) {
            const double delta = (2.0 * (n1[k] - p1[k]) + (n2[k] - p2[k])) / 10.0;
            deltaSquares[k] += delta * delta;
        }
        ++frames;
        if (features.pitchStrength[t] >= voicingThreshold) {
            const double p = features.logPitch[t];
            pitchSum += p;
            ++voiced;
        }
    }

    void finish(float* out) const {
        const double n = static_cast<double>(std::max<std::size_t>(frames, 1));
        for (int k = 0; k < cepstra; ++k) {
            const double mean = sum[k] / n;
            out[k] = static_cast<float>(mean);
            out[cepstra + k] = static_cast<float>(std::max(squares[k] / n - mean * mean, varianceFloor));
            out[deltaVariance + k] = static_cast<float>(std::max(deltaSquares[k] / n, 0.1 * varianceFloor));
        }
        if (voiced >= minVoicedFrames) {
            const double mean = pitchSum / static_cast<double>(voiced);
            out[pitchMean] = static_cast<float>(mean);
            out[voicedShare] = static_cast<float>(static_cast<double>(voiced) / n);
        } else {
            out[pitchMean] = 0.0f;
            out[voicedShare] = 0.0f;
        }
    }
};

double bhattacharyya(double meanA, double varianceA, double meanB, double varianceB) {
    const double pooled = 0.5 * (varianceA + varianceB);
    const double difference = meanA - meanB;
    // The spread term counts double against the textbook form: how widely a voice moves says more about it
    // than where a short window happens to sit.
    return 0.125 * difference * difference / pooled + std::log(pooled / std::sqrt(varianceA * varianceB));
}

} // namespace

std::vector<float> SpeakerEmbedder::normalizeCepstra(const FrameFeatures& features,
                                                     const std::vector<std::uint8_t>& speech) {
    std::vector<double> sum(cepstra, 0.0), squares(cepstra, 0.0);
    std::size_t count = 0;
    for (std::size_t t = 0; t < features.frames; ++t) {
        if (!speech[t])
            continue;
        const float* c = features.cepstrum(t);
        for (int k = 0; k < cepstra; ++k) {
            sum[k] += c[k];
            squares[k] += static_cast<double>(c[k]) * c[k];
        }
        ++count;
    }
    std::vector<float> mean(cepstra, 0.0f), scale(cepstra, 1.0f);
    if (count > 1)
        for (int k = 0; k < cepstra; ++k) {
            mean[k] = static_cast<float>(sum[k] / count);
            const double variance = squares[k] / count - static_cast<double>(mean[k]) * mean[k];
            scale[k] = static_cast<float>(1.0 / std::sqrt(std::max(variance, 1e-6)));
        }
    std::vector<float> out(features.cepstra.size());
    for (std::size_t t = 0; t < features.frames; ++t)
        for (int k = 0; k < cepstra; ++k)
            out[t * cepstra + k] = (features.cepstra[t * cepstra + k] - mean[k]) * scale[k];
    return out;
}

void SpeakerEmbedder::embed(const FrameFeatures& features, const std::vector<float>& normalized,
                            const std::vector<std::uint8_t>& speech, std::vector<SpeakerWindow>& windows,
                            std::vector<float>& embeddings) const {
    windows.clear();
    embeddings.clear();
    const std::size_t frames = speech.size();
    const auto framesOf = [](float seconds) {
        return std::max<std::size_t>(
            1, static_cast<std::size_t>(std::lround(seconds / FrameFeatures::frameSeconds)));
    };
    const std::size_t length = framesOf(settings_.windowSeconds);
    const std::size_t hop = framesOf(settings_.hopSeconds);
    const std::size_t minSpeech = framesOf(settings_.minWindowSpeechSeconds);

    // Windows inside each stretch of speech; the last one is aligned to the stretch's end.
    for (std::size_t t = 0; t < frames;) {
        if (!speech[t]) {
            ++t;
            continue;
        }
        std::size_t end = t;
        while (end < frames && speech[end])
            ++end;
        const std::size_t stretch = end - t;
        if (stretch >= minSpeech) {
            if (stretch <= length + hop / 2) {
                windows.push_back({t, end, stretch});
            } else {
                std::size_t start = t;
                for (;;) {
                    if (start + length >= end) {
                        windows.push_back({end - length, end, length});
                        break;
                    }
                    windows.push_back({start, start + length, length});
                    start += hop;
                }
            }
        }
        t = end;
    }

    embeddings.assign(windows.size() * dimension, 0.0f);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        Accumulator accumulator;
        for (std::size_t t = windows[w].firstFrame; t < windows[w].endFrame; ++t)
            accumulator.add(features, normalized, t);
        accumulator.finish(embeddings.data() + w * dimension);
    }
}

float SpeakerEmbedder::distance(const float* a, const float* b) {
    double sum = 0.0;
    for (int k = 0; k < cepstra; ++k)
        sum += bhattacharyya(a[k], a[cepstra + k], b[k], b[cepstra + k]);
    double deltas = 0.0;
    for (int k = 0; k < cepstra; ++k) {
        // The slopes' means are zero for every voice; only their spread tells.
        const double va = a[deltaVariance + k];
        const double vb = b[deltaVariance + k];
        const double pooled = 0.5 * (va + vb);
        deltas += 0.5 * std::log(pooled / std::sqrt(va * vb));
    }
    double d = sum / cepstra + deltaWeight * deltas / cepstra;
    if (a[voicedShare] > 0.0f && b[voicedShare] > 0.0f) {
        const double z = (a[pitchMean] - b[pitchMean]) / pitchScale;
        d += pitchWeight * z * z;
    }
    return static_cast<float>(d);
}

bool SpeakerEmbedder::embedFrames(const FrameFeatures& features, const std::vector<float>& normalized,
                                  const std::vector<std::size_t>& frames, float* out) {
    if (frames.empty())
        return false;
    Accumulator accumulator;
    for (std::size_t t : frames)
        accumulator.add(features, normalized, t);
    accumulator.finish(out);
    return true;
}

} // namespace vantaro::engines::diarization
