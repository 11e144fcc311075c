#pragma once

#include "engines/core/DType.h"
#include "engines/core/Kernels.h"
#include "engines/core/Result.h"
#include "engines/core/Safetensors.h"
#include "engines/core/Tensor.h"
#include "engines/speech/WhisperConfig.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace vantaro::engines::core {
class ThreadPool;
}

namespace vantaro::engines::speech {

// The Whisper transformer: a convolutional stem and pre-norm encoder over the log-mel window, and a pre-norm
// decoder with causal self-attention (key/value cache) and cross-attention on the encoder output (keys and
// values computed once per window), its output projection tied to the token embedding. Matrices stay in the
// file's 16-bit (or 32-bit) form, memory-mapped; only biases, norms and positions are held as f32.
// Immutable after load(): any number of threads may encode and decode at once, each with its own state.
class WhisperModel {
public:
    // Maps the weights of `folder` (model.safetensors or its index and shards) and checks every tensor the
    // architecture needs against `config`: present, a float type, the expected shape.
    // Fails with WhisperError::inconsistentModel naming the tensor, or a Safetensors error for a broken file.
    static core::Result<std::shared_ptr<const WhisperModel>>
    load(const WhisperConfig& config, const std::filesystem::path& folder, core::ThreadPool* pool = nullptr);

    const WhisperConfig& config() const { return config_; }

    // Encodes one window: mel [melBins, 3000] (mel-major) -> [audioPositions, width]. Returns an empty vector
    // when `stop` is triggered (checked between layers).
    std::vector<float> encode(std::span<const float> mel, std::stop_token stop = {}) const;

    // Per-sequence decoder state: the cross-attention keys and values of one encoded window (f16, laid out
    // per head so that each head's attention reads one contiguous block) and the self-attention cache of the
    // tokens decoded so far.
    struct DecoderState {
        std::vector<std::vector<std::uint16_t>> crossKeys; // per layer [heads][frames][headDim]
        std::vector<std::vector<std::uint16_t>>
            crossValues;                            // per layer [heads][headDim][frames] (transposed)
        std::vector<std::vector<float>> selfKeys;   // per layer [heads][textPositions][headDim]
        std::vector<std::vector<float>> selfValues; // per layer [heads][headDim][textPositions]
        std::int64_t frames = 0;                    // encoder frames (audioPositions)
        int length = 0;                             // tokens in the self-attention cache
    };

    // Computes the cross-attention keys and values of `encoded` for every decoder layer.
    DecoderState prepareDecoder(std::span<const float> encoded) const;

    // Runs `tokens` at positions state.length, state.length + 1, ... through the decoder, appends them to
    // the cache and writes the logits ([vocabSize] each) of the tokens at `logitRows` (indices into `tokens`)
    // to `logits`, one after the other. The caller keeps state.length + tokens.size() <= textPositions.
    void decode(DecoderState& state, std::span<const int> tokens, std::span<const int> logitRows,
                float* logits) const;

private:
    struct Linear {
        const void* weight = nullptr; // [out, in] row-major
        core::DType type = core::DType::f32;
        std::int64_t out = 0, in = 0;
        std::vector<float> bias; // empty: none
    };
    struct Norm {
        std::vector<float> gamma, beta;
    };
    struct Layer {
        Norm attentionNorm;
        Linear query, key, value, output;
        Norm crossNorm; // decoder only
        Linear crossQuery, crossKey, crossValue, crossOutput;
        Norm ffnNorm;
        Linear fc1, fc2;
    };

    WhisperModel(WhisperConfig config, core::Safetensors weights, core::ThreadPool* pool);
    core::Result<void> bind();

    // `products`: the encoder's and the cross-attention's layers take bf16 products where the processor has
    // them; the decoder's steps keep f32 ones.
    void linear(const Linear& layer, const float* x, std::int64_t rows, float* y,
                core::Products products = core::Products::f32) const;
    // Several layers of the same input in one hand-over to the pool (the decoder's q, k and v for a token).
    void linearGroup(std::initializer_list<std::pair<const Linear*, float*>> layers, const float* x,
                     std::int64_t rows) const;
    void norm(const Norm& n, const float* x, float* y, std::int64_t rows) const;
    void selfAttentionFull(const float* q, const float* k, const float* v, std::int64_t tokens, int heads,
                           float* out) const;
    core::ThreadPool& pool() const;
    // Elementwise steps spread over the pool: they are a noticeable share of a 1500-frame encoder pass.
    void parallelGelu(float* x, std::int64_t n) const;
    void parallelAdd(float* y, const float* x, std::int64_t n) const;

    WhisperConfig config_;
    core::Safetensors weights_;
    core::ThreadPool* pool_;

    // Encoder.
    const void* conv1Weight_ = nullptr;
    const void* conv2Weight_ = nullptr;
    core::DType conv1Type_ = core::DType::f32, conv2Type_ = core::DType::f32;
    std::vector<float> conv1Bias_, conv2Bias_;
    std::vector<float> encoderPositions_; // [audioPositions, width]
    std::vector<Layer> encoderLayers_;
    Norm encoderNorm_;

    // Decoder.
    const void* tokenEmbedding_ = nullptr; // [vocabSize, width], also the output projection
    core::DType tokenEmbeddingType_ = core::DType::f32;
    std::vector<float> decoderPositions_; // [textPositions, width]
    std::vector<Layer> decoderLayers_;
    Norm decoderNorm_;
};

} // namespace vantaro::engines::speech
