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
    float maxLogit = -INFINITY;
    for (float l : logits)
        if (finite(l))
            maxLogit = std::max(maxLogit, l);
    if (maxLogit == -INFINITY)
        return 0;
    if (maxLogit == INFINITY) // a certain token: the first one
        return static_cast<core::TokenId>(std::find(logits.begin(), logits.end(), INFINITY) - logits.begin());
    // The weights exp((l - max) / T) through the kernels' vectorised softmax (a vocabulary of 128k would
    // take a good part of a millisecond per token with scalar exp); its normalisation does not change the
    // draw.
    weights_.resize(logits.size());
    const float inverseTemperature = 1.0f / temperature_;
    for (std::size_t i = 0; i < logits.size(); ++i)
        weights_[i] = finite(logits[i]) ? (logits[i] - maxLogit) * inverseTemperature : -INFINITY;
    core::softmax(weights_.data(), 1, vocab, vocab);
    if (topP_ >= 1.0f) {
        // Every token is a candidate: draw over the weights in place.
        double total = 0;
        for (float p : weights_)
            total += p;
        const double target = std::uniform_real_distribution<double>(0.0, total)(random_);
        double running = 0;
        core::TokenId last = 0;
        for (core::TokenId i = 0; i < vocab; ++i) {
            const float p = weights_[static_cast<std::size_t>(i)];
            if (!(p > 0))
                continue;
            running += p;
            last = i;
            if (target < running)
                return i;
        }
        return last;
    }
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

} // namespace vantaro::engines::llm
