/*
 * One pass finds the argmax and the log normalizer at temperature 1. The token is then either that
 * argmax or a weighted draw among the topK finite logits. The log-probability always uses the
 * temperature-1 normalizer, so it does not depend on the temperature. rng_ persists across calls,
 * so each draw depends on the calls made before it.
 */
#include "engines/speech/TokenSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vantaro::engines::speech {

TokenSampler::Choice TokenSampler::choose(std::span<const float> logits, float temperature) {
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    float maximum = minusInfinity;
    // The strict comparison keeps the lowest id on ties.
    int best = 0;
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (logits[i] > maximum) {
            maximum = logits[i];
            best = static_cast<int>(i);
        }
    double sum = 0;
    for (float v : logits)
        if (v != minusInfinity)
            sum += std::exp(static_cast<double>(v) - maximum);
    // The sum is at least 1 because the maximum contributes exp(0).
    const double logNormalizer = maximum + std::log(sum);

    Choice choice;
    choice.token = best;
    if (temperature > 0) {
        std::vector<int> candidates;
        for (std::size_t i = 0; i < logits.size(); ++i)
            if (logits[i] != minusInfinity)
                candidates.push_back(static_cast<int>(i));
        // k never exceeds the finite candidates, and topK_ is at least 1.
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(topK_), candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k),
                          candidates.end(), [&](int a, int b) {
                              return logits[static_cast<std::size_t>(a)] >
                                     logits[static_cast<std::size_t>(b)];
                          });
        // Subtracting the maximum first keeps every exponent at or below 0 without changing the
        // ratios; discrete_distribution normalizes the weights.
        std::vector<double> weights(k);
        for (std::size_t i = 0; i < k; ++i)
            weights[i] =
                std::exp((static_cast<double>(logits[static_cast<std::size_t>(candidates[i])]) - maximum) /
                         temperature);
        std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
        choice.token = candidates[draw(rng_)];
    }
    // With logits 2 and 0, the normalizer is about 2.127, so token 0 scores about -0.127.
    choice.logProb = static_cast<double>(logits[static_cast<std::size_t>(choice.token)]) - logNormalizer;
    return choice;
}

} // namespace vantaro::engines::speech
