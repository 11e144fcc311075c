/*
 * Loads a Llama-style model from a folder holding config.json, the tokenizer, the chat template
 * and safetensors weights, checking every tensor's type and shape against the config, and applies
 * its linear layers. loadLinear and loadVector turn named tensors into LinearWeight objects and
 * float vectors, with QuantizationPlan choosing each layer's bits and group size.
 * LinearWeight::apply and applyAll send the work to a quantized matrix-vector kernel, a quantized
 * matrix-matrix kernel or a dense linear kernel; for a single row, applyAll can run several
 * quantized projections that share one input in one call. LlamaModel::load fills an Impl step by
 * step and returns the first error it meets; the hub overload fetches the needed files and then
 * loads the snapshot folder.
 */
#include "engines/llm/LlamaWeights.h"

#include "engines/core/ThreadPool.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantaro::engines::llm {

namespace {

// Every tensor check below reports its failure through this, as invalidWeights in the llama error
// domain.
Error weightError(const std::string& message) {
    return core::makeError(llamaErrorDomain, LlamaError::invalidWeights, message);
}

// Per-layer quantization settings: config.json's "quantization" may name a layer with its own
// {"group_size", "bits"}, or false for a layer left unquantized.
struct QuantizationPlan {
    // Settings for any layer without its own entry; empty when the config names no quantization.
    std::optional<LlamaConfig::Quantization> global;
    // The raw "quantization" value of config.json, or null when it is absent or unreadable.
    nlohmann::json overrides;

    // The settings for layer `name`: none for a layer left unquantized (or when config.json has none at
    // all); fails when the layer's own entry holds something other than integers.
    Result<std::optional<LlamaConfig::Quantization>> forLayer(const std::string& name) const {
        // Only an object can carry per-layer entries; an entry that is true, or an object lacking
        // bits or group_size, falls through to the global settings.
        if (overrides.is_object()) {
            if (auto it = overrides.find(name); it != overrides.end()) {
                // An explicit false leaves this layer unquantized even when global settings exist.
                if (it->is_boolean() && !it->get<bool>())
                    return std::optional<LlamaConfig::Quantization>();
                if (it->is_object() && it->contains("bits") && it->contains("group_size")) {
                    const nlohmann::json& group = (*it)["group_size"];
                    const nlohmann::json& bits = (*it)["bits"];
                    if (!group.is_number_integer() || !bits.is_number_integer())
                        return weightError("config.json: \"quantization\" of " + name +
                                           " needs integer group_size and bits");
                    // This layer's own entry replaces the global settings for this layer only.
                    return std::optional(LlamaConfig::Quantization{group.get<int>(), bits.get<int>()});
                }
            }
        }
        return global;
    }
};

// Builds an [out, in] weight named by `name`: quantized when a `.scales` tensor sits beside
// `.weight`, dense otherwise; any missing tensor or wrong shape ends in an error.
Result<LinearWeight> loadLinear(const core::Safetensors& file, const std::string& name, std::int64_t out,
                                std::int64_t in, const QuantizationPlan& plan) {
    LinearWeight layer;
    layer.outFeatures = out;
    layer.inFeatures = in;
    auto weight = file.tensor(name + ".weight");
    if (!weight)
        return weightError("the model has no tensor " + name + ".weight");
    // The file decides whether the layer is quantized; the plan only supplies bits and group size.
    if (file.contains(name + ".scales")) {
        const auto q = plan.forLayer(name);
        if (!q)
            return q.error();
        // Success with no settings means the layer was marked false or the config has no
        // quantization, which contradicts the scales found in the file.
        if (!*q)
            return weightError(name + " is quantized but config.json has no \"quantization\" for it");
        auto scales = file.tensor(name + ".scales");
        auto biases = file.tensor(name + ".biases");
        if (!scales || !biases)
            return weightError(name + " has scales but no biases");
        auto matrix =
            core::QuantizedMatrix::fromTensors(*weight, *scales, *biases, (*q)->bits, (*q)->groupSize);
        if (!matrix)
            return weightError(name + ": " + matrix.error().message);
        // The caller's expected shape is checked here, because fromTensors sees only the packed
        // tensors and the settings.
        if (matrix->rows != out || matrix->cols != in)
            return weightError(name + " holds a [" + std::to_string(matrix->rows) + ", " +
                               std::to_string(matrix->cols) + "] matrix where [" + std::to_string(out) +
                               ", " + std::to_string(in) + "] is needed");
        layer.quantized = *matrix;
        layer.dense = *weight; // keeps the packed bytes' storage alive with the view
        return layer;
    }
    // A dense weight must be a rank-2 float tensor of exactly [out, in], e.g. [1024, 4096] for a k
    // projection with 8 key/value heads of 128 and hidden size 4096.
    if (!core::isFloatWeightType(weight->dtype()) || weight->rank() != 2 || weight->dim(0) != out ||
        weight->dim(1) != in)
        return weightError(name + ".weight is " + weight->describe() + " where f32/f16/bf16[" +
                           std::to_string(out) + ", " + std::to_string(in) + "] is needed");
    layer.dense = *weight;
    return layer;
}

// Reads a rank-1 float tensor of `size` entries and converts it into a vector of float32 that the
// caller owns.
Result<std::vector<float>> loadVector(const core::Safetensors& file, const std::string& name,
                                      std::int64_t size) {
    auto tensor = file.tensor(name);
    if (!tensor)
        return weightError("the model has no tensor " + name);
    if (!core::isFloatWeightType(tensor->dtype()) || tensor->rank() != 1 || tensor->dim(0) != size)
        return weightError(name + " is " + tensor->describe() + " where a vector of " + std::to_string(size) +
                           " floats is needed");
    std::vector<float> values(static_cast<std::size_t>(size));
    core::convertToFloat(tensor->dtype(), tensor->raw(), values.data(), values.size());
    return values;
}

} // namespace

