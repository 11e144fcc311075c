#include "engines/llm/LlamaContext.h"

#include "engines/core/Kernels.h"
#include "engines/core/ThreadPool.h"
#include "engines/llm/LlamaWeights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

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

// The data of a scratch buffer, grown to at least n values.
float* sized(std::vector<float>& buffer, std::int64_t n) {
    if (static_cast<std::int64_t>(buffer.size()) < n)
        buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

} // namespace

LlamaContext::LlamaContext(const LlamaModel& model, core::ThreadPool* pool)
    : m_(*model.impl_), pool_(pool ? pool : &core::ThreadPool::shared()),
      spansLeft_(new std::atomic<std::int64_t>[static_cast<std::size_t>(m_.config.kvHeadCount)]) {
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
    float* x = sized(x_, T * d);
    float* h = sized(h_, T * d);
    float* q = sized(q_, T * qSize);
    float* k = sized(k_, T * kvSize);
    float* v = sized(v_, T * kvSize);
    float* attn = sized(attn_, T * qSize);
    float* gate = sized(gate_, T * ff);
    float* up = sized(up_, T * ff);

    core::ThreadPool& pool = *pool_;
    reserveCache(position_ + T);
    // Every layer rotates the same positions.
    const std::int64_t half = c.headDim / 2;
    core::rotaryAngles(T, c.headDim, position_, m_.invFreq.data(), sized(cosines_, T * half),
                       sized(sines_, T * half));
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
        // No next product for the workers to request here: the attention in between reads more than their
        // second-level caches hold and would push the output projection's first rows out again (decoding
        // steps about 1 % faster without the request, paired runs).
        LinearWeight::applyAll({{&layer.q, q}, {&layer.k, k}, {&layer.v, v}}, h, T, pool_);
        attend(l, T, q, k, v, attn);
        layer.o.apply(attn, T, h, pool_, {&layer.gate, &layer.up});
        addToResidual();

        norm(layer.postAttentionNorm);
        LinearWeight::applyAll({{&layer.gate, gate}, {&layer.up, up}}, h, T, pool_, {&layer.down});
        // The activation's exponentials take several microseconds even for one token: always spread them.
        pool.parallelFor(T * ff, 1024, [&](std::int64_t begin, std::int64_t end) {
            core::siluMul(gate + begin, up + begin, gate + begin, end - begin);
        });
        if (l + 1 < m_.layers.size()) {
            const LlamaLayer& following = m_.layers[l + 1];
            layer.down.apply(gate, T, h, pool_, {&following.q, &following.k, &following.v});
        } else {
            layer.down.apply(gate, T, h, pool_, {&m_.outputHead()});
        }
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

// Makes room for `positions` positions in every layer's cache. The cache is head-major, [kvHead][position]
// [headDim], so that one head's keys (and values) are one linear run in memory: a decoding step reads each
// head's run from start to end, which the hardware prefetcher follows, where a position-major layout would
// touch a new page at every position. Capacity grows geometrically; growing moves each head's run. Room past
// the positions in use is left unwritten, so the process holds only those, except that memory is written
// ahead in steps of `writeAhead` positions on all threads: each run meets a new page every few positions,
// and a page's first write is a fault that, taken one at a time in a decoding step, costs more than the
// step's attention.
void LlamaContext::reserveCache(std::int64_t positions) {
    constexpr std::int64_t writeAhead = 256;
    const LlamaConfig& c = m_.config;
    const std::int64_t hd = c.headDim;
    if (positions > capacity_) {
        std::int64_t newCapacity = std::max({positions, capacity_ * 2, std::int64_t{64}});
        if (c.maxPositions > 0) // never room past the context length
            newCapacity = std::max(positions, std::min(newCapacity, c.maxPositions));
        const std::int64_t kept = position_;
        for (std::vector<std::unique_ptr<float[]>>* cache : {&keys_, &values_}) {
            for (std::unique_ptr<float[]>& layer : *cache) {
                std::unique_ptr<float[]> grown(
                    new float[static_cast<std::size_t>(c.kvHeadCount * newCapacity * hd)]);
                if (layer) {
                    const float* old = layer.get();
                    const std::int64_t oldCapacity = capacity_;
                    pool_->parallelFor(c.kvHeadCount, 1, [&](std::int64_t begin, std::int64_t end) {
                        for (std::int64_t head = begin; head < end; ++head)
                            std::copy_n(old + head * oldCapacity * hd, kept * hd,
                                        grown.get() + head * newCapacity * hd);
                    });
                }
                layer = std::move(grown);
            }
        }
        capacity_ = newCapacity;
        written_ = kept;
    }
    if (positions > written_) {
        const std::int64_t from = written_;
        const std::int64_t to = std::min(capacity_, (positions + writeAhead - 1) / writeAhead * writeAhead);
        forEachRun([&](float* run) { std::fill(run + from * hd, run + to * hd, 0.0f); });
        written_ = to;
    }
}

// Calls fn on the start of every key and value head's run of every layer, spread over the threads.
void LlamaContext::forEachRun(const std::function<void(float* run)>& fn) {
    const LlamaConfig& c = m_.config;
    const auto layers = static_cast<std::int64_t>(keys_.size());
    const std::int64_t runsPerLayer = 2 * c.kvHeadCount;
    pool_->parallelFor(layers * runsPerLayer, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t layer = r / runsPerLayer;
            const std::int64_t within = r % runsPerLayer;
            float* base = (within < c.kvHeadCount ? keys_ : values_)[static_cast<std::size_t>(layer)].get();
            fn(base + (within % c.kvHeadCount) * capacity_ * c.headDim);
        }
    });
}

