#include "engines/llm/LlamaContext.h"

#include "engines/core/Kernels.h"
#include "engines/core/ThreadPool.h"
#include "engines/llm/LlamaWeights.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace vantaro::engines::llm {

namespace {

// Runs fn(begin, end) over [0, rows): on the pool for a prompt's many rows, inline for one token (a job
// hand-off would cost more than the work).
template <typename Fn>
void forRows(core::ThreadPool& pool, std::int64_t rows, Fn&& fn) {
    if (rows == 1)
        fn(std::int64_t{0}, std::int64_t{1});
    else
        pool.parallelFor(rows, 1, fn);
}

} // namespace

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

    core::ThreadPool& pool = *pool_;
    forRows(pool, T, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t)
            m_.embedding.row(tokens[static_cast<std::size_t>(t)], x + t * d);
    });
    const auto norm = [&](const std::vector<float>& weight) {
        forRows(pool, T, [&](std::int64_t begin, std::int64_t end) {
            core::rmsNorm(x + begin * d, d, h + begin * d, d, end - begin, d, weight.data(), c.rmsNormEps);
        });
    };
    const auto addToResidual = [&] {
        forRows(pool, T, [&](std::int64_t begin, std::int64_t end) {
            core::addInPlace(x + begin * d, h + begin * d, (end - begin) * d);
        });
    };

    for (std::size_t l = 0; l < m_.layers.size(); ++l) {
        const LlamaLayer& layer = m_.layers[l];
        norm(layer.inputNorm);
        LinearWeight::applyAll({{&layer.q, q}, {&layer.k, k}, {&layer.v, v}}, h, T, pool_);
        forRows(pool, T, [&](std::int64_t begin, std::int64_t end) {
            core::applyRotary(q + begin * qSize, end - begin, c.headCount, c.headDim, qSize,
                              position_ + begin, m_.invFreq.data());
            core::applyRotary(k + begin * kvSize, end - begin, c.kvHeadCount, c.headDim, kvSize,
                              position_ + begin, m_.invFreq.data());
        });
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
        addToResidual();

        norm(layer.postAttentionNorm);
        LinearWeight::applyAll({{&layer.gate, gate}, {&layer.up, up}}, h, T, pool_);
        forRows(pool, T, [&](std::int64_t begin, std::int64_t end) {
            core::siluMul(gate + begin * ff, up + begin * ff, gate + begin * ff, (end - begin) * ff);
        });
        layer.down.apply(gate, T, h, pool_);
        addToResidual();
    }
    position_ += T;

    const std::int64_t vocab = c.vocabularySize;
    const LinearWeight& head = m_.outputHead();
    lastLogits.resize(static_cast<std::size_t>(vocab));
    if (allLogits) {
        norm(m_.finalNorm);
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
        // Generation: one item per key/value head, its `group` query heads (adjacent in q) multiplied
        // together, so that each cached key and value is read once per token.
        if (static_cast<std::int64_t>(scores_.size()) < c.headCount * L)
            scores_.resize(static_cast<std::size_t>(c.headCount * L));
        pool_->parallelFor(c.kvHeadCount, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t kvHead = begin; kvHead < end; ++kvHead) {
                float* scores = scores_.data() + kvHead * group * L;
                core::sgemm(false, true, group, L, hd, scale, q + kvHead * group * hd, hd, K + kvHead * hd,
                            kvStride, 0.0f, scores, L, pool_);
                core::softmax(scores, group, L, L);
                core::sgemm(false, false, group, hd, L, 1.0f, scores, L, V + kvHead * hd, kvStride, 0.0f,
                            out + kvHead * group * hd, hd, pool_);
            }
        });
        return;
    }

    // Prompt processing: one work item per key/value head and block of queries, each on one thread. The
    // item's `group` query heads are gathered into one matrix, so that BLAS reads the head's keys and values
    // once for all of them: scores = Q·Kᵀ over the positions the block's last query sees (causality cuts the
    // rest), masking of the positions later queries of the block see, softmax, out = P·V, scattered back.
    // The scratch is one block per part of the job, so that a long prompt (tens of thousands of positions)
    // never needs a T x L matrix.
    constexpr std::int64_t queryBlock = 32;
    const std::int64_t blocks = (T + queryBlock - 1) / queryBlock;
    const std::int64_t items = c.kvHeadCount * blocks;
    const std::int64_t maxRows = group * queryBlock;
    const std::int64_t perPart = maxRows * (L + 2 * hd);
    const std::int64_t parts = pool_->threadCount();
    if (static_cast<std::int64_t>(scores_.size()) < parts * perPart)
        scores_.resize(static_cast<std::size_t>(parts * perPart));
    const float minusInf = -std::numeric_limits<float>::infinity();
    std::atomic<std::int64_t> next{0};
    pool_->run([&](int part, int) {
        float* queries = scores_.data() + part * perPart; // [group * tokens, hd], head-major
        float* outputs = queries + maxRows * hd;          // the same layout
        float* scores = outputs + maxRows * hd;           // [group * tokens, visible]
        for (std::int64_t item = next.fetch_add(1); item < items; item = next.fetch_add(1)) {
            // Later blocks see more positions: every head's are handed out first, so that the small ones
            // fill the gaps at the end.
            const std::int64_t kvHead = item % c.kvHeadCount;
            const std::int64_t block = blocks - 1 - item / c.kvHeadCount;
            const std::int64_t t0 = block * queryBlock;
            const std::int64_t tokens = std::min(queryBlock, T - t0);
            const std::int64_t rows = group * tokens;
            const std::int64_t visible = position_ + t0 + tokens; // positions the block's last query sees
            const std::int64_t firstHead = kvHead * group;
            for (std::int64_t j = 0; j < group; ++j)
                for (std::int64_t r = 0; r < tokens; ++r)
                    std::copy_n(q + (t0 + r) * qStride + (firstHead + j) * hd, hd,
                                queries + (j * tokens + r) * hd);
            core::sgemm(false, true, rows, visible, hd, scale, queries, hd, K + kvHead * hd, kvStride, 0.0f,
                        scores, visible, pool_);
            for (std::int64_t j = 0; j < group; ++j) {
                for (std::int64_t r = 0; r < tokens; ++r) {
                    const std::int64_t own = position_ + t0 + r + 1;
                    float* row = scores + (j * tokens + r) * visible;
                    std::fill(row + own, row + visible, minusInf);
                }
            }
            core::softmax(scores, rows, visible, visible);
            core::sgemm(false, false, rows, hd, visible, 1.0f, scores, visible, V + kvHead * hd, kvStride,
                        0.0f, outputs, hd, pool_);
            for (std::int64_t j = 0; j < group; ++j)
                for (std::int64_t r = 0; r < tokens; ++r)
                    std::copy_n(outputs + (j * tokens + r) * hd, hd,
                                out + (t0 + r) * qStride + (firstHead + j) * hd);
        }
    });
}

} // namespace vantaro::engines::llm