namespace {

// The quantized matrices of `next`, or none when one of them is dense or there are too many.
struct NextMatrices {
    // Room for up to four matrices; count stays 0 whenever the set cannot be used.
    const core::QuantizedMatrix* matrices[4] = {};
    std::size_t count = 0;

    // Example: two quantized weights give count 2; if the second is dense, count resets to 0 and
    // span() is empty, as it also is for five or more weights.
    explicit NextMatrices(LinearWeight::Next next) {
        if (next.size() > std::size(matrices))
            return;
        for (const LinearWeight* w : next) {
            if (!w->quantized) {
                count = 0;
                return;
            }
            matrices[count++] = &*w->quantized;
        }
    }
    std::span<const core::QuantizedMatrix* const> span() const { return {matrices, count}; }
};

} // namespace

// Computes y [M, outFeatures] from x [M, inFeatures]. Only the quantized single-row path hands
// `next` to its kernel; the matrix-matrix and dense paths ignore it.
void LinearWeight::apply(const float* x, std::int64_t M, float* y, core::ThreadPool* pool, Next next) const {
    if (quantized) {
        if (M == 1) {
            const core::QuantizedTarget target{&*quantized, y};
            core::quantizedMatVecs(std::span<const core::QuantizedTarget>(&target, 1), x, pool,
                                   NextMatrices(next).span());
        } else
            core::quantizedMatMul(*quantized, x, M, inFeatures, y, outFeatures, pool);
        return;
    }
    // Dense path: x and W both have row stride inFeatures, y has row stride outFeatures, and no
    // bias is added.
    core::linear(x, M, inFeatures, inFeatures, dense.raw(), dense.dtype(), outFeatures, inFeatures, nullptr,
                 y, outFeatures, pool);
}

// Runs one input through several weights, each writing its own output.
void LinearWeight::applyAll(std::initializer_list<Output> outputs, const float* x, std::int64_t M,
                            core::ThreadPool* pool, Next next) {
    // Dereferences the first output, so `outputs` must not be empty.
    const LinearWeight& first = *outputs.begin()->weight;
    // The combined call needs a single row and at most eight outputs to fit the fixed target
    // array.
    bool together = M == 1 && outputs.size() <= 8; // a fixed array of targets below
    for (const Output& output : outputs) {
        const auto& q = output.weight->quantized;
        // Every weight must be quantized with the same input width, bits and group size as the
        // first; e.g. q, k and v all at 4 bits, group 64, combine, but one dense v sends all of
        // them down the one-by-one path.
        together = together && q && first.quantized && q->cols == first.quantized->cols &&
                   q->bits == first.quantized->bits && q->groupSize == first.quantized->groupSize;
    }
    if (!together) {
        // Fallback: each weight runs alone, and only the last one receives `next`, so it is handed
        // on once.
        for (const Output& output : outputs)
            output.weight->apply(x, M, output.y, pool, &output == std::prev(outputs.end()) ? next : Next{});
        return;
    }
    core::QuantizedTarget targets[8];
    std::size_t count = 0;
    for (const Output& output : outputs)
        targets[count++] = core::QuantizedTarget{&*output.weight->quantized, output.y};
    core::quantizedMatVecs(std::span<const core::QuantizedTarget>(targets, count), x, pool,
                           NextMatrices(next).span());
}

