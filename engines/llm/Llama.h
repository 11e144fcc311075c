#pragma once

// The on-device language-model runtime: Llama-architecture models in the model hub's published layout
// (config.json, model.safetensors with affine-quantized or f16/bf16 weights, tokenizer.json,
// tokenizer_config.json, generation_config.json), loaded from a folder or through the hub cache, answering
// one user message under system instructions in a chat session. Plain C++; no Qt.

#include "engines/core/HubClient.h"
#include "engines/core/Result.h"
#include "engines/core/Tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantaro::engines::llm {

using core::Error;
using core::Result;
using core::TokenId;

// Codes of the "Llama" error domain. Messages name the file, tensor or value at fault.
enum class LlamaError : int {
    missingFile = 1, // a file of the model folder is missing or unreadable
    invalidConfig =
        2, // config.json / generation_config.json / tokenizer_config.json malformed or unsupported
    invalidWeights = 3,      // a tensor is missing or has the wrong type or shape
    unsupportedTemplate = 4, // the chat template is not one this runtime renders faithfully
    contextFull = 5,         // the prompt alone does not fit in the model's context length
    cancelled = 6,           // the stop token was triggered
};
inline constexpr const char* llamaErrorDomain = "Llama";

// The architecture values of config.json that the forward pass needs.
struct LlamaConfig {
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t layerCount = 0;
    std::int64_t headCount = 0;
    std::int64_t kvHeadCount = 0;
    std::int64_t headDim = 0; // "head_dim", else hiddenSize / headCount
    std::int64_t vocabularySize = 0;
    std::int64_t maxPositions = 0; // "max_position_embeddings": the context length
    float rmsNormEps = 1e-5f;
    float ropeTheta = 500000.0f;
    bool tieWordEmbeddings = false;
    // "rope_scaling" with "rope_type": "llama3"; absent means plain rotary frequencies.
    struct Llama3Scaling {
        float factor = 8.0f;
        float lowFreqFactor = 1.0f;
        float highFreqFactor = 4.0f;
        std::int64_t originalMaxPositions = 8192;
    };
    std::optional<Llama3Scaling> ropeScaling;
    // "quantization": {"group_size", "bits"}; absent for an unquantized model.
    struct Quantization {
        int groupSize = 64;
        int bits = 4;
    };
    std::optional<Quantization> quantization;
    std::vector<TokenId> eosTokenIds; // from config.json and generation_config.json, merged
};

// Parses config.json (and merges the end-of-sequence ids of generation_config.json when that file exists).
// Fails with invalidConfig naming the key for a missing or inconsistent value (e.g. heads not dividing the
// hidden size, key/value heads not dividing the heads, an architecture other than Llama).
Result<LlamaConfig> readLlamaConfig(const std::filesystem::path& folder);

class LlamaModel;

// Sampling and prompt settings of a chat session. The defaults are the runtime's own.
struct GenerationSettings {
    float temperature = 0.6f;               // 0 = greedy (arg max)
    float topP = 1.0f;                      // nucleus sampling; 1.0 keeps every token
    std::optional<int> maxTokens;           // none: until an end-of-sequence token or the context is full
    std::optional<float> repetitionPenalty; // none: no penalty
    int repetitionContextSize = 20;         // tokens the penalty looks back over
    int prefillStepSize = 512;              // prompt tokens processed per forward step
    std::optional<std::uint64_t> seed;      // none: a random seed
};

// Why generation ended.
enum class FinishReason { endOfSequence, maxTokens, contextFull };

struct ChatAnswer {
    std::string text; // the generated text (special tokens left out)
    FinishReason finishReason = FinishReason::endOfSequence;
    std::int64_t promptTokens = 0;
    std::int64_t generatedTokens = 0;
    double promptSeconds = 0;     // processing the prompt, up to the first sampled token
    double generationSeconds = 0; // the tokens after the first
};

