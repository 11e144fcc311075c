#pragma once

#include "engines/core/Kernels.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/Safetensors.h"
#include "engines/core/Tensor.h"
#include "engines/core/Tokenizer.h"
#include "engines/llm/ChatTemplate.h"
#include "engines/llm/Llama.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace vantaro::engines::llm {

// A linear layer y = x · Wᵀ whose weight is either affine-quantized (kept packed) or dense f32/f16/bf16.
struct LinearWeight {
    std::optional<core::QuantizedMatrix> quantized;
    core::Tensor dense; // [out, in] when not quantized
    std::int64_t outFeatures = 0;
    std::int64_t inFeatures = 0;

    // The layers that run next, with another input: for one token through quantized layers, the threads
    // request their first rows while the serial steps in between run.
    using Next = std::initializer_list<const LinearWeight*>;

    // y[M, out] = x[M, in] · Wᵀ.
    void apply(const float* x, std::int64_t M, float* y, core::ThreadPool* pool, Next next = {}) const;
    // out[in] = row `index` of W, in f32 (embedding look-up).
    void row(std::int64_t index, float* out) const;
    std::int64_t bytes() const;

    // y_i = x · W_iᵀ for layers that read the same input x [M, in] (query, key and value; gate and up). One
    // token through quantized layers of one input shape runs as a single parallel job.
    struct Output {
        const LinearWeight* weight;
        float* y;
    };
    static void applyAll(std::initializer_list<Output> outputs, const float* x, std::int64_t M,
                         core::ThreadPool* pool, Next next = {});
};

struct LlamaLayer {
    std::vector<float> inputNorm;
    std::vector<float> postAttentionNorm;
    LinearWeight q, k, v, o, gate, up, down;
};

struct LlamaModel::Impl {
    std::filesystem::path folder;
    LlamaConfig config;
    std::shared_ptr<const core::Tokenizer> tokenizer;
    ChatTemplate chatTemplate;
    core::Safetensors weights;          // keeps the file mapped
    LinearWeight embedding;             // [vocab, hidden]
    std::optional<LinearWeight> lmHead; // absent when tied to the embedding
    std::vector<float> finalNorm;
    std::vector<LlamaLayer> layers;
    std::vector<float> invFreq;

    const LinearWeight& outputHead() const { return lmHead ? *lmHead : embedding; }
};

} // namespace vantaro::engines::llm
