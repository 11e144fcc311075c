/*
 * Runs the Whisper encoder-decoder transformer on the CPU over weights read from safetensors. load
 * opens the file or index, and bind checks each tensor's name, type and shape against the
 * configuration. Large matrices stay as raw pointers into the weights in their file type; biases,
 * norms and position tables are converted to floats. encode turns one mel window into encoder
 * states. prepareDecoder projects those once into per-layer cross-attention caches and zeroed
 * self-attention caches, and each decode call then appends tokens to that DecoderState and returns
 * logits for the requested rows. Parallel work runs on the given pool or on the shared one.
 */
#include "engines/speech/WhisperModel.h"

#include "engines/core/Kernels.h"
#include "engines/core/ThreadPool.h"
#include "engines/speech/Gelu.h"
#include "engines/speech/Whisper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantaro::engines::speech {

namespace {

constexpr float layerNormEps = 1e-5f;

core::Error modelError(const std::string& message) {
    return core::makeError(whisperErrorDomain, WhisperError::inconsistentModel, message);
}

// Formats a shape for error messages: {4, 80, 3} gives "[4, 80, 3]".
std::string shapeText(const core::Tensor::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

} // namespace

WhisperModel::WhisperModel(WhisperConfig config, core::Safetensors weights, core::ThreadPool* pool)
    : config_(std::move(config)), weights_(std::move(weights)), pool_(pool) {}

// When both exist, the sharded index takes precedence over a single model.safetensors.
core::Result<std::shared_ptr<const WhisperModel>>
WhisperModel::load(const WhisperConfig& config, const std::filesystem::path& folder, core::ThreadPool* pool) {
    std::filesystem::path source = folder / "model.safetensors.index.json";
    if (!std::filesystem::exists(source))
        source = folder / "model.safetensors";
    if (!std::filesystem::exists(source))
        return core::makeError(whisperErrorDomain, WhisperError::missingFile,
                               "The model folder " + folder.string() + " holds no model.safetensors");
    auto weights = core::Safetensors::open(source.string());
    if (!weights)
        return weights.error();
    // bind stores raw pointers into weights_, so it must run only after the weights have been
    // moved into the model that keeps them alive.
    std::shared_ptr<WhisperModel> model(new WhisperModel(config, std::move(weights).value(), pool));
    if (auto bound = model->bind(); !bound)
        return bound.error();
    return std::shared_ptr<const WhisperModel>(std::move(model));
}

core::Result<void> WhisperModel::bind() {
    // The published exports name tensors "model.encoder..." ; some conversions drop the "model." prefix.
    const std::string prefix = weights_.contains("model.encoder.conv1.weight") ? "model." : "";
    const std::int64_t d = config_.width;

    // A tensor is accepted only when it exists, has a float weight type and has exactly the
    // expected shape; otherwise an error names the full tensor.
    auto find = [&](const std::string& name, const core::Tensor::Shape& shape) -> core::Result<core::Tensor> {
        auto tensor = weights_.tensor(prefix + name);
        if (!tensor)
            return modelError("The model weights lack the tensor " + prefix + name);
        if (!core::isFloatWeightType(tensor->dtype()))
            return modelError("The tensor " + prefix + name + " has the unsupported type " +
                              std::string(core::dtypeName(tensor->dtype())));
        if (tensor->shape() != shape)
            return modelError("The tensor " + prefix + name + " has the shape " + shapeText(tensor->shape()) +
                              ", the configuration needs " + shapeText(shape));
        return tensor;
    };
    // Small tensors are copied to f32 once here; the large matrices stay in the file's type and
    // are converted inside the kernels.
    auto toFloats = [](const core::Tensor& t) {
        std::vector<float> out(static_cast<std::size_t>(t.numel()));
        core::convertToFloat(t.dtype(), t.raw(), out.data(), out.size());
        return out;
    };
    // Weights are laid out [out, in], one row per output. Only the bias is copied; the weight
    // pointer stays valid as long as weights_ does.
    auto bindLinear = [&](Linear& l, const std::string& name, std::int64_t out, std::int64_t in,
                          bool hasBias) -> core::Result<void> {
        auto w = find(name + ".weight", {out, in});
        if (!w)
            return w.error();
        l.weight = w->raw();
        l.type = w->dtype();
        l.out = out;
        l.in = in;
        if (hasBias) {
            auto b = find(name + ".bias", {out});
            if (!b)
                return b.error();
            l.bias = toFloats(*b);
        }
        return {};
    };
    auto bindNorm = [&](Norm& n, const std::string& name) -> core::Result<void> {
        auto g = find(name + ".weight", {d});
        if (!g)
            return g.error();
        auto b = find(name + ".bias", {d});
        if (!b)
            return b.error();
        n.gamma = toFloats(*g);
        n.beta = toFloats(*b);
        return {};
    };
    auto bindAttention = [&](Linear& q, Linear& k, Linear& v, Linear& o,
                             const std::string& name) -> core::Result<void> {
        // k_proj is bound without a bias, so no k_proj.bias is looked up and that layer's bias
        // stays empty.
        for (auto [linear, part, bias] : {std::tuple{&q, "q_proj", true}, std::tuple{&k, "k_proj", false},
                                          std::tuple{&v, "v_proj", true}, std::tuple{&o, "out_proj", true}})
            if (auto r = bindLinear(*linear, name + "." + part, d, d, bias); !r)
                return r;
        return {};
    };

#define VANTARO_TRY(expr)                                                                                    \
    if (auto r = (expr); !r)                                                                                 \
    return r.error()

    // The layer counts size what is built below: they must be the file's.
    for (const auto& [part, count] :
         {std::pair{"encoder", config_.encoderLayers}, std::pair{"decoder", config_.decoderLayers}}) {
        // Builds fail when the file holds more or fewer numbered blocks than the configuration
        // names, so extra layers are never silently ignored.
        const std::int64_t present = weights_.numberedBlocks(prefix + part + ".layers.");
        if (present != count)
            return modelError(std::string("The configuration names ") + std::to_string(count) + " " + part +
                              " layers, but the model weights hold " + std::to_string(present));
    }

    // Encoder stem and positions.
    auto conv1 = find("encoder.conv1.weight", {d, config_.melBins, 3});
    VANTARO_TRY(conv1);
    conv1Weight_ = conv1->raw();
    conv1Type_ = conv1->dtype();
    auto conv1Bias = find("encoder.conv1.bias", {d});
    VANTARO_TRY(conv1Bias);
    conv1Bias_ = toFloats(*conv1Bias);
    auto conv2 = find("encoder.conv2.weight", {d, d, 3});
    VANTARO_TRY(conv2);
    conv2Weight_ = conv2->raw();
    conv2Type_ = conv2->dtype();
    auto conv2Bias = find("encoder.conv2.bias", {d});
    VANTARO_TRY(conv2Bias);
    conv2Bias_ = toFloats(*conv2Bias);
    auto encoderPositions = find("encoder.embed_positions.weight", {config_.audioPositions, d});
    VANTARO_TRY(encoderPositions);
    encoderPositions_ = toFloats(*encoderPositions);

    encoderLayers_.resize(static_cast<std::size_t>(config_.encoderLayers));
    for (int i = 0; i < config_.encoderLayers; ++i) {
        Layer& layer = encoderLayers_[static_cast<std::size_t>(i)];
        const std::string name = "encoder.layers." + std::to_string(i);
        VANTARO_TRY(bindNorm(layer.attentionNorm, name + ".self_attn_layer_norm"));
        VANTARO_TRY(bindAttention(layer.query, layer.key, layer.value, layer.output, name + ".self_attn"));
        VANTARO_TRY(bindNorm(layer.ffnNorm, name + ".final_layer_norm"));
        VANTARO_TRY(bindLinear(layer.fc1, name + ".fc1", config_.encoderFfn, d, true));
        VANTARO_TRY(bindLinear(layer.fc2, name + ".fc2", d, config_.encoderFfn, true));
    }
    VANTARO_TRY(bindNorm(encoderNorm_, "encoder.layer_norm"));

    // Decoder.
    auto embedding = find("decoder.embed_tokens.weight", {config_.vocabSize, d});
    VANTARO_TRY(embedding);
    tokenEmbedding_ = embedding->raw();
    tokenEmbeddingType_ = embedding->dtype();
    auto decoderPositions = find("decoder.embed_positions.weight", {config_.textPositions, d});
    VANTARO_TRY(decoderPositions);
    decoderPositions_ = toFloats(*decoderPositions);
    decoderLayers_.resize(static_cast<std::size_t>(config_.decoderLayers));
    for (int i = 0; i < config_.decoderLayers; ++i) {
        Layer& layer = decoderLayers_[static_cast<std::size_t>(i)];
        const std::string name = "decoder.layers." + std::to_string(i);
        VANTARO_TRY(bindNorm(layer.attentionNorm, name + ".self_attn_layer_norm"));
        VANTARO_TRY(bindAttention(layer.query, layer.key, layer.value, layer.output, name + ".self_attn"));
        VANTARO_TRY(bindNorm(layer.crossNorm, name + ".encoder_attn_layer_norm"));
        VANTARO_TRY(bindAttention(layer.crossQuery, layer.crossKey, layer.crossValue, layer.crossOutput,
                                  name + ".encoder_attn"));
        VANTARO_TRY(bindNorm(layer.ffnNorm, name + ".final_layer_norm"));
        VANTARO_TRY(bindLinear(layer.fc1, name + ".fc1", config_.decoderFfn, d, true));
        VANTARO_TRY(bindLinear(layer.fc2, name + ".fc2", d, config_.decoderFfn, true));
    }
    VANTARO_TRY(bindNorm(decoderNorm_, "decoder.layer_norm"));
#undef VANTARO_TRY

    // A separate output projection must be the tied embedding: the engine multiplies with the embedding.
    if (weights_.contains("proj_out.weight")) {
        const core::SafetensorsEntry* entry = weights_.entry("proj_out.weight");
        if (entry->shape != core::Tensor::Shape{config_.vocabSize, d})
            return modelError("The tensor proj_out.weight has the shape " + shapeText(entry->shape) +
                              ", the configuration needs " + shapeText({config_.vocabSize, d}));
    }
    return {};
}

// Computes y = x Wᵀ + b for `rows` rows, with products at the requested precision, on this model's
// pool.
void WhisperModel::linear(const Linear& layer, const float* x, std::int64_t rows, float* y,
                          core::Products products) const {
    core::linear(x, rows, layer.in, layer.in, layer.weight, layer.type, layer.out, layer.in,
                 layer.bias.empty() ? nullptr : layer.bias.data(), y, layer.out, pool_, products);
}

// Runs several projections of the same input. Above 16 rows each gets its own call. Otherwise one
// parallelFor covers the outputs of all layers laid end to end, in chunks of 16. Each chunk is
// mapped back to a slice of each layer's weight rows, bias and output columns. For example, with
// q, k and v of 384 outputs each, the chunk [380, 396) gives q outputs 380–383 and k outputs 0–11.
void WhisperModel::linearGroup(std::initializer_list<std::pair<const Linear*, float*>> layers, const float* x,
                               std::int64_t rows) const {
    // Few rows read each weight once: one job over all output rows of all layers. Kernel calls made inside
    // the job run on its thread.
    if (rows > 16) {
        for (const auto& [layer, y] : layers)
            linear(*layer, x, rows, y);
        return;
    }
    std::int64_t total = 0;
    for (const auto& [layer, y] : layers)
        total += layer->out;
    pool().parallelFor(total, 16, [&](std::int64_t begin, std::int64_t end) {
        std::int64_t offset = 0;
        for (const auto& [layer, y] : layers) {
            const std::int64_t from = std::max(begin, offset) - offset;
            const std::int64_t to = std::min(end, offset + layer->out) - offset;
            offset += layer->out;
            if (from >= to)
                continue;
            // The slice starts `from` weight rows in, and each row holds `in` elements of the
            // weight's type.
            const auto* weight = static_cast<const std::byte*>(layer->weight) +
                                 static_cast<std::size_t>(from * layer->in) * core::dtypeSize(layer->type);
            core::linear(x, rows, layer->in, layer->in, weight, layer->type, to - from, layer->in,
                         layer->bias.empty() ? nullptr : layer->bias.data() + from, y + from, layer->out,
                         &pool());
        }
    });
}

// Layer norm row by row; below 16 rows it stays on this thread, otherwise blocks of 16 rows go to
// the pool.
void WhisperModel::norm(const Norm& n, const float* x, float* y, std::int64_t rows) const {
    const std::int64_t d = config_.width;
    auto run = [&](std::int64_t begin, std::int64_t end) {
        core::layerNorm(x + begin * d, d, y + begin * d, d, end - begin, d, n.gamma.data(), n.beta.data(),
                        layerNormEps);
    };
    if (rows < 16)
        run(0, rows);
    else
        pool().parallelFor(rows, 16, run);
}

core::ThreadPool& WhisperModel::pool() const {
    return pool_ ? *pool_ : core::ThreadPool::shared();
}

// Below 65536 elements the pool's hand-over costs more than it saves, so GELU runs inline; larger
// arrays are split into chunks of 16384.
void WhisperModel::parallelGelu(float* x, std::int64_t n) const {
    if (n < 65536)
        return geluInPlace(x, n);
    pool().parallelFor(n, 16384,
                       [&](std::int64_t begin, std::int64_t end) { geluInPlace(x + begin, end - begin); });
}

void WhisperModel::parallelAdd(float* y, const float* x, std::int64_t n) const {
    if (n < 65536)
        return core::addInPlace(y, x, n);
    pool().parallelFor(n, 16384, [&](std::int64_t begin, std::int64_t end) {
        core::addInPlace(y + begin, x + begin, end - begin);
    });
}

// Bidirectional attention over all `tokens` (the encoder): one job per head and block of query rows computes
// scores = Q Kᵀ / sqrt(dh), the row softmax and out = P V with single-threaded products, so a layer costs one
// hand-over to the pool, and 20 heads still spread evenly over 8 threads.
void WhisperModel::selfAttentionFull(const float* q, const float* k, const float* v, std::int64_t tokens,
                                     int heads, float* out) const {
    const std::int64_t d = config_.width;
    const std::int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::int64_t blocks = std::max<std::int64_t>(1, std::min<std::int64_t>(4, tokens / 128));
    const std::int64_t blockRows = (tokens + blocks - 1) / blocks;
    pool().parallelFor(heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        // Per job, not per thread: a few MB that should not outlive the pass. Left uninitialised: the product
        // overwrites it.
        const std::unique_ptr<float[]> scores(new float[static_cast<std::size_t>(blockRows * tokens)]);
        for (std::int64_t job = begin; job < end; ++job) {
            const std::int64_t h = job / blocks;
            const std::int64_t first = (job % blocks) * blockRows;
            const std::int64_t rows = std::min(blockRows, tokens - first);
            // A trailing block can be empty when blocks × blockRows overshoots the token count.
            if (rows <= 0)
                continue;
            core::sgemm(false, true, rows, tokens, dh, scale, q + first * d + h * dh, d, k + h * dh, d, 0.0f,
                        scores.get(), tokens, &pool());
            core::softmax(scores.get(), rows, tokens, tokens);
            core::sgemm(false, false, rows, dh, tokens, 1.0f, scores.get(), tokens, v + h * dh, d, 0.0f,
                        out + first * d + h * dh, d, &pool());
        }
    });
}

