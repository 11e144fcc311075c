#include "engines/speech/WhisperConfig.h"

#include "engines/speech/Whisper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace vantaro::engines::speech {

namespace {

using nlohmann::json;

core::Error configError(WhisperError code, const std::string& message) {
    return core::makeError(whisperErrorDomain, code, message);
}

core::Result<json> readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        return configError(WhisperError::missingFile,
                           "The model file " + path.string() + " is missing or unreadable");
    json value = json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return configError(WhisperError::invalidConfig, path.string() + " is not a JSON object");
    return value;
}

// Reads an integer field that must lie in [minimum, maximum].
core::Result<int> intField(const json& object, const char* name, int minimum, int maximum,
                           const std::filesystem::path& file, std::optional<int> fallback = std::nullopt) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        if (fallback)
            return *fallback;
        return configError(WhisperError::invalidConfig, file.string() + " lacks \"" + name + "\"");
    }
    if (!it->is_number_integer())
        return configError(WhisperError::invalidConfig,
                           file.string() + ": \"" + name + "\" is not an integer");
    const auto value = it->get<long long>();
    if (value < minimum || value > maximum)
        return configError(WhisperError::invalidConfig, file.string() + ": \"" + name + "\" = " +
                                                            std::to_string(value) + " is out of range");
    return static_cast<int>(value);
}

std::vector<int> intList(const json& object, const char* name) {
    std::vector<int> out;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_array())
        return out;
    for (const json& v : *it)
        if (v.is_number_integer())
            out.push_back(v.get<int>());
    return out;
}

} // namespace

