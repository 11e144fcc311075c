/*
 * Reads the model's dimensions from config.json, then the special-token layout from
 * generation_config.json, which may be absent. Any id the files omit is derived from its
 * neighbours in a fixed chain: end-of-text, start-of-transcript, languages, tasks, no-timestamps,
 * then no-speech, previous, start-of-lm and the first timestamp. That order matters because each
 * default is built from ids settled before it. Every failure returns a Whisper-domain error naming
 * the file, and the lookups keep their own results.
 */
#include "engines/speech/WhisperConfig.h"

#include "engines/speech/Whisper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>

namespace vantaro::engines::speech {

namespace {

using nlohmann::json;

core::Error configError(WhisperError code, const std::string& message) {
    return core::makeError(whisperErrorDomain, code, message);
}

// A file that cannot be opened reports missingFile; content that is not a JSON object reports
// invalidConfig.
core::Result<json> readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        return configError(WhisperError::missingFile,
                           "The model file " + path.string() + " is missing or unreadable");
    // Passing false disables parse exceptions, so bad JSON comes back as a discarded value instead
    // of throwing.
    json value = json::parse(in, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return configError(WhisperError::invalidConfig, path.string() + " is not a JSON object");
    return value;
}

// Reads an integer field that must lie in [minimum, maximum].
core::Result<int> intField(const json& object, const char* name, int minimum, int maximum,
                           const std::filesystem::path& file, std::optional<int> fallback = std::nullopt) {
    const auto it = object.find(name);
    // A null value counts as absent, so the fallback applies.
    if (it == object.end() || it->is_null()) {
        if (fallback)
            return *fallback;
        return configError(WhisperError::invalidConfig, file.string() + " lacks \"" + name + "\"");
    }
    // A float such as 3.0 is refused even when it is whole.
    if (!it->is_number_integer())
        return configError(WhisperError::invalidConfig,
                           file.string() + ": \"" + name + "\" is not an integer");
    // Reading as long long lets the range check see oversized values before they are narrowed to
    // int.
    const auto value = it->get<long long>();
    if (value < minimum || value > maximum)
        return configError(WhisperError::invalidConfig, file.string() + ": \"" + name + "\" = " +
                                                            std::to_string(value) + " is out of range");
    return static_cast<int>(value);
}

// Reads a field that must be true or false; an absent or null one takes the fallback.
core::Result<bool> boolField(const json& object, const char* name, bool fallback,
                             const std::filesystem::path& file) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        return configError(WhisperError::invalidConfig,
                           file.string() + ": \"" + name + "\" is neither true nor false");
    return it->get<bool>();
}

// Reads a list of token ids; entries that are not integers are skipped, ids outside [0, limit] refused.
core::Result<std::vector<int>> tokenList(const json& object, const char* name, int limit,
                                         const std::filesystem::path& file) {
    std::vector<int> out;
    const auto it = object.find(name);
    // An absent or non-array field gives an empty list, not an error.
    if (it == object.end() || !it->is_array())
        return out;
    for (const json& v : *it) {
        if (!v.is_number_integer())
            continue;
        const auto token = v.get<long long>();
        // The limit is inclusive; callers pass vocabSize - 1.
        if (token < 0 || token > limit)
            return configError(WhisperError::invalidConfig, file.string() + ": the suppressed token " +
                                                                std::to_string(token) +
                                                                " is outside the vocabulary");
        out.push_back(static_cast<int>(token));
    }
    return out;
}

core::Result<WhisperConfig> readConfig(const std::filesystem::path& folder) {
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
    // The table is read in order, and the first bad field ends loading.
    for (const Field& field : fields) {
        auto value = intField(c, field.name, field.minimum, field.maximum, configPath);
        if (!value)
            return value.error();
        *field.target = *value;
    }
    // Each head must get a whole share of the width; for example 512 split over 8 heads gives 64.
    if (config.width % config.encoderHeads != 0 || config.width % config.decoderHeads != 0)
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": d_model is not a multiple of the attention heads");
    // An absent activation is accepted; only a different value is refused.
    if (c.contains("activation_function") && c["activation_function"] != "gelu")
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": only the \"gelu\" activation is supported");
    auto scaleEmbedding = boolField(c, "scale_embedding", false, configPath);
    if (!scaleEmbedding)
        return scaleEmbedding.error();
    if (*scaleEmbedding)
        return configError(WhisperError::invalidConfig,
                           configPath.string() + ": scaled embeddings are not supported");

    // English-only vocabularies have one token fewer before the specials (50256 <|endoftext|>).
    const bool englishOnly = config.vocabSize < 51865;
    // A vocabulary below 51865 counts as English-only, and its default end-of-text is 50256
    // instead of 50257.
    const int base = englishOnly ? 50256 : 50257;
    const std::filesystem::path generationPath = folder / "generation_config.json";
    json g = json::object();
    // Without the file, g stays an empty object, so every lookup below takes its fallback.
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
    // The generation file overrides config.json, which overrides the base default.
    auto eot = intField(g, "eos_token_id", 0, limit, generationPath, *configEot);
    if (!eot)
        return eot.error();
    config.endOfText = *eot;
    // By default, start-of-transcript directly follows end-of-text.
    auto sot = intField(g, "decoder_start_token_id", 0, limit, generationPath, config.endOfText + 1);
    if (!sot)
        return sot.error();
    config.startOfTranscript = *sot;

    // Languages: lang_to_id maps "<|en|>" to its id.
    if (auto it = g.find("lang_to_id"); it != g.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            // A key such as "<|en|>" has 6 characters, and the substring below strips the first
            // two and last two to give "en".
            if (!value.is_number_integer() || key.size() < 5 || key.rfind("<|", 0) != 0)
                return configError(WhisperError::invalidConfig,
                                   generationPath.string() + ": bad lang_to_id entry " + key);
            // Language detection reads the logit of every language id.
            const auto id = value.get<long long>();
            if (id < 0 || id > limit)
                return configError(WhisperError::invalidConfig,
                                   generationPath.string() + ": the lang_to_id entry " + key + " = " +
                                       std::to_string(id) + " is outside the vocabulary");
            config.languages.emplace_back(key.substr(2, key.size() - 4), static_cast<int>(id));
        }
        // Sorting by id makes back() the highest language id, which the task defaults build on.
        std::sort(config.languages.begin(), config.languages.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    // The default is multilingual when languages were listed or the vocabulary is not
    // English-only.
    auto multilingual =
        boolField(g, "is_multilingual", !config.languages.empty() || !englishOnly, generationPath);
    if (!multilingual)
        return multilingual.error();
    config.multilingual = *multilingual;
    // Clearing the languages sends the task defaults back to start-of-transcript + 1.
    if (!config.multilingual)
        config.languages.clear();

    // If the last language id is 50357, translate defaults to 50358 and transcribe to 50359.
    const int afterLanguages =
        config.languages.empty() ? config.startOfTranscript + 1 : config.languages.back().second + 1;
    config.translate = afterLanguages;
    config.transcribe = afterLanguages + 1;
    if (auto it = g.find("task_to_id"); it != g.end() && it->is_object()) {
        auto translate = intField(*it, "translate", 0, limit, generationPath, config.translate);
        if (!translate)
            return translate.error();
        auto transcribe = intField(*it, "transcribe", 0, limit, generationPath, config.transcribe);
        if (!transcribe)
            return transcribe.error();
        config.translate = *translate;
        config.transcribe = *transcribe;
    }
    // Continuing that example, no-timestamps defaults to 50363; no-speech then becomes 50362,
    // previous 50361, start-of-lm 50360 and the first timestamp 50364.
    auto noTimestamps = intField(g, "no_timestamps_token_id", 0, limit, generationPath,
                                 std::max(config.transcribe, config.translate) + 4);
    if (!noTimestamps)
        return noTimestamps.error();
    config.noTimestamps = *noTimestamps;
    // No-speech is never read from a file; it always sits directly below no-timestamps.
    config.noSpeech = config.noTimestamps - 1;
    auto previous = intField(g, "prev_sot_token_id", 0, limit, generationPath, config.noTimestamps - 2);
    if (!previous)
        return previous.error();
    config.startOfPrevious = *previous;
    config.startOfLm = config.startOfPrevious - 1;
    config.timestampBegin = config.noTimestamps + 1;
    // The ids from timestampBegin through timestampBegin + 1500 must all fit below the limit.
    if (config.timestampBegin + 1500 > limit)
        return configError(WhisperError::invalidConfig,
                           generationPath.string() +
                               ": the vocabulary has no room for the 1501 timestamp tokens");

    for (const auto& [name, target] : {std::pair{"suppress_tokens", &config.suppressTokens},
                                       std::pair{"begin_suppress_tokens", &config.beginSuppressTokens}}) {
        // For each list, the generation file wins whenever it has the key, even when its value is
        // not an array, in which case the list is empty.
        auto list = g.contains(name) ? tokenList(g, name, limit, generationPath)
                                     : tokenList(c, name, limit, configPath);
        if (!list)
            return list.error();
        *target = std::move(*list);
    }
    // An empty begin list falls back to token 220 and end-of-text.
    if (config.beginSuppressTokens.empty())
        config.beginSuppressTokens = {220, config.endOfText};
    // This check guards the get<int> below against negative or oversized entries.
    const auto isIndex = [](const json& v) {
        return v.is_number_integer() && v.get<long long>() >= 0 &&
               v.get<long long>() <= std::numeric_limits<int>::max();
    };
    // Malformed pairs are skipped without an error.
    if (auto it = g.find("alignment_heads"); it != g.end() && it->is_array())
        for (const json& pair : *it)
            if (pair.is_array() && pair.size() == 2 && isIndex(pair[0]) && isIndex(pair[1]))
                config.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    // The range 0..1500 matches the number of timestamp steps after the first.
    auto maxInitial = intField(g, "max_initial_timestamp_index", 0, 1500, generationPath, 50);
    if (!maxInitial)
        return maxInitial.error();
    config.maxInitialTimestampIndex = *maxInitial;

    // The derived ids too: the no-speech probability reads the logit of noSpeech.
    for (int token : {config.endOfText, config.startOfTranscript, config.translate, config.transcribe,
                      config.startOfLm, config.startOfPrevious, config.noSpeech, config.noTimestamps})
        if (token < 0 || token > limit)
            return configError(WhisperError::invalidConfig,
                               "A special token id lies outside the vocabulary of " + configPath.string());
    return config;
}

} // namespace

// Wraps readConfig so that a JSON exception becomes an invalidConfig error naming the folder.
core::Result<WhisperConfig> WhisperConfig::load(const std::filesystem::path& folder) {
    // Every field is checked before it is read; this only keeps a value the checks missed from throwing out
    // of model loading.
    try {
        return readConfig(folder);
    } catch (const json::exception& e) {
        return configError(WhisperError::invalidConfig,
                           "The configuration in " + folder.string() + " is invalid: " + e.what());
    }
}

// Uses a linear scan that returns the first match, or -1 for an unknown code.
int WhisperConfig::languageToken(const std::string& code) const {
    for (const auto& [name, token] : languages)
        if (name == code)
            return token;
    return -1;
}

// Returns an empty string when no language has this id.
std::string WhisperConfig::languageCode(int token) const {
    for (const auto& [name, id] : languages)
        if (id == token)
            return name;
    return {};
}

} // namespace vantaro::engines::speech