// Encodes one mel window of config melBins rows. conv1 (kernel 3, stride 1, padding 1) keeps the
// frame count and conv2 (stride 2) halves it, so 3000 frames give 1500 tokens. Each layer is a
// pre-norm residual block: attention, then a GELU feed-forward, each added back onto x.
std::vector<float> WhisperModel::encode(std::span<const float> mel, std::stop_token stop) const {
    const std::int64_t d = config_.width;
    constexpr core::Products bf16 = core::Products::bf16;
    const std::int64_t frames = static_cast<std::int64_t>(mel.size()) / config_.melBins;
    const std::int64_t t1 = core::convOutputLength(frames, 3, 1, 1);
    std::vector<float> stem(static_cast<std::size_t>(t1 * d));
    core::conv1d(mel.data(), frames, config_.melBins, true, conv1Weight_, conv1Type_, d, 3, conv1Bias_.data(),
                 1, 1, stem.data(), pool_, bf16);
    parallelGelu(stem.data(), static_cast<std::int64_t>(stem.size()));
    const std::int64_t tokens = core::convOutputLength(t1, 3, 2, 1);
    std::vector<float> x(static_cast<std::size_t>(tokens * d));
    core::conv1d(stem.data(), t1, d, false, conv2Weight_, conv2Type_, d, 3, conv2Bias_.data(), 2, 1, x.data(),
                 pool_, bf16);
    parallelGelu(x.data(), static_cast<std::int64_t>(x.size()));
    // Only as many position rows as the table holds are added; tokens beyond audioPositions get
    // none.
    const std::int64_t positions = std::min<std::int64_t>(tokens, config_.audioPositions);
    parallelAdd(x.data(), encoderPositions_.data(), positions * d);
    // The stem is not needed once conv2 has run, and releasing it lowers peak memory during the
    // layers.
    stem = {};

    const std::size_t n = static_cast<std::size_t>(tokens * d);
    // One set of buffers serves every layer; each step fully overwrites its output before reading
    // it.
    std::vector<float> r(n), q(n), k(n), v(n), attended(n);
    std::vector<float> hidden(static_cast<std::size_t>(tokens * config_.encoderFfn));
    for (const Layer& layer : encoderLayers_) {
        // Cancellation is checked between layers, and an empty vector tells callers the pass was
        // cancelled.
        if (stop.stop_requested())
            return {};
        norm(layer.attentionNorm, x.data(), r.data(), tokens);
        linear(layer.query, r.data(), tokens, q.data(), bf16);
        linear(layer.key, r.data(), tokens, k.data(), bf16);
        linear(layer.value, r.data(), tokens, v.data(), bf16);
        selfAttentionFull(q.data(), k.data(), v.data(), tokens, config_.encoderHeads, attended.data());
        linear(layer.output, attended.data(), tokens, r.data(), bf16);
        parallelAdd(x.data(), r.data(), static_cast<std::int64_t>(n));

        norm(layer.ffnNorm, x.data(), r.data(), tokens);
        linear(layer.fc1, r.data(), tokens, hidden.data(), bf16);
        parallelGelu(hidden.data(), static_cast<std::int64_t>(hidden.size()));
        linear(layer.fc2, hidden.data(), tokens, r.data(), bf16);
        parallelAdd(x.data(), r.data(), static_cast<std::int64_t>(n));
    }
    norm(encoderNorm_, x.data(), x.data(), tokens);
    return x;
}

