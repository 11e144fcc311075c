#pragma once

#include "engines/core/Tokenizer.h"

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vantaro::engines::core {
class ThreadPool;
}

namespace vantaro::engines::llm {

// Picks the next token from logits: arg max at temperature 0, otherwise a draw from softmax(logits / T)
// restricted to the smallest set of most likely tokens whose probability reaches topP, after an optional
// repetition penalty over the recent tokens. Deterministic for a given seed.
class Sampler {
public:
    // The weights of a draw are computed on `pool` (the shared pool when null).
    Sampler(float temperature, float topP, std::optional<float> repetitionPenalty, int repetitionContextSize,
            std::uint64_t seed, core::ThreadPool* pool = nullptr);

    core::TokenId next(std::span<float> logits, std::span<const core::TokenId> recent);

private:
    void computeWeights(std::span<const float> logits, float maxLogit);
    core::TokenId drawFromWeights();

    float temperature_;
    float topP_;
    std::optional<float> repetitionPenalty_;
    int repetitionContextSize_;
    std::mt19937_64 random_;
    core::ThreadPool* pool_;
    std::vector<float> weights_;
    std::vector<double> blockSums_;
    std::vector<std::pair<float, core::TokenId>> candidates_;
};

} // namespace vantaro::engines::llm