core::Result<WhisperConfig> WhisperConfig::load(const std::filesystem::path& folder) {
    const std::filesystem::path configPath = folder / "config.json";
    auto configJson = readJson(configPath);
    if (!configJson)
        return configJson.error();
    const json& c = *configJson;

    WhisperConfig config;
    struct Field {
        const char* name;
        int* target;
        int minimum, maximum;
    };
    const Field fields[] = {
        {"num_mel_bins", &config.melBins, 1, 512},
        {"d_model", &config.width, 1, 16384},
        {"encoder_layers", &config.encoderLayers, 1, 256},
        {"decoder_layers", &config.decoderLayers, 1, 256},
        {"encoder_attention_heads", &config.encoderHeads, 1, 1024},
        {"decoder_attention_heads", &config.decoderHeads, 1, 1024},
        {"encoder_ffn_dim", &config.encoderFfn, 1, 1 << 20},
        {"decoder_ffn_dim", &config.decoderFfn, 1, 1 << 20},
        {"vocab_size", &config.vocabSize, 1, 1 << 22},
        {"max_source_positions", &config.audioPositions, 1, 1 << 16},
        {"max_target_positions", &config.textPositions, 1, 1 << 16},
    };
    for (const Field& field : fields) {
        auto value = intField(c, field.name, field.minimum, field.maximum, configPath);
        if (!value)
            return value.error();
        *field.target = *value;
    }
    if (config.width % config.encoderHeads != 0 || config.width % config.decoderHeads != 0)
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": d_model is not a multiple of the attention heads");
    if (c.contains("activation_function") && c["activation_function"] != "gelu")
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": only the \"gelu\" activation is supported");
    if (c.value("scale_embedding", false))
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": scaled embeddings are not supported");

    // English-only vocabularies have one token fewer before the specials (50256 <|endoftext|>).
    const bool englishOnly = config.vocabSize < 51865;
    const int base = englishOnly ? 50256 : 50257;
    const std::filesystem::path generationPath = folder / "generation_config.json";
    json g = json::object();
    if (std::filesystem::exists(generationPath)) {
        auto generation = readJson(generationPath);
        if (!generation)
            return generation.error();
        g = *generation;
    }
    const int limit = config.vocabSize - 1;
    auto configEot = intField(c, "eos_token_id", 0, limit, configPath, base);
    if (!configEot)
        return configEot.error();
    auto eot = intField(g, "eos_token_id", 0, limit, generationPath, *configEot);
    if (!eot)
        return eot.error();
    config.endOfText = *eot;
    auto sot = intField(g, "decoder_start_token_id", 0, limit, generationPath, config.endOfText + 1);
    if (!sot)
        return sot.error();
    config.startOfTranscript = *sot;

    // Languages: lang_to_id maps "<|en|>" to its id.
    if (auto it = g.find("lang_to_id"); it != g.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            if (!value.is_number_integer() || key.size() < 5 || key.rfind("<|", 0) != 0)
                return configError(WhisperError::invalidConfig,
                                   generationPath.string() + ": bad lang_to_id entry " + key);
            config.languages.emplace_back(key.substr(2, key.size() - 4), value.get<int>());
        }
        std::sort(config.languages.begin(), config.languages.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    config.multilingual = g.value("is_multilingual", !config.languages.empty() || !englishOnly);
    if (!config.multilingual)
        config.languages.clear();

    const int afterLanguages =
        config.languages.empty() ? config.startOfTranscript + 1 : config.languages.back().second + 1;
    int translateDefault = afterLanguages, transcribeDefault = afterLanguages + 1;
    if (auto it = g.find("task_to_id"); it != g.end() && it->is_object()) {
        translateDefault = it->value("translate", translateDefault);
        transcribeDefault = it->value("transcribe", transcribeDefault);
    }
    config.translate = translateDefault;
    config.transcribe = transcribeDefault;
    auto noTimestamps = intField(g, "no_timestamps_token_id", 0, limit, generationPath,
                                 std::max(config.transcribe, config.translate) + 4);
    if (!noTimestamps)
        return noTimestamps.error();
    config.noTimestamps = *noTimestamps;
    config.noSpeech = config.noTimestamps - 1;
    auto previous = intField(g, "prev_sot_token_id", 0, limit, generationPath, config.noTimestamps - 2);
    if (!previous)
        return previous.error();
    config.startOfPrevious = *previous;
    config.startOfLm = config.startOfPrevious - 1;
    config.timestampBegin = config.noTimestamps + 1;
    if (config.timestampBegin + 1500 > limit)
        return configError(WhisperError::invalidConfig,
                           generationPath.string() +
                               ": the vocabulary has no room for the 1501 timestamp tokens");

    config.suppressTokens =
        g.contains("suppress_tokens") ? intList(g, "suppress_tokens") : intList(c, "suppress_tokens");
    config.beginSuppressTokens = g.contains("begin_suppress_tokens") ? intList(g, "begin_suppress_tokens")
                                                                     : intList(c, "begin_suppress_tokens");
    if (config.beginSuppressTokens.empty())
        config.beginSuppressTokens = {220, config.endOfText};
    for (const std::vector<int>* list : {&config.suppressTokens, &config.beginSuppressTokens})
        for (int token : *list)
            if (token < 0 || token > limit)
                return configError(WhisperError::invalidConfig,
                                   generationPath.string() + ": suppressed token " + std::to_string(token) +
                                       " is outside the vocabulary");
    if (auto it = g.find("alignment_heads"); it != g.end() && it->is_array())
        for (const json& pair : *it)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() &&
                pair[1].is_number_integer())
                config.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    auto maxInitial = intField(g, "max_initial_timestamp_index", 0, 1500, generationPath, 50);
    if (!maxInitial)
        return maxInitial.error();
    config.maxInitialTimestampIndex = *maxInitial;

    for (int token : {config.endOfText, config.startOfTranscript, config.translate, config.transcribe,
                      config.startOfPrevious, config.noTimestamps})
        if (token < 0 || token > limit)
            return configError(WhisperError::invalidConfig,
                               "A special token id lies outside the vocabulary of " + configPath.string());
    return config;
}

int WhisperConfig::languageToken(const std::string& code) const {
    for (const auto& [name, token] : languages)
        if (name == code)
            return token;
    return -1;
}

std::string WhisperConfig::languageCode(int token) const {
    for (const auto& [name, id] : languages)
        if (id == token)
            return name;
    return {};
}

} // namespace vantaro::engines::speech
