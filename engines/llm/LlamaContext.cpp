#include "engines/llm/LlamaContext.h"

#include "engines/core/Kernels.h"
#include "engines/core/ThreadPool.h"
#include "engines/llm/LlamaWeights.h"

#include <cmath>
#include <limits>

namespace vantaro::engines::llm {

LlamaContext::LlamaContext(const LlamaModel& model, core::ThreadPool* pool)
    : m_(*model.impl_), pool_(pool ? pool : &core::ThreadPool::shared()) {
    keys_.resize(m_.layers.size());
    values_.resize(m_.layers.size());
}

void LlamaContext::forward(std::span<const TokenId> tokens, std::vector<float>& lastLogits,
                           std::vector<float>* allLogits) {
    const LlamaConfig& c = m_.config;
    const auto T = static_cast<std::int64_t>(tokens.size());
    if (T == 0)
        return;
    const std::int64_t d = c.hiddenSize;
    const std::int64_t qSize = c.headCount * c.headDim;
    const std::int64_t kvSize = c.kvHeadCount * c.headDim;
    const std::int64_t ff = c.intermediateSize;
    auto sized = [](std::vector<float>& v, std::int64_t n) {
        if (static_cast<std::int64_t>(v.size()) < n)
            v.resize(static_cast<std::size_t>(n));
        return v.data();
    };
    float* x = sized(x_, T * d);
    float* h = sized(h_, T * d);
    float* q = sized(q_, T * qSize);
    float* k = sized(k_, T * kvSize);
    float* v = sized(v_, T * kvSize);
    float* attn = sized(attn_, T * qSize);
    float* gate = sized(gate_, T * ff);
    float* up = sized(up_, T * ff);

    for (std::int64_t t = 0; t < T; ++t)
        m_.embedding.row(tokens[static_cast<std::size_t>(t)], x + t * d);

    for (std::size_t l = 0; l < m_.layers.size(); ++l) {
        const LlamaLayer& layer = m_.layers[l];
        core::rmsNorm(x, d, h, d, T, d, layer.inputNorm.data(), c.rmsNormEps);
        layer.q.apply(h, T, q, pool_);
        layer.k.apply(h, T, k, pool_);
        layer.v.apply(h, T, v, pool_);
        core::applyRotary(q, T, c.headCount, c.headDim, qSize, position_, m_.invFreq.data());
        core::applyRotary(k, T, c.kvHeadCount, c.headDim, kvSize, position_, m_.invFreq.data());
        std::vector<float>& keys = keys_[l];
        std::vector<float>& values = values_[l];
        const std::size_t oldSize = static_cast<std::size_t>(position_ * kvSize);
        const std::size_t newSize = static_cast<std::size_t>((position_ + T) * kvSize);
        if (keys.capacity() < newSize) {
            // Grow geometrically so that generation does not copy the cache at every token.
            keys.reserve(std::max(newSize, keys.capacity() * 2));
            values.reserve(std::max(newSize, values.capacity() * 2));
        }
        keys.resize(newSize);
        values.resize(newSize);
        std::copy(k, k + T * kvSize, keys.begin() + static_cast<std::ptrdiff_t>(oldSize));
        std::copy(v, v + T * kvSize, values.begin() + static_cast<std::ptrdiff_t>(oldSize));
        attention(static_cast<std::int64_t>(l), T, q, attn);
        layer.o.apply(attn, T, h, pool_);
        core::addInPlace(x, h, T * d);

        core::rmsNorm(x, d, h, d, T, d, layer.postAttentionNorm.data(), c.rmsNormEps);
        layer.gate.apply(h, T, gate, pool_);
        layer.up.apply(h, T, up, pool_);
        core::siluMul(gate, up, gate, T * ff);
        layer.down.apply(gate, T, h, pool_);
        core::addInPlace(x, h, T * d);
    }
    position_ += T;

    const std::int64_t vocab = c.vocabularySize;
    const LinearWeight& head = m_.outputHead();
    lastLogits.resize(static_cast<std::size_t>(vocab));
    if (allLogits) {
        core::rmsNorm(x, d, h, d, T, d, m_.finalNorm.data(), c.rmsNormEps);
        allLogits->resize(static_cast<std::size_t>(T * vocab));
        head.apply(h, T, allLogits->data(), pool_);
        std::copy(allLogits->end() - vocab, allLogits->end(), lastLogits.begin());
    } else {
        const float* last = x + (T - 1) * d;
        core::rmsNorm(last, d, h, d, 1, d, m_.finalNorm.data(), c.rmsNormEps);
        head.apply(h, 1, lastLogits.data(), pool_);
    }
}

// Causal grouped-query attention of T new queries against every cached position.
void LlamaContext::attention(std::int64_t layer, std::int64_t T, const float* q, float* out) {
    const LlamaConfig& c = m_.config;
    const std::int64_t hd = c.headDim;
    const std::int64_t qStride = c.headCount * hd;
    const std::int64_t kvStride = c.kvHeadCount * hd;
    const std::int64_t group = c.headCount / c.kvHeadCount;
    const std::int64_t L = position_ + T; // positions visible to the last query
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float* K = keys_[static_cast<std::size_t>(layer)].data();
    const float* V = values_[static_cast<std::size_t>(layer)].data();

    if (T == 1) {
        // Generation: one query per head; spread the heads over the pool, each with its own score row.
        if (static_cast<std::int64_t>(scores_.size()) < c.headCount * L)
            scores_.resize(static_cast<std::size_t>(c.headCount * L));
        float* scores = scores_.data();
        pool_->parallelFor(c.headCount, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t head = begin; head < end; ++head) {
                const float* qh = q + head * hd;
                const std::int64_t kvHead = head / group;
                float* row = scores + head * L;
                for (std::int64_t j = 0; j < L; ++j) {
                    const float* kj = K + j * kvStride + kvHead * hd;
                    float dot = 0;
                    for (std::int64_t i = 0; i < hd; ++i)
                        dot += qh[i] * kj[i];
                    row[j] = dot * scale;
                }
                core::softmax(row, 1, L, L);
                float* oh = out + head * hd;
                std::fill(oh, oh + hd, 0.0f);
                for (std::int64_t j = 0; j < L; ++j) {
                    const float p = row[j];
                    const float* vj = V + j * kvStride + kvHead * hd;
                    for (std::int64_t i = 0; i < hd; ++i)
                        oh[i] += p * vj[i];
                }
            }
        });
        return;
    }

    // Prompt processing: per head, scores = Q·Kᵀ through BLAS, causal mask, softmax, out = P·V.
    if (static_cast<std::int64_t>(scores_.size()) < T * L)
        scores_.resize(static_cast<std::size_t>(T * L));
    float* scores = scores_.data();
    const float minusInf = -std::numeric_limits<float>::infinity();
    for (std::int64_t head = 0; head < c.headCount; ++head) {
        const std::int64_t kvHead = head / group;
        core::sgemm(false, true, T, L, hd, scale, q + head * hd, qStride, K + kvHead * hd, kvStride, 0.0f,
                    scores, L);
        for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t visible = position_ + t + 1;
            std::fill(scores + t * L + visible, scores + (t + 1) * L, minusInf);
        }
        core::softmax(scores, T, L, L);
        core::sgemm(false, false, T, hd, L, 1.0f, scores, L, V + kvHead * hd, kvStride, 0.0f, out + head * hd,
                    qStride);
    }
}

} // namespace vantaro::engines::llm
