#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace vantaro::engines::speech {

// Chooses the next token from filtered logits: the most likely one at temperature 0, otherwise a draw among
// the topK most likely from softmax(logits / temperature). Reports the chosen token's log-probability under
// the filtered distribution at temperature 1 (the figure the quality thresholds judge).
class TokenSampler {
public:
    explicit TokenSampler(std::uint64_t seed, int topK = 5) : rng_(seed), topK_(topK < 1 ? 1 : topK) {}

    struct Choice {
        int token = -1;
        double logProb = 0;
    };

    // `logits` must hold at least one finite value.
    Choice choose(std::span<const float> logits, float temperature);

private:
    std::mt19937_64 rng_;
    int topK_;
};

} // namespace vantaro::engines::speech
