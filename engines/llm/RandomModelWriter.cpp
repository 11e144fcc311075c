/*
 * Writes a small Llama-style model folder with random weights: config.json,
 * generation_config.json, tokenizer.json, tokenizer_config.json and model.safetensors.
 * writeRandomModel first fills in a default vocabulary size and head size and places the
 * special-token ids, then writes the four JSON files. After that it draws every weight from one
 * seeded Random in a fixed order: embedding, lm_head, final norm, then each layer's projections
 * and norms. Each matrix is either affine-quantized in blocks of rows or stored as dense f16.
 */
#include "engines/llm/Llama.h"

#include "engines/core/ByteLevel.h"
#include "engines/core/Float16.h"
#include "engines/core/Kernels.h"
#include "engines/core/PreTokenizer.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/Safetensors.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

namespace vantaro::engines::llm {

namespace {

using nlohmann::json;

// xorshift64*: fast, reproducible weights for generated models.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float uniform(float scale) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        const std::uint64_t bits = state_ * 0x2545F4914F6CDD1Dull;
        // The top 24 bits of the scrambled state give an integer in [0, 2^24). Dividing by 2^24
        // maps it to [0, 1), and "* 2 - 1" maps that to [-1, 1) before scaling. For example, bits
        // >> 40 = 2^23 gives 0.5 * 2 - 1 = 0.
        return (static_cast<float>(bits >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
    }

private:
    std::uint64_t state_;
};

// The special tokens of the Llama 3 family, by offset from the first special id.
const std::vector<std::pair<std::string, int>> kSpecials = {
    {"<|begin_of_text|>", 0},   {"<|end_of_text|>", 1},   {"<|finetune_right_pad_id|>", 4},
    {"<|start_header_id|>", 6}, {"<|end_header_id|>", 7}, {"<|eom_id|>", 8},
    {"<|eot_id|>", 9},          {"<|python_tag|>", 10},
};
// The special ids cover offsets 0 through 10 from the first special id, because the largest offset
// in kSpecials is 10. Offsets 2, 3 and 5 get no added token.
constexpr int kSpecialSpan = 11;

// A few merges so that encoding exercises BPE; spelled in byte-level characters.
const std::vector<std::pair<std::string, std::string>> kMerges = {
    {"Ġ", "t"}, {"h", "e"}, {"Ġt", "he"}, {"i", "n"}, {"e", "r"}, {"a", "n"}, {"Ġ", "a"}, {"o", "n"},
};

Error writeError(const std::filesystem::path& path) {
    // Write failures are reported under the missingFile code with the offending path.
    return core::makeError(llamaErrorDomain, LlamaError::missingFile, "cannot write " + path.string());
}

Result<void> writeJson(const std::filesystem::path& path, const json& value) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << value.dump(2);
    // The stream state is checked after the dump, so a file that failed to open and a failed write
    // both return the error.
    if (!out)
        return writeError(path);
    return {};
}

// A [rows, cols] weight: quantized in row blocks (so a large embedding never exists in f32 as a whole), or
// dense f16 for an unquantized model.
Result<void> addLinear(std::map<std::string, core::Tensor>& tensors, const std::string& name,
                       std::int64_t rows, std::int64_t cols,
                       const std::optional<LlamaConfig::Quantization>& q, Random& random, float scale) {
    // Unquantized models store dense f16, filled in row-major order with one draw per element.
    if (!q) {
        core::Tensor w = core::Tensor::zeros(core::DType::f16, {rows, cols});
        auto* data = w.data<std::uint16_t>();
        for (std::int64_t i = 0; i < rows * cols; ++i)
            data[i] = core::floatToHalf(random.uniform(scale));
        tensors[name + ".weight"] = w;
        return {};
    }
    // The row is packed into 32-bit words and split into groups. For example, cols 64 with 4 bits
    // gives 8 words per row, and groupSize 32 gives 2 scale/bias pairs per row.
    const std::int64_t words = cols * q->bits / 32;
    const std::int64_t groups = cols / q->groupSize;
    core::Tensor weight = core::Tensor::zeros(core::DType::u32, {rows, words});
    core::Tensor scales = core::Tensor::zeros(core::DType::f16, {rows, groups});
    core::Tensor biases = core::Tensor::zeros(core::DType::f16, {rows, groups});
    const std::int64_t block = 1024;
    std::vector<float> values;
    // Rows are quantized 1024 at a time, so 2500 rows run as 1024, 1024 and 452. Values are drawn
    // row-major within each block, so every element gets the same draw as it would if the whole
    // matrix were drawn at once.
    for (std::int64_t first = 0; first < rows; first += block) {
        const std::int64_t count = std::min(block, rows - first);
        values.resize(static_cast<std::size_t>(count * cols));
        for (float& v : values)
            v = random.uniform(scale);
        auto part = core::quantizeAffine(values.data(), count, cols, q->bits, q->groupSize, core::DType::f16);
        if (!part)
            return part.error();
        // Each block's packed rows land at row offset first. This relies on quantizeAffine
        // returning row-major output with the same words and groups per row as the full tensors.
        std::memcpy(weight.data<std::uint32_t>() + first * words, part->weight.raw(),
                    part->weight.byteSize());
        std::memcpy(scales.data<std::uint16_t>() + first * groups, part->scales.raw(),
                    part->scales.byteSize());
        std::memcpy(biases.data<std::uint16_t>() + first * groups, part->biases.raw(),
                    part->biases.byteSize());
    }
    tensors[name + ".weight"] = weight;
    tensors[name + ".scales"] = scales;
    tensors[name + ".biases"] = biases;
    return {};
}

void addNorm(std::map<std::string, core::Tensor>& tensors, const std::string& name, std::int64_t size,
             Random& random) {
    core::Tensor w = core::Tensor::zeros(core::DType::f16, {size});
    auto* data = w.data<std::uint16_t>();
    for (std::int64_t i = 0; i < size; ++i)
        data[i] = core::floatToHalf(1.0f + random.uniform(0.1f));
    tensors[name] = w;
}

json tokenizerJson(std::int64_t firstSpecial) {
    json vocab = json::object();
    // Ids 0 to 255 are the byte-level characters of the 256 bytes. Each merge result then takes
    // the next id, so "Ġt" is 256, "he" is 257 and "Ġthe" is 258, up to "on" at 263.
    for (int b = 0; b < 256; ++b)
        vocab[core::ByteLevel::encodeByte(static_cast<unsigned char>(b))] = b;
    json merges = json::array();
    int id = 256;
    for (const auto& [a, b] : kMerges) {
        vocab[a + b] = id++;
        merges.push_back(a + " " + b);
    }
    json added = json::array();
    for (const auto& [name, offset] : kSpecials)
        added.push_back({{"id", firstSpecial + offset},
                         {"content", name},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    // Pre-tokenization splits text with the Llama 3 pattern first. The ByteLevel step then maps
    // bytes without its own regex, and the model section sets ignore_merges.
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers", json::array({{{"type", "Split"},
                                          {"pattern", {{"Regex", core::PreTokenizer::llama3Pattern}}},
                                          {"behavior", "Isolated"},
                                          {"invert", false}},
                                         {{"type", "ByteLevel"},
                                          {"add_prefix_space", false},
                                          {"trim_offsets", true},
                                          {"use_regex", false}}})}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", true},
          {"vocab", vocab},
          {"merges", merges}}},
    };
}

} // namespace