// The attention block of a layer for T new tokens (q, k, v: their projections): rotates the queries and keys
// to their positions, appends the keys and values to the layer's cache and attends over every cached
// position.
void LlamaContext::attend(std::size_t layer, std::int64_t T, float* q, float* k, const float* v, float* out) {
    if (T == 1) {
        attendOneToken(layer, q, k, v, out);
        return;
    }
    const LlamaConfig& c = m_.config;
    const std::int64_t half = c.headDim / 2;
    const std::int64_t qSize = c.headCount * c.headDim;
    const std::int64_t kvSize = c.kvHeadCount * c.headDim;
    pool_->parallelFor(T, 1, [&](std::int64_t begin, std::int64_t end) {
        const float* cosines = cosines_.data() + begin * half;
        const float* sines = sines_.data() + begin * half;
        core::applyRotaryAngles(q + begin * qSize, end - begin, c.headCount, c.headDim, qSize, cosines,
                                sines);
        core::applyRotaryAngles(k + begin * kvSize, end - begin, c.kvHeadCount, c.headDim, kvSize, cosines,
                                sines);
    });
    // A prompt step writes megabytes: one head per thread.
    pool_->parallelFor(c.kvHeadCount, 1, [&](std::int64_t begin, std::int64_t end) {
        appendHeads(layer, T, k, v, begin, end);
    });
    attention(layer, T, q, out);
}

// Writes the keys and values of heads [firstHead, endHead) of T new tokens (rows of kvHeads * headDim) at the
// next positions of a layer's cache.
void LlamaContext::appendHeads(std::size_t layer, std::int64_t T, const float* k, const float* v,
                               std::int64_t firstHead, std::int64_t endHead) {
    const LlamaConfig& c = m_.config;
    const std::int64_t hd = c.headDim;
    const std::int64_t kvSize = c.kvHeadCount * hd;
    float* keys = keys_[layer].get();
    float* values = values_[layer].get();
    for (std::int64_t head = firstHead; head < endHead; ++head)
        for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t at = (head * capacity_ + position_ + t) * hd;
            std::copy_n(k + t * kvSize + head * hd, hd, keys + at);
            std::copy_n(v + t * kvSize + head * hd, hd, values + at);
        }
}