// Writes row `index` of the matrix as inFeatures floats, e.g. one token's embedding; the caller
// keeps index below outFeatures.
void LinearWeight::row(std::int64_t index, float* out) const {
    if (quantized) {
        core::dequantizeRows(*quantized, index, 1, out);
        return;
    }
    const auto* base = static_cast<const unsigned char*>(dense.raw());
    // Example: inFeatures 4096 in bf16 (2 bytes) makes rows of 8192 bytes, so row 3 starts at byte
    // 24576.
    const std::size_t rowBytes = static_cast<std::size_t>(inFeatures) * core::dtypeSize(dense.dtype());
    core::convertToFloat(dense.dtype(), base + static_cast<std::size_t>(index) * rowBytes, out,
                         static_cast<std::size_t>(inFeatures));
}

// Quantized weights report the kernel's weightBytes(); dense weights report the tensor's raw byte
// size.
std::int64_t LinearWeight::bytes() const {
    return quantized ? quantized->weightBytes() : static_cast<std::int64_t>(dense.byteSize());
}

LlamaModel::LlamaModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LlamaModel::~LlamaModel() = default;

const LlamaConfig& LlamaModel::config() const {
    return impl_->config;
}
const core::Tokenizer& LlamaModel::tokenizer() const {
    return *impl_->tokenizer;
}

// Counts the embedding, the separate head only when one was loaded, and the seven projections of
// each layer; norm vectors are left out.
std::int64_t LlamaModel::weightBytes() const {
    std::int64_t total = impl_->embedding.bytes() + (impl_->lmHead ? impl_->lmHead->bytes() : 0);
    for (const LlamaLayer& layer : impl_->layers)
        for (const LinearWeight* w :
             {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down})
            total += w->bytes();
    return total;
}

// Factor 2 covers keys and values. Example: 32 layers, 8 key/value heads, headDim 128 give
// 2*32*8*128*4 = 262144 bytes per position.
std::int64_t LlamaModel::cacheBytesPerPosition() const {
    const LlamaConfig& c = impl_->config;
    // LlamaContext keeps keys and values as floats.
    return 2 * c.layerCount * c.kvHeadCount * c.headDim * static_cast<std::int64_t>(sizeof(float));
}

// Formats the system and user text through the chat template and tokenizes it with the model's
// tokenizer.
Result<std::vector<TokenId>> LlamaModel::chatPrompt(const std::string& system, const std::string& user,
                                                    const std::string& date) const {
    return impl_->chatTemplate.tokens(*impl_->tokenizer, system, user, date);
}

