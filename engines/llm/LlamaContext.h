#pragma once

#include "engines/llm/Llama.h"

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vantaro::engines::core {
class ThreadPool;
}

namespace vantaro::engines::llm {

// One sequence's running state on a loaded model: the key/value cache of every layer and the scratch buffers
// of the forward pass. Tokens are fed in order; each call appends them at the next positions.
class LlamaContext {
public:
    explicit LlamaContext(const LlamaModel& model, core::ThreadPool* pool = nullptr);

    // Positions filled so far.
    std::int64_t position() const { return position_; }

    // Runs `tokens` through the model at the next positions. Writes the logits of the last token into
    // `lastLogits` (vocab floats) and, when allLogits is not null, of every token ([tokens, vocab]).
    // The caller keeps position() + tokens.size() within the context length and the ids within the
    // vocabulary.
    void forward(std::span<const TokenId> tokens, std::vector<float>& lastLogits,
                 std::vector<float>* allLogits = nullptr);

private:
    void reserveCache(std::int64_t positions);
    void forEachRun(const std::function<void(float* run)>& fn);
    void attend(std::size_t layer, std::int64_t T, float* q, float* k, const float* v, float* out);
    void appendHeads(std::size_t layer, std::int64_t T, const float* k, const float* v,
                     std::int64_t firstHead, std::int64_t endHead);
    void attendOneToken(std::size_t layer, float* q, float* k, const float* v, float* out);
    void attention(std::size_t layer, std::int64_t T, const float* q, float* out);

    const LlamaModel::Impl& m_;
    core::ThreadPool* pool_;
    std::int64_t position_ = 0;
    std::int64_t capacity_ = 0;                    // positions the caches have room for
    std::int64_t written_ = 0;                     // positions whose memory has been written once
    std::vector<std::unique_ptr<float[]>> keys_;   // per layer [kvHeads][capacity][headDim]
    std::vector<std::unique_ptr<float[]>> values_; // per layer, same layout
    std::vector<float> x_, h_, q_, k_, v_, attn_, gate_, up_, scores_, cosines_, sines_;
    std::vector<float> spanOuts_, spanMaxima_, spanSums_;    // one token's attention, span by span
    std::unique_ptr<std::atomic<std::int64_t>[]> spansLeft_; // per key/value head, while its spans run
};

} // namespace vantaro::engines::llm