// A loaded model: configuration, tokenizer, chat template and weights (quantized weights stay packed; the
// safetensors file is memory-mapped). Immutable after loading, shared by the sessions that use it; the memory
// is given back when the last shared_ptr to it is dropped.
class LlamaModel {
public:
    // Loads the model files of `folder`. Fails with an error of the "Llama" domain (or of Safetensors /
    // Tokenizer) that names what is missing or inconsistent, before any generation can run.
    static Result<std::shared_ptr<const LlamaModel>> load(const std::filesystem::path& folder);

    // Fetches the model's files (config, tokenizer files, weights) at `revision` into the hub cache when they
    // are not there yet, then loads them. Blocks; run it on a worker thread. Download errors are the
    // HubClient's.
    static Result<std::shared_ptr<const LlamaModel>> load(core::HubClient& hub, const std::string& repo,
                                                          const std::string& revision,
                                                          const core::HubProgressCallback& progress = {},
                                                          std::stop_token stop = {});

    ~LlamaModel();
    const LlamaConfig& config() const;
    const core::Tokenizer& tokenizer() const;
    // Bytes of weights held (mapped or owned): for reports.
    std::int64_t weightBytes() const;
    // Bytes of key/value cache per position of a sequence (every layer's keys and values): for reports.
    std::int64_t cacheBytesPerPosition() const;

    // The prompt of one system and one user message with the generation prompt, rendered as the model's chat
    // template does; `date` is the "Today Date" text (e.g. "26 Jul 2024"; the current local date when empty).
    // Control tokens come only from the template: text in the messages that spells a special token stays
    // text. Fails with unsupportedTemplate when the template is not of the Llama 3 family.
    Result<std::vector<TokenId>> chatPrompt(const std::string& system, const std::string& user,
                                            const std::string& date = {}) const;

    struct Impl;

private:
    explicit LlamaModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class ChatSession;
    friend class LlamaContext;
};

// Called with each generated piece of text (whole UTF-8 characters) as it is produced.
using TokenTextCallback = std::function<void(const std::string& piece)>;

// A conversation on a loaded model with fixed system instructions and settings. Each respond() runs one user
// message through the model from a fresh key/value cache. Not thread-safe: one respond() at a time.
class ChatSession {
public:
    ChatSession(std::shared_ptr<const LlamaModel> model, std::string instructions,
                GenerationSettings settings = {});
    ~ChatSession();

    // Generates the answer to `message`. Fails with contextFull when the prompt does not fit the context,
    // cancelled when `stop` is triggered (checked between tokens and between prompt steps); generation that
    // reaches the context length stops there and returns what was generated (finishReason contextFull).
    Result<ChatAnswer> respond(const std::string& message, std::stop_token stop = {},
                               const TokenTextCallback& onText = {}, const std::string& date = {});

    // Debugging: the logits of every prompt position of the last respond() (row-major [promptTokens, vocab])
    // when enabled before respond(); costs vocab floats per prompt token.
    void setRecordPromptLogits(bool record) { recordPromptLogits_ = record; }
    const std::vector<float>& promptLogits() const { return promptLogits_; }
    const std::vector<TokenId>& lastPrompt() const { return lastPrompt_; }

private:
    std::shared_ptr<const LlamaModel> model_;
    std::string instructions_;
    GenerationSettings settings_;
    bool recordPromptLogits_ = false;
    std::vector<float> promptLogits_;
    std::vector<TokenId> lastPrompt_;
};

// Writes a complete model folder with random weights in the hub's layout (config.json, model.safetensors,
// tokenizer.json, tokenizer_config.json with `chatTemplate`, generation_config.json): for tests and
// benchmarks. The tokenizer is byte-level with `extraMerges` merges learned from nothing (plain byte pairs)
// and the Llama 3 special tokens placed at the end of the vocabulary.
struct RandomModelSpec {
    LlamaConfig config; // eosTokenIds and vocabularySize are filled in by the writer when 0/empty
    std::string chatTemplate;
    std::uint64_t seed = 1;
    float weightScale = 0.05f;
};
Result<void> writeRandomModel(const std::filesystem::path& folder, const RandomModelSpec& spec);

} // namespace vantaro::engines::llm