// Builds one window's decoder state. Cross keys are stored as f16 in [heads][frames][dh] and cross
// values transposed as [heads][dh][frames]. The self-attention caches are f32, zeroed,
// textPositions rows each, laid out [heads][capacity][dh] for keys and [heads][dh][capacity] for
// values. The transposed values let decode compute P·V with the same kernel as q·Kᵀ.
WhisperModel::DecoderState WhisperModel::prepareDecoder(std::span<const float> encoded) const {
    const std::int64_t d = config_.width;
    const std::int64_t heads = config_.decoderHeads, dh = d / heads;
    const std::int64_t frames = static_cast<std::int64_t>(encoded.size()) / d;
    DecoderState state;
    state.frames = frames;
    const std::size_t layers = decoderLayers_.size();
    state.crossKeys.resize(layers);
    state.crossValues.resize(layers);
    state.selfKeys.resize(layers);
    state.selfValues.resize(layers);
    // The state is 400 MB for the large model: allocated and cleared on all threads, one layer per job,
    // rather than on this one while the others wait.
    const std::size_t crossSize = static_cast<std::size_t>(frames * d);
    const std::size_t selfSize = static_cast<std::size_t>(config_.textPositions * d);
    pool().parallelFor(static_cast<std::int64_t>(layers), 1, [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            state.crossKeys[i].resize(crossSize);
            state.crossValues[i].resize(crossSize);
            state.selfKeys[i].assign(selfSize, 0.0f);
            state.selfValues[i].assign(selfSize, 0.0f);
        }
    });
    // Frames per job of the conversion to the per-head layouts: 20 heads alone would leave threads idle
    // (three rounds on eight threads); a tile of 64 frames keeps the strided reads of Vᵀ in the cache.
    constexpr std::int64_t tile = 64;
    // For 1500 frames, 24 tiles of 64 frames each; with 6 heads that makes 144 jobs per layer.
    const std::int64_t tiles = (frames + tile - 1) / tile;
    std::vector<float> keys(crossSize), values(crossSize);
    // Each layer's projections run over all frames in f32 first, then are converted into the
    // head-major f16 layouts.
    for (std::size_t i = 0; i < layers; ++i) {
        linear(decoderLayers_[i].crossKey, encoded.data(), frames, keys.data(), core::Products::bf16);
        linear(decoderLayers_[i].crossValue, encoded.data(), frames, values.data(), core::Products::bf16);
        std::uint16_t* k = state.crossKeys[i].data();
        std::uint16_t* v = state.crossValues[i].data();
        pool().parallelFor(heads * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
            std::vector<float> transposed(static_cast<std::size_t>(tile));
            for (std::int64_t job = begin; job < end; ++job) {
                const std::int64_t h = job / tiles;
                const std::int64_t t0 = (job % tiles) * tile, t1 = std::min(frames, t0 + tile);
                for (std::int64_t t = t0; t < t1; ++t)
                    core::convertFromFloat(keys.data() + t * d + h * dh, core::DType::f16,
                                           k + (h * frames + t) * dh, static_cast<std::size_t>(dh));
                // Values are gathered one channel at a time across the tile's frames, so each f16
                // write is contiguous along frames.
                for (std::int64_t c = 0; c < dh; ++c) {
                    for (std::int64_t t = t0; t < t1; ++t)
                        transposed[static_cast<std::size_t>(t - t0)] =
                            values[static_cast<std::size_t>(t * d + h * dh + c)];
                    core::convertFromFloat(transposed.data(), core::DType::f16,
                                           v + (h * dh + c) * frames + t0, static_cast<std::size_t>(t1 - t0));
                }
            }
        });
    }
    return state;
}

