/*
 * Reads a Llama model folder's config.json, plus generation_config.json when it exists, into a
 * LlamaConfig. readJsonFile loads a file, and integer and number read single keys with fallbacks
 * and range checks. parseLlamaConfig applies them in order: required sizes, derived defaults,
 * divisibility and overflow checks, float settings, the optional rope_scaling and quantization
 * blocks, then the merged end-of-sequence ids. Each rejection is a missingFile or invalidConfig
 * error of the Llama domain. readLlamaConfig wraps the parse so that the JSON library's type
 * exceptions become such an error too.
 */
#include "engines/llm/Llama.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

namespace vantaro::engines::llm {

namespace {

using nlohmann::json;

Error configError(const std::string& message) {
    return core::makeError(llamaErrorDomain, LlamaError::invalidConfig, message);
}

// An unreadable file is missingFile; malformed JSON or a non-object top level is invalidConfig.
Result<json> readJsonFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return core::makeError(llamaErrorDomain, LlamaError::missingFile, "cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return configError(path.string() + " is not a JSON object");
    return parsed;
}

// Integer value of `key`, required unless a fallback is given.
Result<std::int64_t> integer(const json& object, const char* key, std::optional<std::int64_t> fallback = {}) {
    auto it = object.find(key);
    // A null value counts as absent. The fallback is returned as given, without the positivity
    // test applied to values read from the file.
    if (it == object.end() || it->is_null()) {
        if (fallback)
            return *fallback;
        return configError(std::string("config.json has no \"") + key + "\"");
    }
    // Zero, negatives and non-integers such as 4096.0 are refused.
    if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return configError(std::string("config.json: \"") + key + "\" must be a positive integer");
    return it->get<std::int64_t>();
}

// Number value of `key`, the fallback when it is absent or not a number; fails for a number no float holds.
Result<float> number(const json& object, const char* key, float fallback) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return fallback;
    const auto value = it->get<double>();
    // Anything beyond float's range, e.g. 1e39, fails instead of becoming infinity.
    if (!(std::abs(value) <= std::numeric_limits<float>::max()))
        return configError(std::string("config.json: \"") + key + "\" is out of range");
    return static_cast<float>(value);
}

// Accepts a single integer or an array of them; non-integer entries and other types add nothing.
void addEosIds(const json& value, std::vector<TokenId>& ids) {
    if (value.is_number_integer())
        ids.push_back(value.get<TokenId>());
    else if (value.is_array())
        for (const json& v : value)
            if (v.is_number_integer())
                ids.push_back(v.get<TokenId>());
}

Result<LlamaConfig> parseLlamaConfig(const std::filesystem::path& folder) {
    auto parsed = readJsonFile(folder / "config.json");
    if (!parsed)
        return parsed.error();
    const json& c = *parsed;
    // A missing model_type reads as an empty string and is refused like any other type.
    const std::string modelType = c.value("model_type", std::string());
    if (modelType != "llama")
        return configError("config.json: model_type \"" + modelType + "\" is not a Llama model");

    LlamaConfig config;
    // Drops integer's own message; callers report one grouped message per set of keys instead.
    auto field = [&](const char* key, std::int64_t& out, std::optional<std::int64_t> fallback = {}) -> bool {
        auto v = integer(c, key, fallback);
        if (!v)
            return false;
        out = *v;
        return true;
    };
    // These five keys have no fallback and must be present.
    if (!field("hidden_size", config.hiddenSize) || !field("intermediate_size", config.intermediateSize) ||
        !field("num_hidden_layers", config.layerCount) || !field("num_attention_heads", config.headCount) ||
        !field("vocab_size", config.vocabularySize))
        return configError("config.json lacks one of hidden_size, intermediate_size, num_hidden_layers, "
                           "num_attention_heads, vocab_size (or one is not a positive integer)");
    // The order matters, because the fallbacks use values read just above. For example,
    // hidden_size 4096 with 32 heads gives head_dim 128. Without num_key_value_heads, every query
    // head gets its own key/value head, and without max_position_embeddings the context is 2048.
    if (!field("num_key_value_heads", config.kvHeadCount, config.headCount) ||
        !field("head_dim", config.headDim, config.hiddenSize / config.headCount) ||
        !field("max_position_embeddings", config.maxPositions, 2048))
        return configError("config.json: num_key_value_heads, head_dim and max_position_embeddings must be "
                           "positive integers");
    if (config.headCount % config.kvHeadCount != 0)
        return configError("config.json: num_attention_heads is not a multiple of num_key_value_heads");
    // Rotary positions work on the head split into two halves of headDim / 2.
    if (config.headDim % 2 != 0)
        return configError("config.json: the head size must be even for rotary positions");
    // The sizes are checked against the weights' shapes when the model loads; the projections' widths are
    // products of them and must not overflow before that.
    std::int64_t width = 0;
    // The GCC/Clang builtin stores the product in width and returns true on overflow; only the
    // overflow flag is used.
    if (__builtin_mul_overflow(config.headCount, config.headDim, &width) ||
        __builtin_mul_overflow(config.kvHeadCount, config.headDim, &width))
        return configError("config.json: num_attention_heads x head_dim is out of range");
    // An absent rope_theta gives 10000 here, not the struct's default of 500000, because the loop
    // passes its own fallbacks.
    for (auto [key, target, fallback] : {std::tuple{"rms_norm_eps", &config.rmsNormEps, 1e-5f},
                                         std::tuple{"rope_theta", &config.ropeTheta, 10000.0f}}) {
        auto value = number(c, key, fallback);
        if (!value)
            return value.error();
        *target = *value;
    }
    config.tieWordEmbeddings = c.value("tie_word_embeddings", false);

    if (auto it = c.find("rope_scaling"); it != c.end() && it->is_object()) {
        // rope_type is read first, then the older "type" key; with neither, the type is empty.
        const std::string type = it->value("rope_type", it->value("type", std::string()));
        if (type == "llama3") {
            LlamaConfig::Llama3Scaling s;
            for (auto [key, target] :
                 {std::pair{"factor", &s.factor}, std::pair{"low_freq_factor", &s.lowFreqFactor},
                  std::pair{"high_freq_factor", &s.highFreqFactor}}) {
                auto value = number(*it, key, *target);
                if (!value)
                    return value.error();
                *target = *value;
            }
            auto original = integer(*it, "original_max_position_embeddings", s.originalMaxPositions);
            if (!original)
                return original.error();
            s.originalMaxPositions = *original;
            // For example, low 1 and high 4 pass, while equal low and high factors are refused.
            if (!(s.factor > 0) || !(s.highFreqFactor > s.lowFreqFactor))
                return configError("config.json: inconsistent llama3 rope_scaling factors");
            config.ropeScaling = s;
        } else if (!type.empty() && type != "default") {
            return configError("config.json: rope_scaling type \"" + type + "\" is not supported");
        }
    }
    if (auto it = c.find("quantization"); it != c.end() && it->is_object()) {
        LlamaConfig::Quantization q;
        // Both keys are required and positive, and values above int's range are refused before the
        // narrowing casts.
        auto group = integer(*it, "group_size");
        auto bits = integer(*it, "bits");
        if (!group || !bits || *group > std::numeric_limits<int>::max() ||
            *bits > std::numeric_limits<int>::max())
            return configError("config.json: \"quantization\" needs group_size and bits");
        q.groupSize = static_cast<int>(*group);
        q.bits = static_cast<int>(*bits);
        config.quantization = q;
    }

    // Ids from both files are merged, then sorted and deduplicated, e.g. config [2, 5] plus
    // generation 5 gives [2, 5].
    if (auto it = c.find("eos_token_id"); it != c.end())
        addEosIds(*it, config.eosTokenIds);
    const std::filesystem::path generation = folder / "generation_config.json";
    // The file is optional, but if present it must parse as a JSON object.
    if (std::filesystem::exists(generation)) {
        auto g = readJsonFile(generation);
        if (!g)
            return g.error();
        if (auto it = g->find("eos_token_id"); it != g->end())
            addEosIds(*it, config.eosTokenIds);
    }
    std::sort(config.eosTokenIds.begin(), config.eosTokenIds.end());
    config.eosTokenIds.erase(std::unique(config.eosTokenIds.begin(), config.eosTokenIds.end()),
                             config.eosTokenIds.end());
    return config;
}

} // namespace

Result<LlamaConfig> readLlamaConfig(const std::filesystem::path& folder) {
    // A value of the wrong JSON type (a text where a flag belongs) throws from the JSON library's typed
    // reads.
    try {
        return parseLlamaConfig(folder);
    } catch (const json::exception& e) {
        return configError((folder / "config.json").string() +
                           " holds a value of the wrong type: " + e.what());
    }
}

} // namespace vantaro::engines::llm
