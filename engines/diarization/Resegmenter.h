#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vantaro::engines::diarization {

// Refines a rough frame labelling (from window clustering) to frame precision: a Gaussian mixture per speaker
// is trained on that speaker's frames, and the speech frames are relabelled by a Viterbi pass that pays a
// penalty for every change of speaker (less after a pause, where turns usually change). Repeated a few times.
// Overlapping speech goes to the voice whose model explains it best, i.e. the dominant one.
class Resegmenter {
public:
    struct Settings {
        std::size_t components = 8;
        int passes = 2;
        int emIterations = 6;
        float switchPenalty = 40.0f;      // in log-likelihood units, inside continuous speech
        float pauseSwitchPenalty = 12.0f; // after a pause of at least pauseSeconds
        float pauseSeconds = 0.3f;
        unsigned threads = 1;
    };

    explicit Resegmenter(Settings settings) : settings_(settings) {}

    // `features`: frames x dimension, row-major. `labels`: per frame the speaker (0..speakers-1) or -1 for
    // frames without a label; frames with speech and label -1 are labelled too. Returns the new labels (-1 on
    // every frame without speech), or the input unchanged when cancelled (then `cancelled` is set).
    std::vector<int> refine(const std::vector<float>& features, std::size_t dimension,
                            const std::vector<std::uint8_t>& speech, const std::vector<int>& labels,
                            int speakers, const std::function<bool()>& isCancelled, bool& cancelled) const;

private:
    Settings settings_;
};

} // namespace vantaro::engines::diarization
