#include "engines/llm/Sampler.h"

#include "engines/core/Kernels.h"
#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <cmath>

namespace vantaro::engines::llm {

Sampler::Sampler(float temperature, float topP, std::optional<float> repetitionPenalty,
                 int repetitionContextSize, std::uint64_t seed, core::ThreadPool* pool)
    : temperature_(temperature), topP_(topP), repetitionPenalty_(repetitionPenalty),
      repetitionContextSize_(repetitionContextSize), random_(seed),
      pool_(pool ? pool : &core::ThreadPool::shared()) {}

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
    const float maxLogit = core::largest(logits.data(), vocab);
    if (maxLogit == -INFINITY)
        return 0;
    if (maxLogit == INFINITY) // a certain token: the first one
        return static_cast<core::TokenId>(std::find(logits.begin(), logits.end(), INFINITY) - logits.begin());
    computeWeights(logits, maxLogit);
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

namespace {

// Weights per block of the draw's sums (see drawFromWeights).
constexpr std::size_t drawBlock = 256;

// The sum of weights [begin, end) in independent partial sums (vector lanes), then in double.
double blockSum(const float* weights, std::size_t begin, std::size_t end) {
    constexpr int lanes = 8;
    float partial[lanes] = {};
    std::size_t i = begin;
    for (; i + lanes <= end; i += lanes)
        for (int j = 0; j < lanes; ++j)
            partial[j] += weights[i + static_cast<std::size_t>(j)];
    for (; i < end; ++i)
        partial[0] += weights[i];
    double sum = 0;
    for (const float p : partial)
        sum += p;
    return sum;
}

} // namespace

// weights_[i] = exp((logits[i] - maxLogit) / T), NaN logits 0, and the sums of blocks of them. The
// exponentials go through the kernels' vectorised softmax (scalar exp over a vocabulary of 128k would take a
// good part of a millisecond per token), in parts spread over the pool (on the calling thread the weights
// and sums take close to 0.2 ms while the model's threads wait). A part's softmax is exp(s - part max) /
// part sum: multiplied by part sum * exp(part max) it is exp(s) (0 for a part of only -infinity). The parts
// are fixed whole blocks, so that the weights do not depend on the number of threads.
void Sampler::computeWeights(std::span<const float> logits, float maxLogit) {
    constexpr std::size_t parts = 16;
    const std::size_t n = logits.size();
    const std::size_t blocks = (n + drawBlock - 1) / drawBlock;
    weights_.resize(n);
    blockSums_.resize(blocks);
    const float inverseTemperature = 1.0f / temperature_;
    pool_->parallelFor(parts, 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto part = static_cast<std::size_t>(begin); part < static_cast<std::size_t>(end); ++part) {
            const std::size_t firstBlock = blocks * part / parts, endBlock = blocks * (part + 1) / parts;
            const std::size_t first = firstBlock * drawBlock, last = std::min(n, endBlock * drawBlock);
            if (first >= last)
                continue;
            float* w = weights_.data() + first;
            const std::size_t count = last - first;
            const auto size = static_cast<std::int64_t>(count);
            for (std::size_t i = 0; i < count; ++i) {
                const float scaled = (logits[first + i] - maxLogit) * inverseTemperature;
                w[i] = scaled == scaled ? scaled : -INFINITY; // NaN is never drawn
            }
            const core::SoftmaxStats stats = core::softmaxRow(w, size);
            const float factor = stats.sum * std::exp(stats.largest);
            for (std::size_t i = 0; i < count; ++i)
                w[i] *= factor;
            for (std::size_t b = firstBlock; b < endBlock; ++b)
                blockSums_[b] = blockSum(weights_.data(), b * drawBlock, std::min(n, (b + 1) * drawBlock));
        }
    });
}

// Draws index i with probability weights_[i] / sum (weights >= 0) from the block sums of computeWeights. A
// running sum over a 128k vocabulary is one long chain of dependent additions (a few hundred microseconds
// per token, while the threads that run the model wait): a walk over the block sums, then over the one block
// the draw falls in.
core::TokenId Sampler::drawFromWeights() {
    const std::size_t n = weights_.size();
    double total = 0;
    for (const double sum : blockSums_)
        total += sum;
    const double target = std::uniform_real_distribution<double>(0.0, total)(random_);
    double running = 0;
    core::TokenId last = 0;
    for (std::size_t b = 0; b < blockSums_.size(); ++b) {
        if (target >= running + blockSums_[b] && b + 1 < blockSums_.size()) {
            running += blockSums_[b];
            continue;
        }
        // The draw falls in this block (or, through rounding, just past it: walk on).
        for (std::size_t i = b * drawBlock; i < n; ++i) {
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