Result<void> writeRandomModel(const std::filesystem::path& folder, const RandomModelSpec& spec) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    LlamaConfig c = spec.config;
    // With the 8 merges, ordinary is 264, the ids below which only bytes and merges live.
    const std::int64_t ordinary = 256 + static_cast<std::int64_t>(kMerges.size());
    // Large vocabularies keep the family's layout (specials in the last 256 ids); tiny ones put them right
    // after the ordinary tokens.
    if (c.vocabularySize == 0)
        c.vocabularySize = ordinary + kSpecialSpan;
    // For a vocabulary of 128256, specials start at 128000. For the default of 275 (264 + 11),
    // they start at 264 and end at 274.
    const std::int64_t firstSpecial = c.vocabularySize >= 512 ? c.vocabularySize - 256 : ordinary;
    // The check rejects any vocabulary that cannot hold all 11 special ids past the ordinary ones.
    // A vocabulary of 270 gives 264 + 11 = 275 > 270 and is rejected; 600 gives specials from 344.
    if (firstSpecial + kSpecialSpan > c.vocabularySize || firstSpecial < ordinary)
        return core::makeError(llamaErrorDomain, LlamaError::invalidConfig,
                               "vocab_size too small for the tokenizer");
    if (c.headDim == 0)
        c.headDim = c.hiddenSize / c.headCount;
    // The end-of-sequence ids are offsets 1, 8 and 9: end_of_text, eom_id and eot_id.
    const json eos = json::array({firstSpecial + 1, firstSpecial + 8, firstSpecial + 9});

    json config = {
        {"architectures", json::array({"LlamaForCausalLM"})},
        {"model_type", "llama"},
        {"hidden_size", c.hiddenSize},
        {"intermediate_size", c.intermediateSize},
        {"num_hidden_layers", c.layerCount},
        {"num_attention_heads", c.headCount},
        {"num_key_value_heads", c.kvHeadCount},
        {"head_dim", c.headDim},
        {"vocab_size", c.vocabularySize},
        {"max_position_embeddings", c.maxPositions},
        {"rms_norm_eps", c.rmsNormEps},
        {"rope_theta", c.ropeTheta},
        {"tie_word_embeddings", c.tieWordEmbeddings},
        {"bos_token_id", firstSpecial},
        {"eos_token_id", eos},
        {"hidden_act", "silu"},
        {"torch_dtype", "bfloat16"},
    };
    if (c.ropeScaling)
        config["rope_scaling"] = {{"factor", c.ropeScaling->factor},
                                  {"low_freq_factor", c.ropeScaling->lowFreqFactor},
                                  {"high_freq_factor", c.ropeScaling->highFreqFactor},
                                  {"original_max_position_embeddings", c.ropeScaling->originalMaxPositions},
                                  {"rope_type", "llama3"}};
    if (c.quantization)
        config["quantization"] = {{"group_size", c.quantization->groupSize}, {"bits", c.quantization->bits}};
    // All four writeJson calls run while the list is built, before any result is checked. Every
    // file is therefore attempted, and the first failure in list order is returned.
    for (auto result : {writeJson(folder / "config.json", config),
                        writeJson(folder / "generation_config.json", {{"bos_token_id", firstSpecial},
                                                                      {"eos_token_id", eos},
                                                                      {"do_sample", true},
                                                                      {"temperature", 0.6},
                                                                      {"top_p", 0.9}}),
                        writeJson(folder / "tokenizer.json", tokenizerJson(firstSpecial)),
                        writeJson(folder / "tokenizer_config.json", {{"bos_token", "<|begin_of_text|>"},
                                                                     {"eos_token", "<|eot_id|>"},
                                                                     {"chat_template", spec.chatTemplate},
                                                                     {"model_max_length", c.maxPositions}})})
        if (!result)
            return result;

    // The generator is created only after the JSON files, so the weights depend on spec.seed and
    // the draw order below alone.
    Random random(spec.seed);
    std::map<std::string, core::Tensor> tensors;
    const float s = spec.weightScale;
    const std::int64_t d = c.hiddenSize;
    auto add = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
        return addLinear(tensors, name, rows, cols, c.quantization, random, s);
    };
    if (auto r = add("model.embed_tokens", c.vocabularySize, d); !r)
        return r;
    // With tied embeddings no lm_head tensor is written, and embed_tokens also serves as the
    // output projection.
    if (!c.tieWordEmbeddings)
        if (auto r = add("lm_head", c.vocabularySize, d); !r)
            return r;
    addNorm(tensors, "model.norm.weight", d, random);
    for (std::int64_t i = 0; i < c.layerCount; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        // The list runs all seven calls of a layer in order before any result is checked. q has
        // headCount * headDim rows and k and v have kvHeadCount * headDim, all over hidden-size
        // columns; o maps back to d, and down maps from intermediateSize to d.
        for (auto r :
             {add(p + "self_attn.q_proj", c.headCount * c.headDim, d),
              add(p + "self_attn.k_proj", c.kvHeadCount * c.headDim, d),
              add(p + "self_attn.v_proj", c.kvHeadCount * c.headDim, d),
              add(p + "self_attn.o_proj", d, c.headCount * c.headDim),
              add(p + "mlp.gate_proj", c.intermediateSize, d), add(p + "mlp.up_proj", c.intermediateSize, d),
              add(p + "mlp.down_proj", d, c.intermediateSize)})
            if (!r)
                return r;
        // Both layer norms are drawn after the layer's seven projections, which keeps every later
        // weight at a fixed place in the random sequence.
        addNorm(tensors, p + "input_layernorm.weight", d, random);
        addNorm(tensors, p + "post_attention_layernorm.weight", d, random);
    }
    // Every tensor is written into one safetensors file whose metadata sets format to mlx.
    return core::writeSafetensors((folder / "model.safetensors").string(), tensors, {{"format", "mlx"}});
}

} // namespace vantaro::engines::llm