// Loads in a fixed order (config, tokenizer, chat template, weight files, tensors); on any error
// the partly filled Impl is dropped with the returned error.
Result<std::shared_ptr<const LlamaModel>> LlamaModel::load(const std::filesystem::path& folder) {
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    auto config = readLlamaConfig(folder);
    if (!config)
        return config.error();
    impl->config = *config;
    const LlamaConfig& c = impl->config;

    auto tokenizer = core::Tokenizer::fromTokenizerJson(folder / "tokenizer.json");
    if (!tokenizer)
        return tokenizer.error();
    impl->tokenizer = *tokenizer;
    // The tokenizer may have fewer tokens than vocab_size, but not more, since its ids select rows
    // of the embedding and logits.
    if (static_cast<std::int64_t>(impl->tokenizer->vocabularySize()) > c.vocabularySize)
        return core::makeError(
            llamaErrorDomain, LlamaError::invalidConfig,
            "the tokenizer has more tokens (" + std::to_string(impl->tokenizer->vocabularySize()) +
                ") than the model's vocab_size (" + std::to_string(c.vocabularySize) + ")");
    if (c.eosTokenIds.empty())
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               "neither config.json nor generation_config.json names an eos_token_id");
    auto chatTemplate = ChatTemplate::fromTokenizerConfig(folder);
    if (!chatTemplate)
        return chatTemplate.error();
    impl->chatTemplate = *chatTemplate;

    auto weights = core::Safetensors::open(folder.string());
    if (!weights)
        return weights.error();
    impl->weights = std::move(*weights);
    const core::Safetensors& file = impl->weights;

    // Per-layer entries come from the raw config.json; c.quantization supplies the fallback.
    QuantizationPlan plan{c.quantization, nlohmann::json()};
    {
        std::ifstream in(folder / "config.json");
        std::stringstream text;
        text << in.rdbuf();
        // Parsing with exceptions off yields a discarded value on bad text, so a missing or
        // invalid file just leaves overrides null.
        const auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (json.is_object() && json.contains("quantization"))
            plan.overrides = json["quantization"];
    }

    const std::int64_t d = c.hiddenSize;
    const std::int64_t qSize = c.headCount * c.headDim;
    const std::int64_t kvSize = c.kvHeadCount * c.headDim;
    auto embedding = loadLinear(file, "model.embed_tokens", c.vocabularySize, d, plan);
    if (!embedding)
        return embedding.error();
    impl->embedding = std::move(*embedding);
    // A separate head is loaded when the embeddings are untied, or when the file holds lm_head
    // anyway; otherwise lmHead stays empty and weightBytes counts no head.
    if (!c.tieWordEmbeddings || file.contains("lm_head.weight")) {
        auto head = loadLinear(file, "lm_head", c.vocabularySize, d, plan);
        if (!head)
            return head.error();
        impl->lmHead = std::move(*head);
    }
    auto finalNorm = loadVector(file, "model.norm.weight", d);
    if (!finalNorm)
        return finalNorm.error();
    impl->finalNorm = std::move(*finalNorm);

    // The layer count sizes what is built next: it must be the file's, not just any positive number.
    if (const std::int64_t present = file.numberedBlocks("model.layers."); present != c.layerCount)
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               "config.json: num_hidden_layers is " + std::to_string(c.layerCount) +
                                   ", but the weights hold " + std::to_string(present) + " layers");
    impl->layers.resize(static_cast<std::size_t>(c.layerCount));
    for (std::int64_t i = 0; i < c.layerCount; ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        LlamaLayer& layer = impl->layers[static_cast<std::size_t>(i)];
        struct Spec {
            LinearWeight* target;
            const char* name;
            std::int64_t out, in;
        };
        // Example: d 4096, 32 heads, 8 key/value heads, headDim 128 give q and o [4096, 4096] and
        // k and v [1024, 4096].
        const Spec specs[] = {
            {&layer.q, "self_attn.q_proj", qSize, d},
            {&layer.k, "self_attn.k_proj", kvSize, d},
            {&layer.v, "self_attn.v_proj", kvSize, d},
            {&layer.o, "self_attn.o_proj", d, qSize},
            {&layer.gate, "mlp.gate_proj", c.intermediateSize, d},
            {&layer.up, "mlp.up_proj", c.intermediateSize, d},
            {&layer.down, "mlp.down_proj", d, c.intermediateSize},
        };
        for (const Spec& spec : specs) {
            auto linear = loadLinear(file, prefix + spec.name, spec.out, spec.in, plan);
            if (!linear)
                return linear.error();
            *spec.target = std::move(*linear);
        }
        // Both norms are read before checking; the input norm's error is reported first.
        auto inputNorm = loadVector(file, prefix + "input_layernorm.weight", d);
        auto postNorm = loadVector(file, prefix + "post_attention_layernorm.weight", d);
        if (!inputNorm)
            return inputNorm.error();
        if (!postNorm)
            return postNorm.error();
        layer.inputNorm = std::move(*inputNorm);
        layer.postAttentionNorm = std::move(*postNorm);
    }

    // With rope_scaling present, the llama3 scaled frequencies are used; otherwise the plain ones
    // from headDim and theta.
    impl->invFreq = c.ropeScaling
                        ? core::llama3RopeInverseFrequencies(
                              c.headDim, c.ropeTheta, c.ropeScaling->factor, c.ropeScaling->lowFreqFactor,
                              c.ropeScaling->highFreqFactor, c.ropeScaling->originalMaxPositions)
                        : core::ropeInverseFrequencies(c.headDim, c.ropeTheta);
    // The model takes ownership of the Impl and is shared as const.
    return std::shared_ptr<const LlamaModel>(new LlamaModel(std::move(impl)));
}

// Resolves the repository at `revision`, downloads what loading needs, then loads the local
// snapshot; `stop` can cancel both hub calls.
Result<std::shared_ptr<const LlamaModel>> LlamaModel::load(core::HubClient& hub, const std::string& repo,
                                                           const std::string& revision,
                                                           const core::HubProgressCallback& progress,
                                                           std::stop_token stop) {
    // The weights may be one file or shards with an index: ask the hub what the repository holds (offline,
    // the cached snapshot answers).
    auto info = hub.repositoryInfo(repo, revision, stop);
    if (!info)
        return info.error();
    // Only these names are fetched: the configs, the tokenizer files, and either a single weight
    // file or numbered shards with their index.
    std::vector<std::string> files = core::HubClient::matchingFiles(
        *info, {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
                "model.safetensors", "model.safetensors.index.json", "model-*.safetensors"});
    // On success this is the local snapshot folder holding the listed files, which the folder
    // overload then loads.
    auto snapshot = hub.ensureFiles(repo, revision, files, progress, stop);
    if (!snapshot)
        return snapshot.error();
    return load(*snapshot);
}

} // namespace vantaro::engines::llm
