/*
 * Refines frame-level speaker labels by alternating two steps for a set number of passes: train
 * one diagonal Gaussian mixture per speaker on the speech frames currently assigned to it, then
 * relabel every speech frame with a Viterbi path over their log-likelihoods that charges a penalty
 * for each change of speaker. Non-speech frames are skipped, so the path runs over speech frames
 * only, and the gap between two of them, counted in frames, picks which of two penalties applies.
 * Training and scoring are split over threads; the Viterbi pass runs on the calling thread.
 */
#include "engines/diarization/Resegmenter.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "engines/diarization/DiagonalGmm.h"
#include "engines/diarization/FrameFeatures.h"
#include "engines/diarization/Parallel.h"

namespace vantaro::engines::diarization {

std::vector<int> Resegmenter::refine(const std::vector<float>& features, std::size_t dimension,
                                     const std::vector<std::uint8_t>& speech, const std::vector<int>& labels,
                                     int speakers, const std::function<bool()>& isCancelled,
                                     bool& cancelled) const {
    cancelled = false;
    const std::size_t frames = speech.size();
    std::vector<std::size_t> speechFrames;
    for (std::size_t t = 0; t < frames; ++t)
        if (speech[t])
            speechFrames.push_back(t);
    // One speaker or no speech needs no modelling: every speech frame gets 0 and the rest -1; a
    // speaker count of 0 or less marks all frames -1.
    if (speakers <= 1 || speechFrames.empty()) {
        std::vector<int> out(frames, -1);
        for (std::size_t t : speechFrames)
            out[t] = 0;
        return speakers <= 0 ? std::vector<int>(frames, -1) : out;
    }

    // The pause limit in whole frames, truncated: with 10 ms frames a setting of 0.5 s gives about
    // 50.
    const std::size_t pauseFrames =
        static_cast<std::size_t>(settings_.pauseSeconds / static_cast<float>(FrameFeatures::frameSeconds));
    // current is relabelled on each pass; labels stays untouched and is what a cancelled call
    // returns.
    std::vector<int> current = labels;
    std::vector<DiagonalGmm> models(static_cast<std::size_t>(speakers));
    std::vector<float> scores(speechFrames.size() * static_cast<std::size_t>(speakers));
    for (int pass = 0; pass < settings_.passes; ++pass) {
        if (isCancelled && isCancelled()) {
            cancelled = true;
            return labels;
        }
        // Labels outside [0, speakers) are left out of training.
        std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(speakers));
        for (std::size_t t : speechFrames)
            if (current[t] >= 0 && current[t] < speakers)
                members[static_cast<std::size_t>(current[t])].push_back(t);
        // The seed is fixed by speaker and pass, not by which thread trains the model.
        parallelFor(static_cast<std::size_t>(speakers), 1, settings_.threads,
                    [&](std::size_t begin, std::size_t end) {
                        for (std::size_t s = begin; s < end; ++s)
                            models[s].train(features, dimension, members[s], settings_.components,
                                            settings_.emIterations,
                                            0x5eed + s * 7919 + static_cast<std::size_t>(pass));
                    });

        // scores is speech frame by speaker: frame i's score for speaker s sits at i·speakers + s.
        // A speaker with no frames scores minus infinity and loses every frame to any speaker with
        // a finite score.
        parallelFor(speechFrames.size(), 4096, settings_.threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const float* x = features.data() + speechFrames[i] * dimension;
                for (int s = 0; s < speakers; ++s)
                    scores[i * speakers + s] = models[static_cast<std::size_t>(s)].empty()
                                                   ? -std::numeric_limits<float>::infinity()
                                                   : models[static_cast<std::size_t>(s)].logLikelihood(x);
            }
        });
        if (isCancelled && isCancelled()) {
            cancelled = true;
            return labels;
        }

        // Viterbi over the speech frames in time order; the pause before a frame lowers the switch penalty.
        const std::size_t n = speechFrames.size();
        const auto k = static_cast<std::size_t>(speakers);
        std::vector<float> cost(k), next(k);
        std::vector<int> back(n * k);
        // The path starts from the first speech frame's scores alone.
        for (std::size_t s = 0; s < k; ++s)
            cost[s] = scores[s];
        for (std::size_t i = 1; i < n; ++i) {
            const bool afterPause = speechFrames[i] - speechFrames[i - 1] > pauseFrames;
            const float penalty = afterPause ? settings_.pauseSwitchPenalty : settings_.switchPenalty;
            // The best switch into any state comes from the highest-cost state, so one argmax per
            // frame replaces comparing every pair.
            std::size_t bestPrevious = 0;
            for (std::size_t s = 1; s < k; ++s)
                if (cost[s] > cost[bestPrevious])
                    bestPrevious = s;
            for (std::size_t s = 0; s < k; ++s) {
                const float stay = cost[s];
                const float change = cost[bestPrevious] - penalty;
                // Ties keep the speaker. With cost [0, -3] and a penalty of 5, switching into
                // speaker 1 is worth -5, so it stays at -3; with a penalty of 2 the switch gives
                // -2 and back points to speaker 0.
                if (stay >= change || bestPrevious == s) {
                    next[s] = stay;
                    back[i * k + s] = static_cast<int>(s);
                } else {
                    next[s] = change;
                    back[i * k + s] = static_cast<int>(bestPrevious);
                }
                next[s] += scores[i * k + s];
            }
            // Keep the numbers small; only differences matter.
            const float top = *std::max_element(next.begin(), next.end());
            for (std::size_t s = 0; s < k; ++s)
                cost[s] = next[s] - top;
        }
        std::vector<int> path(n);
        // Backtrack from the best final state; back row 0 is never read.
        path[n - 1] = static_cast<int>(std::max_element(cost.begin(), cost.end()) - cost.begin());
        for (std::size_t i = n - 1; i > 0; --i)
            path[i - 1] = back[i * k + static_cast<std::size_t>(path[i])];
        // Non-speech frames end every pass at -1, whatever labels held for them.
        std::fill(current.begin(), current.end(), -1);
        for (std::size_t i = 0; i < n; ++i)
            current[speechFrames[i]] = path[i];
    }
    // With zero passes this is an unchanged copy of labels.
    return current;
}

} // namespace vantaro::engines::diarization
