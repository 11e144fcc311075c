#include "engines/llm/Sampler.h"

#include "engines/core/Kernels.h"

#include <algorithm>
#include <cmath>

namespace vantaro::engines::llm {

Sampler::Sampler(float temperature, float topP, std::optional<float> repetitionPenalty,
                 int repetitionContextSize, std::uint64_t seed)
    : temperature_(temperature), topP_(topP), repetitionPenalty_(repetitionPenalty),
      repetitionContextSize_(repetitionContextSize), random_(seed) {}

core::TokenId Sampler::next(std::span<float> logits, std::span<const core::TokenId> recent) {
    const auto vocab = static_cast<core::TokenId>(logits.size());
    if (repetitionPenalty_ && *repetitionPenalty_ != 1.0f) {
        const std::size_t window =
            std::min(recent.size(), static_cast<std::size_t>(std::max(0, repetitionContextSize_)));
        for (core::TokenId id : recent.subspan(recent.size() - window)) {
            if (id < 0 || id >= vocab)
                continue;
            float& l = logits[static_cast<std::size_t>(id)];
            l = l > 0 ? l / *repetitionPenalty_ : l * *repetitionPenalty_;
        }
    }
    // NaN logits never win and are never drawn.
    auto finite = [](float l) { return !std::isnan(l); };
    if (!(temperature_ > 0.0f)) {
        core::TokenId best = 0;
        float bestValue = -INFINITY;
        for (core::TokenId i = 0; i < vocab; ++i)
            if (finite(logits[static_cast<std::size_t>(i)]) &&
                logits[static_cast<std::size_t>(i)] > bestValue) {
                bestValue = logits[static_cast<std::size_t>(i)];
                best = i;
            }
        return best;
    }
    // Loops the compiler turns into vector code: a comparison with NaN is false, so NaN never becomes the
    // maximum.
    float maxLogit = -INFINITY;
    for (float l : logits)
        maxLogit = l > maxLogit ? l : maxLogit;
    if (maxLogit == -INFINITY)
        return 0;
    if (maxLogit == INFINITY) // a certain token: the first one
        return static_cast<core::TokenId>(std::find(logits.begin(), logits.end(), INFINITY) - logits.begin());
    // The weights exp((l - max) / T) through the kernels' vectorised softmax (a vocabulary of 128k would
    // take a good part of a millisecond per token with scalar exp); its normalisation does not change the
    // draw.
    weights_.resize(logits.size());
    const float inverseTemperature = 1.0f / temperature_;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float scaled = (logits[i] - maxLogit) * inverseTemperature;
        weights_[i] = scaled == scaled ? scaled : -INFINITY; // NaN is never drawn
    }
    core::softmax(weights_.data(), 1, vocab, vocab);
    if (topP_ >= 1.0f)
        return drawFromWeights(); // every token is a candidate
    candidates_.clear();
    double total = 0;
    for (core::TokenId i = 0; i < vocab; ++i) {
        const float p = weights_[static_cast<std::size_t>(i)];
        if (p > 0) {
            candidates_.emplace_back(p, i);
            total += p;
        }
    }
    if (candidates_.empty())
        return 0;
    if (topP_ < 1.0f) {
        std::sort(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        double kept = 0;
        std::size_t count = 0;
        while (count < candidates_.size() && kept < topP_ * total)
            kept += candidates_[count++].first;
        candidates_.resize(std::max<std::size_t>(count, 1));
        total = kept > 0 ? kept : candidates_[0].first;
    }
    const double target = std::uniform_real_distribution<double>(0.0, total)(random_);
    double running = 0;
    for (const auto& [p, id] : candidates_) {
        running += p;
        if (target < running)
            return id;
    }
    return candidates_.back().second;
}

// Draws index i with probability weights_[i] / sum (weights >= 0). A running sum over a 128k vocabulary is
// one long chain of dependent additions (a few hundred microseconds per token, while the threads that run the
// model wait): sums of blocks first, in independent partial sums, then a walk over the block sums and the
// one block the draw falls in.
core::TokenId Sampler::drawFromWeights() {
    constexpr std::size_t block = 256;
    constexpr int lanes = 8;
    const std::size_t n = weights_.size();
    blockSums_.resize((n + block - 1) / block);
    double total = 0;
    for (std::size_t b = 0; b < blockSums_.size(); ++b) {
        const std::size_t begin = b * block, end = std::min(n, begin + block);
        float partial[lanes] = {};
        std::size_t i = begin;
        for (; i + lanes <= end; i += lanes)
            for (int j = 0; j < lanes; ++j)
                partial[j] += weights_[i + static_cast<std::size_t>(j)];
        for (; i < end; ++i)
            partial[0] += weights_[i];
        double sum = 0;
        for (float p : partial)
            sum += p;
        blockSums_[b] = sum;
        total += sum;
    }
    const double target = std::uniform_real_distribution<double>(0.0, total)(random_);
    double running = 0;
    core::TokenId last = 0;
    for (std::size_t b = 0; b < blockSums_.size(); ++b) {
        if (target >= running + blockSums_[b] && b + 1 < blockSums_.size()) {
            running += blockSums_[b];
            continue;
        }
        // The draw falls in this block (or, through rounding, just past it: walk on).
        for (std::size_t i = b * block; i < n; ++i) {
            const float p = weights_[i];
            if (!(p > 0))
                continue;
            running += p;
            last = static_cast<core::TokenId>(i);
            if (target < running)
                return last;
        }
        return last;
    }
    return last;
}

} // namespace vantaro::engines::llm