// Appends `tokens` at positions state.length onward, updates both self-attention caches and
// returns logits only for `logitRows`, which index into this batch. Logits are written row-major,
// [logitRows.size()][vocabSize]. An empty batch or one that would pass textPositions writes zero
// logits and leaves the state unchanged.
void WhisperModel::decode(DecoderState& state, std::span<const int> tokens, std::span<const int> logitRows,
                          float* logits) const {
    const std::int64_t d = config_.width;
    const std::int64_t count = static_cast<std::int64_t>(tokens.size());
    const std::int64_t first = state.length;
    const std::int64_t heads = config_.decoderHeads;
    const std::int64_t dh = d / heads;
    const std::int64_t capacity = config_.textPositions;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::size_t elementSize = core::dtypeSize(tokenEmbeddingType_);
    if (count == 0 || first + count > capacity) {
        // Past the decoder's context: callers stop before this; answer nothing rather than write past the
        // cache.
        std::fill_n(logits, logitRows.size() * static_cast<std::size_t>(config_.vocabSize), 0.0f);
        return;
    }

    std::vector<float> x(static_cast<std::size_t>(count * d));
    for (std::int64_t t = 0; t < count; ++t) {
        // Token ids are clamped into the vocabulary, so an out-of-range id reads the first or last
        // embedding row instead of memory past the table.
        const int token = std::clamp(tokens[static_cast<std::size_t>(t)], 0, config_.vocabSize - 1);
        core::convertToFloat(tokenEmbeddingType_,
                             static_cast<const std::byte*>(tokenEmbedding_) +
                                 static_cast<std::size_t>(token * d) * elementSize,
                             x.data() + t * d, static_cast<std::size_t>(d));
        // The position row is the absolute position first + t, so later calls continue where the
        // cache left off.
        core::addInPlace(x.data() + t * d, decoderPositions_.data() + (first + t) * d, d);
    }

    const std::size_t n = static_cast<std::size_t>(count * d);
    std::vector<float> r(n), q(n), k(n), v(n), attended(n);
    std::vector<float> hidden(static_cast<std::size_t>(count * config_.decoderFfn));

    // One head's attention: scores = q Kᵀ * scale over `keys` keys (K [keys, dh] rows with stride ldk),
    // causal mask when `causalOffset` >= 0 (query t sees keys <= causalOffset + t), softmax, out = P V with
    // V given transposed (Vᵀ [dh, keys] rows with stride ldv). Runs inside a per-head job: the nested kernel
    // calls stay on this thread.
    auto attendHead = [&](std::int64_t h, const void* keys, const void* valuesT, core::DType type,
                          std::int64_t keyCount, std::int64_t ldv, std::int64_t causalOffset) {
        // The scratch vectors are per thread and reused across calls; resizing keeps the capacity
        // already grown.
        thread_local std::vector<float> scores, queries, output;
        scores.resize(static_cast<std::size_t>(count * keyCount));
        queries.resize(static_cast<std::size_t>(count * dh));
        output.resize(static_cast<std::size_t>(count * dh));
        // The 1/sqrt(dh) scale is folded into the queries, so the scores need no extra pass.
        for (std::int64_t t = 0; t < count; ++t)
            for (std::int64_t c = 0; c < dh; ++c)
                queries[static_cast<std::size_t>(t * dh + c)] =
                    q[static_cast<std::size_t>(t * d + h * dh + c)] * scale;
        // The keys act as a [keyCount, dh] weight matrix, so this linear call yields q·Kᵀ; the
        // later call does the same for P·V, with Vᵀ rows strided by ldv.
        core::linear(queries.data(), count, dh, dh, keys, type, keyCount, dh, nullptr, scores.data(),
                     keyCount, &pool());
        // Query t sees keys up to causalOffset + t. With first = 5 and count = 2, query 0 sees
        // keys 0–5 and query 1 sees keys 0–6.
        if (causalOffset >= 0)
            for (std::int64_t t = 0; t < count; ++t)
                for (std::int64_t j = causalOffset + t + 1; j < keyCount; ++j)
                    scores[static_cast<std::size_t>(t * keyCount + j)] =
                        -std::numeric_limits<float>::infinity();
        core::softmax(scores.data(), count, keyCount, keyCount);
        core::linear(scores.data(), count, keyCount, keyCount, valuesT, type, dh, ldv, nullptr, output.data(),
                     dh, &pool());
        for (std::int64_t t = 0; t < count; ++t)
            std::copy_n(output.data() + t * dh, dh, attended.data() + t * d + h * dh);
    };

    for (std::size_t i = 0; i < decoderLayers_.size(); ++i) {
        const Layer& layer = decoderLayers_[i];
        float* cacheK = state.selfKeys[i].data();   // [heads][capacity][dh]
        float* cacheV = state.selfValues[i].data(); // [heads][dh][capacity]
        norm(layer.attentionNorm, x.data(), r.data(), count);
        linearGroup({{&layer.query, q.data()}, {&layer.key, k.data()}, {&layer.value, v.data()}}, r.data(),
                    count);
        // The new keys and values are scattered into the caches at positions first + t before
        // attention, so each query also sees its own token.
        for (std::int64_t t = 0; t < count; ++t)
            for (std::int64_t h = 0; h < heads; ++h)
                for (std::int64_t c = 0; c < dh; ++c) {
                    const std::size_t from = static_cast<std::size_t>(t * d + h * dh + c);
                    cacheK[(h * capacity + first + t) * dh + c] = k[from];
                    cacheV[(h * dh + c) * capacity + first + t] = v[from];
                }
        const std::int64_t keyCount = first + count;
        pool().parallelFor(heads, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t h = begin; h < end; ++h)
                attendHead(h, cacheK + h * capacity * dh, cacheV + h * dh * capacity, core::DType::f32,
                           keyCount, capacity, first);
        });
        linear(layer.output, attended.data(), count, r.data());
        core::addInPlace(x.data(), r.data(), static_cast<std::int64_t>(n));

        norm(layer.crossNorm, x.data(), r.data(), count);
        linear(layer.crossQuery, r.data(), count, q.data());
        const std::int64_t frames = state.frames;
        const std::uint16_t* crossK = state.crossKeys[i].data();
        const std::uint16_t* crossV = state.crossValues[i].data();
        pool().parallelFor(heads, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t h = begin; h < end; ++h)
                attendHead(h, crossK + h * frames * dh, crossV + h * dh * frames, core::DType::f16, frames,
                           frames, -1);
        });
        linear(layer.crossOutput, attended.data(), count, r.data());
        core::addInPlace(x.data(), r.data(), static_cast<std::int64_t>(n));

        norm(layer.ffnNorm, x.data(), r.data(), count);
        linear(layer.fc1, r.data(), count, hidden.data());
        // GELU runs unthreaded here because decode handles only a few rows per call.
        geluInPlace(hidden.data(), static_cast<std::int64_t>(hidden.size()));
        linear(layer.fc2, hidden.data(), count, r.data());
        core::addInPlace(x.data(), r.data(), static_cast<std::int64_t>(n));
    }
    // The length advances only after every layer has written its cache rows.
    state.length = static_cast<int>(first + count);

    // Only the requested rows get the final norm and the vocabulary projection, which multiplies
    // with the tied token embedding.
    std::vector<float> rows(logitRows.size() * static_cast<std::size_t>(d));
    for (std::size_t i = 0; i < logitRows.size(); ++i)
        norm(decoderNorm_, x.data() + static_cast<std::int64_t>(logitRows[i]) * d, rows.data() + i * d, 1);
    core::linear(rows.data(), static_cast<std::int64_t>(logitRows.size()), d, d, tokenEmbedding_,
                 tokenEmbeddingType_, config_.vocabSize, d, nullptr, logits, config_.vocabSize, pool_);
}

} // namespace vantaro::engines::speech
