#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vantaro::engines::diarization {

// Per-frame acoustic features of a 16 kHz signal: one frame every 10 ms, each over a 25 ms Hamming window.
struct FrameFeatures {
    static constexpr int sampleRate = 16000;
    static constexpr int hopSamples = 160;
    static constexpr int windowSamples = 400;
    static constexpr int fftSize = 512;      // the window sits in the middle of each fftSize-sample frame
    static constexpr int cepstrumCount = 19; // c1..c19: c0 (loudness) says little about who speaks
    static constexpr double frameSeconds = static_cast<double>(hopSamples) / sampleRate;

    std::size_t frames = 0;
    // Frame power in dB, over the whole band and over the speech band (about 250 Hz to 4 kHz).
    std::vector<float> energyDb;
    std::vector<float> speechBandDb;
    // Pitch: the normalised autocorrelation at the pitch period, 0 to 1 (voicing strength), and the natural
    // log of the fundamental frequency (60-400 Hz); both 0 where no period was searched.
    std::vector<float> pitchStrength;
    std::vector<float> logPitch;
    // frames x cepstrumCount mel-frequency cepstral coefficients, row-major.
    std::vector<float> cepstra;

    const float* cepstrum(std::size_t frame) const { return cepstra.data() + frame * cepstrumCount; }
    // Centre of a frame's window, in seconds.
    static double frameCentre(std::size_t frame) {
        return (static_cast<double>(frame) * hopSamples + fftSize / 2.0) / sampleRate;
    }
    // Frames that fit into `samples` samples.
    static std::size_t frameCount(std::size_t samples) {
        return samples < static_cast<std::size_t>(fftSize) ? 0 : 1 + (samples - fftSize) / hopSamples;
    }
};

} // namespace vantaro::engines::diarization
