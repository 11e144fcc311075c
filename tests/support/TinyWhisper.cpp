/*
 * Writes tiny Whisper models for tests. Each model has a config, a generation config, a
 * tokenizer.json converted from the shared tiktoken file, and random safetensors weights, and can
 * be placed in an offline hub cache. writeTinyWhisper builds everything from a TinyWhisperShape
 * and seeds the weights from shape.seed, so equal shapes give equal files. When the shape has a
 * script, it rewires the decoder to emit that token sequence. The converted tokenizer is built
 * once per vocabulary variant and reused, and failures surface as GoogleTest assertions rather
 * than return values.
 */
#include "TinyWhisper.h"

#include "HubCacheLayout.h"

#include "engines/core/ByteLevel.h"
#include "engines/core/Float16.h"
#include "engines/core/Safetensors.h"
#include "engines/core/Tensor.h"
#include "engines/core/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <unistd.h>
#include <unordered_map>

namespace vantaro::tests {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantaro::engines::core;

namespace {

// Base64 decode that skips every character outside the alphabet, including '=' padding and
// whitespace. Each character adds 6 bits, and a byte is emitted whenever 8 bits are pending; only
// the low bits of buffer are ever read. Example: "QQ==" gives two groups of 010000, so after the
// second the pending 12 bits emit 0x41 ('A') and the last 4 bits are dropped.
std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = alphabet.find(c);
        if (pos == std::string::npos)
            continue;
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Maps each raw byte to its byte-level character, the spelling that vocab keys and merges use in
// tokenizer.json.
std::string spell(const std::string& bytes) {
    std::string spelled;
    for (unsigned char b : bytes)
        spelled += ByteLevel::encodeByte(b);
    return spelled;
}

// The hub's tokenizer.json for a tiktoken rank file: the vocabulary spelled in byte-level characters, and the
// merge list recovered by replaying byte-pair merges below each token's own rank (the standard conversion).
json tokenizerJson(const fs::path& tiktoken, bool largeV3) {
    std::ifstream in(tiktoken);
    std::vector<std::string> tokens;
    std::unordered_map<std::string, int> rank;
    std::string encoded;
    int id = 0;
    // Each record is a base64 token followed by its rank, and the rank is used directly as the
    // token id.
    while (in >> encoded >> id) {
        const std::string bytes = base64Decode(encoded);
        if (static_cast<std::size_t>(id) >= tokens.size())
            tokens.resize(static_cast<std::size_t>(id) + 1);
        tokens[static_cast<std::size_t>(id)] = bytes;
        rank[bytes] = id;
    }
    json vocab = json::object();
    json merges = json::array();
    for (std::size_t r = 0; r < tokens.size(); ++r) {
        const std::string& token = tokens[r];
        // Every token gets a vocab entry, but single-byte tokens get no merge.
        vocab[spell(token)] = r;
        if (token.size() < 2)
            continue;
        // Replays BPE on the token's own bytes, allowing only merges ranked below r, until two
        // parts remain; that pair is the merge producing this token. Example: with "ab" at rank
        // 300 and "abc" at rank 400, "abc" starts as a,b,c, merges a+b because 300 < 400, stops at
        // ab,c and yields "ab c".
        std::vector<std::string> parts;
        for (char c : token)
            parts.emplace_back(1, c);
        while (parts.size() > 2) {
            // Starting bestRank at r admits only pairs of lower rank; ties keep the leftmost pair.
            int best = -1, bestRank = static_cast<int>(r);
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                const auto it = rank.find(parts[i] + parts[i + 1]);
                if (it != rank.end() && it->second < bestRank) {
                    bestRank = it->second;
                    best = static_cast<int>(i);
                }
            }
            // No lower-ranked pair exists, so the token cannot be reached by merges and gets no
            // merge entry.
            if (best < 0)
                break;
            parts[static_cast<std::size_t>(best)] += parts[static_cast<std::size_t>(best) + 1];
            parts.erase(parts.begin() + best + 1);
        }
        // Merges are appended in rank order, the priority order BPE applies them in.
        if (parts.size() == 2)
            merges.push_back(spell(parts[0]) + " " + spell(parts[1]));
    }
    json added = json::array();
    // Special tokens come from the engine's own list, so the file and the engine agree on their
    // ids.
    for (const auto& [content, tokenId] : Tokenizer::whisperSpecialTokens(largeV3))
        added.push_back({{"id", tokenId},
                         {"content", content},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    // No normalizer and no post-processor: text is only split and byte-level mapped before BPE.
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", merges}}}};
}

// The conversion is kept in a function-local static per vocabulary variant, so later calls reuse
// it. The returned reference stays valid because std::map never moves its elements.
const json& cachedTokenizerJson(bool largeV3) {
    static std::map<bool, json> cache;
    auto it = cache.find(largeV3);
    if (it == cache.end())
        it =
            cache.emplace(largeV3, tokenizerJson(sharedData() / "whisper" / "multilingual.tiktoken", largeV3))
                .first;
    return it->second;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// See TinyWhisperShape::script. Position p holds E[target_p] - E[input_p], so the decoder's output at p is
// layer_norm(E[target_p]), whose logits peak at target_p.
void scriptDecoder(std::map<std::string, Tensor>& tensors, const TinyWhisperShape& shape, std::int64_t d,
                   DType type) {
    for (auto& [name, tensor] : tensors)
        if (name.rfind("model.decoder.layers.", 0) == 0)
            tensor = Tensor::zeros(DType::f32, tensor.shape()).to(type);
    tensors["model.decoder.layer_norm.weight"] =
        Tensor::fromFloats(std::vector<float>(d, 1.0f), {d}).to(type);
    tensors["model.decoder.layer_norm.bias"] = Tensor::zeros(DType::f32, {d}).to(type);
    // Read as an f32 copy, so the arithmetic works whether the weights were made as f16 or f32.
    const Tensor embedding = tensors["model.decoder.embed_tokens.weight"].to(DType::f32);
    const float* e = embedding.data<float>();
    const int endOfText = 50257;
    // Needs a non-empty prompt. inputs is the prompt then the script; targets is the next input at
    // each position. Example: prompt A,B,C and script x,y give inputs A,B,C,x,y and targets
    // x,x,x,y. Every position beyond targets aims at endOfText.
    std::vector<int> inputs = shape.prompt, targets(shape.prompt.size() - 1, shape.script.front());
    inputs.insert(inputs.end(), shape.script.begin(), shape.script.end());
    targets.insert(targets.end(), shape.script.begin(), shape.script.end());
    std::vector<float> positions(static_cast<std::size_t>(shape.textPositions * d), 0.0f);
    // Rows past the inputs have endOfText as both input and target, so they hold zeros.
    for (std::size_t p = 0; p < static_cast<std::size_t>(shape.textPositions); ++p) {
        const int input = p < inputs.size() ? inputs[p] : endOfText;
        const int target = p < targets.size() ? targets[p] : endOfText;
        for (std::int64_t i = 0; i < d; ++i)
            positions[p * static_cast<std::size_t>(d) + static_cast<std::size_t>(i)] =
                e[target * d + i] - e[input * d + i];
    }
    tensors["model.decoder.embed_positions.weight"] =
        Tensor::fromFloats(positions, {shape.textPositions, d}).to(DType::f32);
}

} // namespace

fs::path sharedData() {
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    EXPECT_NE(shared, nullptr) << "VANTARO_SHARED_DATA is not set";
    return shared ? fs::path(shared) : fs::path();
}

fs::path makeTempFolder(const std::string& prefix) {
    static int counter = 0;
    const fs::path folder = fs::temp_directory_path() /
                            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void writeTinyWhisper(const fs::path& folder, const TinyWhisperShape& shape) {
    // Creates the folder if needed; existing files of the same names are overwritten.
    fs::create_directories(folder);
    const bool v3 = shape.largeV3Vocabulary;
    const int vocabSize = v3 ? 51866 : 51865;
    const auto specials = Tokenizer::whisperSpecialTokens(v3);
    // Finds a special token's id by its text, and returns -1 when the list lacks it.
    auto special = [&](const std::string& name) {
        for (const auto& [content, id] : specials)
            if (content == name)
                return id;
        return -1;
    };

    const json config = {{"architectures", {"WhisperForConditionalGeneration"}},
                         {"activation_function", "gelu"},
                         {"d_model", shape.width},
                         {"decoder_attention_heads", shape.heads},
                         {"decoder_ffn_dim", shape.ffn},
                         {"decoder_layers", shape.decoderLayers},
                         {"encoder_attention_heads", shape.heads},
                         {"encoder_ffn_dim", shape.ffn},
                         {"encoder_layers", shape.encoderLayers},
                         {"num_mel_bins", shape.melBins},
                         {"vocab_size", vocabSize},
                         {"max_source_positions", 1500},
                         {"max_target_positions", shape.textPositions},
                         {"scale_embedding", false},
                         {"eos_token_id", 50257},
                         {"decoder_start_token_id", 50258},
                         {"torch_dtype", shape.f16 ? "float16" : "float32"},
                         {"model_type", "whisper"}};
    // Language tokens are the specials whose ids lie above 50258 (the decoder start id) and below
    // the <|translate|> id.
    json languages = json::object();
    for (const auto& [content, id] : specials)
        if (id > 50258 && id < special("<|translate|>"))
            languages[content] = id;
    // The published suppress list (non-speech symbols), as in the generation configs of the multilingual
    // models.
    const std::vector<int> suppress = {1,
                                       2,
                                       7,
                                       8,
                                       9,
                                       10,
                                       14,
                                       25,
                                       26,
                                       27,
                                       28,
                                       29,
                                       31,
                                       58,
                                       59,
                                       60,
                                       61,
                                       62,
                                       63,
                                       90,
                                       91,
                                       92,
                                       93,
                                       359,
                                       503,
                                       522,
                                       542,
                                       873,
                                       893,
                                       902,
                                       918,
                                       922,
                                       931,
                                       1350,
                                       1853,
                                       1982,
                                       2460,
                                       2627,
                                       3246,
                                       3253,
                                       3268,
                                       3536,
                                       3846,
                                       3961,
                                       4183,
                                       4667,
                                       6585,
                                       6647,
                                       7273,
                                       9061,
                                       9383,
                                       10428,
                                       10929,
                                       11938,
                                       12033,
                                       12331,
                                       12562,
                                       13793,
                                       14157,
                                       14635,
                                       15265,
                                       15618,
                                       16553,
                                       16604,
                                       18362,
                                       18956,
                                       20075,
                                       21675,
                                       22520,
                                       26130,
                                       26161,
                                       26435,
                                       28279,
                                       29464,
                                       31650,
                                       32302,
                                       32470,
                                       36865,
                                       42863,
                                       47425,
                                       49870,
                                       50254,
                                       50258,
                                       special("<|nospeech|>"),
                                       special("<|startoflm|>"),
                                       special("<|startofprev|>"),
                                       special("<|translate|>"),
                                       special("<|transcribe|>")};
    // bos, eos and pad all use 50257, the id scriptDecoder treats as end of text. max_length
    // equals max_target_positions, the number of decoder position rows.
    const json generation = {
        {"alignment_heads", {{1, 0}, {1, 2}}},
        {"begin_suppress_tokens", {220, 50257}},
        {"bos_token_id", 50257},
        {"decoder_start_token_id", 50258},
        {"eos_token_id", 50257},
        {"is_multilingual", true},
        {"lang_to_id", languages},
        {"max_initial_timestamp_index", 50},
        {"max_length", shape.textPositions},
        {"no_timestamps_token_id", special("<|notimestamps|>")},
        {"pad_token_id", 50257},
        {"prev_sot_token_id", special("<|startofprev|>")},
        {"return_timestamps", false},
        {"suppress_tokens", suppress},
        {"task_to_id", {{"transcribe", special("<|transcribe|>")}, {"translate", special("<|translate|>")}}}};
    writeText(folder / "config.json", config.dump(2));
    writeText(folder / "generation_config.json", generation.dump(2));
    // The tokenizer is dumped compact; the two configs are indented.
    writeText(folder / "tokenizer.json", cachedTokenizerJson(v3).dump());

    // Every random tensor draws from this one generator in the fixed order of the add calls below,
    // so inserting or reordering an add changes all later weights.
    std::mt19937 rng(shape.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::map<std::string, Tensor> tensors;
    const DType type = shape.f16 ? DType::f16 : DType::f32;
    // Each value is offset + scale * N(0,1), drawn in f32 and then converted to the model's type.
    // Layer norms use offset 1 and scale 0.1; other weights use weightScale.
    auto add = [&](const std::string& name, Tensor::Shape dims, float scale, float offset = 0.0f) {
        std::vector<float> values(static_cast<std::size_t>(shapeNumel(dims)));
        for (float& v : values)
            v = offset + scale * normal(rng);
        tensors[name] = Tensor::fromFloats(values, dims).to(type);
    };
    const std::int64_t d = shape.width, ffn = shape.ffn;
    const float s = shape.weightScale;
    add("model.encoder.conv1.weight", {d, shape.melBins, 3}, s);
    add("model.encoder.conv1.bias", {d}, s);
    add("model.encoder.conv2.weight", {d, d, 3}, s);
    add("model.encoder.conv2.bias", {d}, s);
    // Sinusoidal positions as the published models store them.
    {
        // Sine fills the first half of each row and cosine the second, at frequencies
        // 10000^(-i/(half-1)). Example: d = 8 gives half 4, so column 0 has angle t and column 3
        // angle t/10000. This block draws no random numbers.
        std::vector<float> positions(static_cast<std::size_t>(1500 * d));
        const std::int64_t half = d / 2;
        const double increment = std::log(10000.0) / static_cast<double>(half - 1);
        for (std::int64_t t = 0; t < 1500; ++t)
            for (std::int64_t i = 0; i < half; ++i) {
                const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
                positions[static_cast<std::size_t>(t * d + i)] = static_cast<float>(std::sin(angle));
                positions[static_cast<std::size_t>(t * d + half + i)] = static_cast<float>(std::cos(angle));
            }
        tensors["model.encoder.embed_positions.weight"] = Tensor::fromFloats(positions, {1500, d}).to(type);
    }
    // Encoder layers get self-attention only; decoder layers also get encoder_attn. Every
    // projection but k_proj has a bias.
    auto addLayer = [&](const std::string& name, bool decoder) {
        const std::vector<std::string> attentions =
            decoder ? std::vector<std::string>{"self_attn", "encoder_attn"}
                    : std::vector<std::string>{"self_attn"};
        for (const std::string& attention : attentions) {
            add(name + "." + attention + "_layer_norm.weight", {d}, 0.1f, 1.0f);
            add(name + "." + attention + "_layer_norm.bias", {d}, 0.1f);
            for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                add(name + "." + attention + "." + projection + ".weight", {d, d}, s);
                if (std::string(projection) != "k_proj")
                    add(name + "." + attention + "." + projection + ".bias", {d}, s);
            }
        }
        add(name + ".final_layer_norm.weight", {d}, 0.1f, 1.0f);
        add(name + ".final_layer_norm.bias", {d}, 0.1f);
        add(name + ".fc1.weight", {ffn, d}, s);
        add(name + ".fc1.bias", {ffn}, s);
        add(name + ".fc2.weight", {d, ffn}, s);
        add(name + ".fc2.bias", {d}, s);
    };
    for (int i = 0; i < shape.encoderLayers; ++i)
        addLayer("model.encoder.layers." + std::to_string(i), false);
    add("model.encoder.layer_norm.weight", {d}, 0.1f, 1.0f);
    add("model.encoder.layer_norm.bias", {d}, 0.1f);
    // Token embeddings are drawn at unit scale whatever weightScale is.
    add("model.decoder.embed_tokens.weight", {vocabSize, d}, 1.0f);
    // Drawn even when a script will replace it, and scriptDecoder draws no random numbers, so a
    // script changes only the tensors it overwrites.
    add("model.decoder.embed_positions.weight", {shape.textPositions, d}, 0.1f);
    for (int i = 0; i < shape.decoderLayers; ++i)
        addLayer("model.decoder.layers." + std::to_string(i), true);
    add("model.decoder.layer_norm.weight", {d}, 0.1f, 1.0f);
    add("model.decoder.layer_norm.bias", {d}, 0.1f);
    if (!shape.script.empty())
        scriptDecoder(tensors, shape, d, type);
    // All tensors go into one model.safetensors with "pt" format metadata. ASSERT_TRUE returns
    // only from this function, so a caller must check for a fatal failure itself.
    auto written = writeSafetensors((folder / "model.safetensors").string(), tensors, {{"format", "pt"}});
    ASSERT_TRUE(written.ok()) << written.error().message;
}

// Writes the model to a staging folder, then moves each file into blobs and links it from the
// snapshot, matching a downloaded hub cache. refs/main names the fixed commit.
fs::path writeTinyWhisperToHubCache(const fs::path& cache, const std::string& repo,
                                    const TinyWhisperShape& shape) {
    const fs::path staging = makeTempFolder("vantaro-tiny-staging");
    writeTinyWhisper(staging, shape);
    const fs::path root = hubCacheRepoFolder(cache, repo);
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path snapshot = root / "snapshots" / commit;
    fs::create_directories(root / "blobs");
    fs::create_directories(snapshot);
    fs::create_directories(root / "refs");
    writeText(root / "refs" / "main", commit);
    int blob = 0;
    for (const auto& entry : fs::directory_iterator(staging)) {
        // Blob names are ETags; any stable hex name serves a cache that is only read.
        char name[65];
        // The counter is padded to 64 hex digits; for example blob 1 becomes 63 zeros followed by
        // 1.
        std::snprintf(name, sizeof name, "%064x", ++blob);
        fs::rename(entry.path(), root / "blobs" / name);
        // The relative target ../../blobs/NAME resolves from snapshots/COMMIT, so the cache keeps
        // working if its folder moves.
        fs::create_symlink(fs::path("../../blobs") / name, snapshot / entry.path().filename());
    }
    // Staging is empty by now; this removes the folder itself.
    fs::remove_all(staging);
    return snapshot;
}

} // namespace vantaro::tests