// Generation: one job whose items are spans of positions of one key/value head. An item rotates a copy of
// the head's `group` query heads (adjacent in q) and attends with them together, so that each cached key and
// value is read once per token; the item of the last span first rotates the head's new key and appends it
// and the new value; the item that finishes a head's last outstanding span merges the spans. (The steps
// around the reading are tiny, but on the calling thread they would leave the memory idle, and q and k were
// just written by the other threads.) Spans let the threads share the reading evenly: with one item per
// head, the slowest of the cores (they do not all read memory equally fast) holds up the step.
void LlamaContext::attendOneToken(std::size_t layer, float* q, float* k, const float* v, float* out) {
    const LlamaConfig& c = m_.config;
    const std::int64_t hd = c.headDim;
    const std::int64_t heads = c.kvHeadCount;
    const std::int64_t group = c.headCount / heads;
    const std::int64_t headStride = capacity_ * hd; // from one key/value head's run to the next
    const std::int64_t L = position_ + 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float* K = keys_[layer].get();
    const float* V = values_[layer].get();
    // Spans of a few hundred positions at least, so that each reads long runs.
    constexpr std::int64_t minimumSpan = 256;
    constexpr std::int64_t maximumSpans = 8;
    const std::int64_t spans = std::clamp<std::int64_t>(L / minimumSpan, 1, maximumSpans);
    float* scores = sized(scores_, heads * group * L);
    float* spanOuts = sized(spanOuts_, heads * spans * group * hd); // [head][span][group][hd]
    float* spanMaxima = sized(spanMaxima_, heads * spans * group);  // [head][span][group]
    float* spanSums = sized(spanSums_, heads * spans * group);
    for (std::int64_t h = 0; h < heads; ++h)
        spansLeft_[static_cast<std::size_t>(h)].store(spans, std::memory_order_relaxed);

    pool_->parallelFor(heads * spans, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> queries;
        queries.resize(static_cast<std::size_t>(group * hd));
        for (std::int64_t item = begin; item < end; ++item) {
            // Every head's first span before any head's second: the heads' last spans, which also append,
            // come at the end of the job.
            const std::int64_t head = item % heads;
            const std::int64_t span = item / heads;
            const std::int64_t first = L * span / spans;
            const std::int64_t last = L * (span + 1) / spans;
            std::copy_n(q + head * group * hd, group * hd, queries.begin());
            core::applyRotaryAngles(queries.data(), 1, group, hd, group * hd, cosines_.data(), sines_.data());
            if (span == spans - 1) {
                core::applyRotaryAngles(k + head * hd, 1, 1, hd, hd, cosines_.data(), sines_.data());
                appendHeads(layer, 1, k, v, head, head + 1);
            }
            const std::int64_t at = head * spans + span;
            float* headOut = spans == 1 ? out + head * group * hd : spanOuts + at * group * hd;
            core::attendOneQuery(queries.data(), group, hd, K + head * headStride + first * hd,
                                 V + head * headStride + first * hd, hd, last - first, scale,
                                 scores + head * group * L + group * first, headOut,
                                 spans == 1 ? nullptr : spanMaxima + at * group,
                                 spans == 1 ? nullptr : spanSums + at * group);
            if (spans > 1 &&
                spansLeft_[static_cast<std::size_t>(head)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                const std::int64_t head0 = head * spans;
                core::mergeAttentionSpans(spanOuts + head0 * group * hd, spanMaxima + head0 * group,
                                          spanSums + head0 * group, spans, group, hd,
                                          out + head * group * hd);
            }
        }
    });
}

// Causal grouped-query attention of T > 1 new queries against every cached position.
void LlamaContext::attention(std::size_t layer, std::int64_t T, const float* q, float* out) {
    const LlamaConfig& c = m_.config;
    const std::int64_t hd = c.headDim;
    const std::int64_t qStride = c.headCount * hd;
    const std::int64_t headStride = capacity_ * hd; // from one key/value head's run to the next
    const std::int64_t group = c.headCount / c.kvHeadCount;
    const std::int64_t L = position_ + T; // positions visible to the last query
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const float* K = keys_[layer].get();
    const float* V = values_[layer].get();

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
    float* const scratch = sized(scores_, parts * perPart);
    const float minusInf = -std::numeric_limits<float>::infinity();
    std::atomic<std::int64_t> next{0};
    pool_->run([&](int part, int) {
        float* queries = scratch + part * perPart; // [group * tokens, hd], head-major
        float* outputs = queries + maxRows * hd;   // the same layout
        float* scores = outputs + maxRows * hd;    // [group * tokens, visible]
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
            core::sgemm(false, true, rows, visible, hd, scale, queries, hd, K + kvHead * headStride, hd, 0.0f,
                        scores, visible, pool_);
            for (std::int64_t j = 0; j < group; ++j) {
                for (std::int64_t r = 0; r < tokens; ++r) {
                    const std::int64_t own = position_ + t0 + r + 1;
                    float* row = scores + (j * tokens + r) * visible;
                    std::fill(row + own, row + visible, minusInf);
                }
            }
            core::softmax(scores, rows, visible, visible);
            core::sgemm(false, false, rows, hd, visible, 1.0f, scores, visible, V + kvHead * headStride, hd,
                        0.0f, outputs, hd, pool_);
            for (std::int64_t j = 0; j < group; ++j)
                for (std::int64_t r = 0; r < tokens; ++r)
                    std::copy_n(outputs + (j * tokens + r) * hd, hd,
                                out + (t0 + r) * qStride + (firstHead + j) * hd);
        }
    });
}

} // namespace vantaro::engines::llm
