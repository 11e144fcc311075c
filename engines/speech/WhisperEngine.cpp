/*
 * Turns a model name or folder into a ready engine and transcribes audio window by window. create
 * resolves a hub repository, or takes a folder as given, and fetchModel downloads or reuses the
 * cached files. It then loads the configuration and tokenizer, checks that they agree on control
 * token ids, fills in the language list and the no-speech token, and loads the weights and the mel
 * front end. Impl::run computes the features once, then encodes each 30-s window, builds a prompt,
 * decodes it through WindowDecoder and ModelLogitSource, splits the tokens into timed segments and
 * moves the seek position forward. The public methods only forward to Impl.
 */
#include "engines/speech/Whisper.h"

#include "engines/core/AudioDecoder.h"
#include "engines/core/HubClient.h"
#include "engines/core/PreTokenizer.h"
#include "engines/core/ThreadPool.h"
#include "engines/core/Tokenizer.h"
#include "engines/speech/LogMelSpectrogram.h"
#include "engines/speech/SegmentSplitter.h"
#include "engines/speech/WhisperConfig.h"
#include "engines/speech/WhisperModel.h"
#include "engines/speech/WindowDecoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

namespace vantaro::engines::speech {

namespace fs = std::filesystem;

namespace {

core::Error whisperError(WhisperError code, const std::string& message) {
    return core::makeError(whisperErrorDomain, code, message);
}

core::Error cancelledError() {
    return whisperError(WhisperError::cancelled, "The transcription was cancelled");
}

// The shards a safetensors index names, from its weight_map.
core::Result<std::vector<std::string>> indexShards(const fs::path& index) {
    std::ifstream in(index);
    // With exceptions off, an unreadable or malformed file yields a discarded value, which becomes
    // an invalidConfig error below instead of an exception.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.contains("weight_map") || !json["weight_map"].is_object())
        return whisperError(WhisperError::invalidConfig, index.string() + " is not a safetensors index");
    // weight_map maps every tensor to its shard, so most file names repeat; the set keeps each
    // shard once, sorted, and entries that are not strings are ignored.
    std::set<std::string> shards;
    for (const auto& [name, file] : json["weight_map"].items())
        if (file.is_string())
            shards.insert(file.get<std::string>());
    return std::vector<std::string>(shards.begin(), shards.end());
}

// Finds the model's files in the hub cache, downloading what is missing (unless offline).
core::Result<fs::path> fetchModel(const std::string& repo, const WhisperCreateOptions& options,
                                  std::stop_token stop) {
    core::HubConfig hubConfig = core::HubConfig::fromEnvironment();
    // With downloads disabled the hub config is marked offline.
    if (!options.download)
        hubConfig.offline = true;
    core::HubClient hub(hubConfig);
    const std::vector<std::string> metadata = {"config.json", "generation_config.json", "tokenizer.json"};
    core::HubProgressCallback progress;
    if (options.downloadProgress)
        progress = [&](const core::HubProgress& p) { options.downloadProgress(p.bytesDone, p.bytesTotal); };

    auto info = hub.repositoryInfo(repo, options.revision, stop);
    // Cache-only path: a single-file snapshot is tried first, then a sharded one. If neither is
    // complete the hub's original error is returned.
    if (!info) {
        // Unreachable hub: a complete snapshot in the cache still serves.
        for (const char* weights : {"model.safetensors", "model.safetensors.index.json"}) {
            std::vector<std::string> files = metadata;
            files.emplace_back(weights);
            if (auto cached = hub.cachedSnapshot(repo, options.revision, files)) {
                if (std::string(weights) == "model.safetensors")
                    return *cached;
                // A cached index only names its shards, so they are read from it and checked as a
                // second snapshot. A cached index whose shards are missing falls through to the
                // next candidate; an index that cannot be parsed returns its own error.
                auto shards = indexShards(*cached / weights);
                if (!shards)
                    return shards.error();
                if (auto complete = hub.cachedSnapshot(repo, options.revision, *shards))
                    return *cached;
            }
        }
        return info.error();
    }

    const auto has = [&](const std::string& file) {
        return std::find(info->files.begin(), info->files.end(), file) != info->files.end();
    };
    std::vector<std::string> files;
    // config.json is requested even when the listing lacks it, so its absence fails in
    // ensureFiles; generation_config.json and tokenizer.json are fetched only when listed.
    for (const std::string& file : metadata)
        if (has(file) || file == "config.json")
            files.push_back(file);
    if (has("model.safetensors")) {
        // Repositories also publish f32 shards and other frameworks' files: only the 16-bit file is fetched.
        files.emplace_back("model.safetensors");
        return hub.ensureFiles(repo, options.revision, files, progress, stop);
    }
    if (!has("model.safetensors.index.json"))
        return whisperError(WhisperError::missingFile,
                            "The repository " + repo + " publishes no safetensors weights");
    // Sharded weights take two rounds: the metadata and the index first, then only the shard files
    // that the index names.
    files.emplace_back("model.safetensors.index.json");
    auto snapshot = hub.ensureFiles(repo, options.revision, files, progress, stop);
    if (!snapshot)
        return snapshot.error();
    auto shards = indexShards(*snapshot / "model.safetensors.index.json");
    if (!shards)
        return shards.error();
    return hub.ensureFiles(repo, options.revision, *shards, progress, stop);
}

// Reads the tokenizer: the hub's tokenizer.json, or a tiktoken rank file beside the model (the format the
// original release ships).
core::Result<std::shared_ptr<const core::Tokenizer>> loadTokenizer(const fs::path& folder,
                                                                   const WhisperConfig& config) {
    // tokenizer.json wins; otherwise the first .tiktoken file in directory order is used. The
    // error_code overload makes an unreadable folder end the loop without throwing.
    if (fs::exists(folder / "tokenizer.json"))
        return core::Tokenizer::fromTokenizerJson(folder / "tokenizer.json");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".tiktoken")
            return core::Tokenizer::fromTiktoken(
                entry.path(), core::PreTokenizer::whisperPattern,
                core::Tokenizer::whisperSpecialTokens(config.vocabSize >= 51866));
    return whisperError(WhisperError::missingFile,
                        "The model folder " + folder.string() + " holds no tokenizer.json");
}

} // namespace

// State shared by every transcription on this engine. ownPool exists only when a thread count was
// given; otherwise the model gets a null pool and falls back to the shared one. ownPool is
// declared before model, so the model, which keeps a raw pointer to the pool, is destroyed first.
struct WhisperEngine::Impl {
    WhisperModelInfo info;
    WhisperConfig config;
    std::shared_ptr<const core::Tokenizer> tokenizer;
    std::unique_ptr<core::ThreadPool> ownPool;
    std::shared_ptr<const WhisperModel> model;
    std::unique_ptr<LogMelSpectrogram> frontEnd;

    std::string render(std::span<const int> tokens, bool skipSpecial) const;
    core::Result<LanguageDetection> detect(WhisperModel::DecoderState& state) const;
    core::Result<std::vector<TranscriptionResult>>
    run(std::span<const float> samples, const DecodingOptions& options, std::stop_token stop) const;
};

// The decoder's logits from the model, with one key/value cache per window.
class ModelLogitSource : public LogitSource {
public:
    // Adapts WhisperModel::decode to the LogitSource interface for one window. It holds references
    // to the model and to the window's DecoderState, so both must outlive it.
    ModelLogitSource(const WhisperModel& model, WhisperModel::DecoderState& state)
        : model_(model), state_(state) {}

    // Rewinding the length makes the next feed write the self-attention cache from position 0
    // again; the cross-attention keys from prepareDecoder stay valid.
    void reset() override { state_.length = 0; }

    // `tokens` are the tokens not yet in the cache, and row indices are relative to them. When the
    // start row is also wanted, one decode call yields both rows. For example, with a prompt of
    // six tokens and startIndex 3, rows 3 and 5 are computed and split into atStart and next.
    void feed(std::span<const int> tokens, int startIndex, float* next, float* atStart) override {
        const std::size_t vocab = static_cast<std::size_t>(model_.config().vocabSize);
        const int last = static_cast<int>(tokens.size()) - 1;
        if (startIndex >= 0 && atStart) {
            buffer_.resize(2 * vocab);
            const int rows[2] = {startIndex, last};
            model_.decode(state_, tokens, rows, buffer_.data());
            std::copy_n(buffer_.data(), vocab, atStart);
            std::copy_n(buffer_.data() + vocab, vocab, next);
        } else {
            model_.decode(state_, tokens, std::span<const int>(&last, 1), next);
        }
    }

private:
    const WhisperModel& model_;
    WhisperModel::DecoderState& state_;
    std::vector<float> buffer_;
};

// Maps a model name to a hub repository. Names containing whitespace, a backslash or ".." are
// rejected, and any name with a slash is taken as a full repository id. A bare name of letters,
// digits, '-', '.' or '_' is prefixed, so "tiny.en" becomes "openai/whisper-tiny.en" and "tiny en"
// gives nullopt.
std::optional<std::string> WhisperEngine::repositoryFor(const std::string& model) {
    if (model.empty() || model.find_first_of(" \t\n\\") != std::string::npos ||
        model.find("..") != std::string::npos)
        return std::nullopt;
    if (model.find('/') != std::string::npos)
        return model;
    for (char c : model)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return std::nullopt;
    return "openai/whisper-" + model;
}

WhisperEngine::WhisperEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperEngine::~WhisperEngine() = default;

const WhisperModelInfo& WhisperEngine::info() const {
    return impl_->info;
}

// A model folder in the options takes precedence over the model name. The engine's name is then
// the folder path; otherwise it is the repository id.
core::Result<std::shared_ptr<WhisperEngine>> WhisperEngine::create(const WhisperCreateOptions& options,
                                                                   std::stop_token stop) {
    fs::path folder = options.modelFolder;
    std::string name = folder.string();
    if (folder.empty()) {
        const auto repo = repositoryFor(options.model);
        if (!repo)
            return whisperError(WhisperError::unknownModel,
                                "No Whisper model is named \"" + options.model + "\"");
        name = *repo;
        auto fetched = fetchModel(*repo, options, stop);
        if (!fetched)
            return fetched.error();
        folder = *fetched;
    } else if (!fs::is_directory(folder)) {
        return whisperError(WhisperError::missingFile,
                            "The model folder " + folder.string() + " does not exist");
    }
    // Fetching may take long, so cancellation is checked before the costlier loading starts.
    if (stop.stop_requested())
        return cancelledError();

    auto impl = std::make_unique<Impl>();
    auto config = WhisperConfig::load(folder);
    if (!config)
        return config.error();
    impl->config = *config;
    auto tokenizer = loadTokenizer(folder, impl->config);
    if (!tokenizer)
        return tokenizer.error();
    impl->tokenizer = *tokenizer;

    // The tokenizer and the configuration must agree on the control tokens, or decoding would be nonsense.
    WhisperConfig& c = impl->config;
    // Only control tokens that the tokenizer knows are compared; a tokenizer without one of these
    // texts is accepted.
    const std::pair<const char*, int> controls[] = {{"<|endoftext|>", c.endOfText},
                                                    {"<|startoftranscript|>", c.startOfTranscript},
                                                    {"<|transcribe|>", c.transcribe},
                                                    {"<|notimestamps|>", c.noTimestamps}};
    for (const auto& [text, id] : controls) {
        const auto found = impl->tokenizer->tokenId(text);
        if (found && *found != id)
            return whisperError(WhisperError::inconsistentModel,
                                "The tokenizer gives " + std::string(text) + " the id " +
                                    std::to_string(*found) + ", the configuration " + std::to_string(id));
    }
    // A tokenizer smaller than the embedding table is allowed, but a larger one could produce ids
    // that have no embedding row.
    if (impl->tokenizer->vocabularySize() > static_cast<std::size_t>(c.vocabSize))
        return whisperError(WhisperError::inconsistentModel,
                            "The tokenizer has more tokens (" +
                                std::to_string(impl->tokenizer->vocabularySize()) + ") than the model (" +
                                std::to_string(c.vocabSize) + ")");
    // Without a language list, one is read from the tokenizer between start-of-transcript and
    // translate. A token "<|en|>" (6 bytes, more than 4) yields the code "en" by stripping two
    // bytes at each end.
    if (c.multilingual && c.languages.empty()) {
        for (int id = c.startOfTranscript + 1; id < c.translate; ++id) {
            const std::string text = impl->tokenizer->tokenBytes(id);
            if (text.size() > 4 && text.rfind("<|", 0) == 0)
                c.languages.emplace_back(text.substr(2, text.size() - 4), id);
        }
    }
    // The tokenizer's id overrides the configured no-speech token: <|nospeech|> first, then
    // <|nocaptions|>; if it knows neither, the configured value stays.
    if (const auto nospeech = impl->tokenizer->tokenId("<|nospeech|>"))
        c.noSpeech = *nospeech;
    else if (const auto nocaptions = impl->tokenizer->tokenId("<|nocaptions|>"))
        c.noSpeech = *nocaptions;

    if (options.threads > 0)
        impl->ownPool = std::make_unique<core::ThreadPool>(options.threads);
    auto model = WhisperModel::load(impl->config, folder, impl->ownPool.get());
    if (!model)
        return model.error();
    impl->model = *model;
    impl->frontEnd = std::make_unique<LogMelSpectrogram>(c.melBins);

    WhisperModelInfo& info = impl->info;
    info.name = name;
    info.folder = folder;
    info.melBins = c.melBins;
    info.layersEncoder = c.encoderLayers;
    info.layersDecoder = c.decoderLayers;
    info.width = c.width;
    info.heads = c.encoderHeads;
    info.vocabularySize = c.vocabSize;
    info.multilingual = c.multilingual;
    for (const auto& [code, id] : c.languages)
        info.languages.push_back(code);
    return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(impl)));
}

// Decodes runs of ordinary tokens together, so multi-token byte sequences decode as a whole, and
// breaks at each timestamp token, meaning any id from timestampBegin up. Each step is 0.02 s, so
// timestampBegin + 150 prints "<|3.00|>". With skipSpecial set, timestamps are dropped.
std::string WhisperEngine::Impl::render(std::span<const int> tokens, bool skipSpecial) const {
    std::string text;
    std::vector<int> run;
    auto flush = [&] {
        text += tokenizer->decode(run, skipSpecial);
        run.clear();
    };
    for (int token : tokens) {
        if (token >= config.timestampBegin) {
            flush();
            if (!skipSpecial) {
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "<|%.2f|>", (token - config.timestampBegin) * 0.02);
                text += stamp;
            }
        } else {
            run.push_back(token);
        }
    }
    flush();
    return text;
}

// English-only models report "en" with probability 1. Otherwise one decoder step on
// start-of-transcript alone gives logits, and a softmax restricted to the language tokens, shifted
// by their maximum, picks the best one. For logits 2 and 0, sum = 1 + e^-2 ≈ 1.135 and the
// probability is ≈ 0.881.
core::Result<LanguageDetection> WhisperEngine::Impl::detect(WhisperModel::DecoderState& state) const {
    if (!config.multilingual || config.languages.empty())
        return LanguageDetection{"en", 1.0f};
    std::vector<float> logits(static_cast<std::size_t>(config.vocabSize));
    const int start = config.startOfTranscript;
    const int row = 0;
    // Length is reset before and after, so the cache row written here is overwritten by the
    // window's real decoding.
    state.length = 0;
    model->decode(state, std::span<const int>(&start, 1), std::span<const int>(&row, 1), logits.data());
    float maximum = -INFINITY;
    for (const auto& [code, id] : config.languages)
        maximum = std::max(maximum, logits[static_cast<std::size_t>(id)]);
    double sum = 0;
    LanguageDetection best;
    float bestLogit = -INFINITY;
    for (const auto& [code, id] : config.languages) {
        const float logit = logits[static_cast<std::size_t>(id)];
        sum += std::exp(static_cast<double>(logit - maximum));
        if (logit > bestLogit) {
            bestLogit = logit;
            best.language = code;
        }
    }
    best.probability = static_cast<float>(std::exp(static_cast<double>(bestLogit - maximum)) / sum);
    state.length = 0;
    return best;
}

core::Result<std::vector<TranscriptionResult>> WhisperEngine::Impl::run(std::span<const float> samples,
                                                                        const DecodingOptions& options,
                                                                        std::stop_token stop) const {
    // Rejected up front, before any audio work; every error here reports the same message.
    if (options.temperature < 0 || options.temperatureIncrementOnFallback < 0 || options.sampleLength < 1 ||
        options.topK < 1 || options.temperatureFallbackCount < 0)
        return whisperError(WhisperError::invalidOptions,
                            "The decoding options are out of range (temperature, sample length or top-k)");
    int languageToken = -1;
    std::string language = "en";
    // A requested language is ignored on English-only models. On multilingual models, an unknown
    // code fails before any audio work is done.
    if (options.language && config.multilingual) {
        languageToken = config.languageToken(*options.language);
        if (languageToken < 0)
            return whisperError(WhisperError::invalidLanguage,
                                "The model has no language \"" + *options.language + "\"");
        language = *options.language;
    }

    std::vector<TranscriptionResult> results;
    const std::int64_t contentFrames = LogMelSpectrogram::contentFrames(samples.size());
    // Audio too short to yield a single content frame gives an empty result, not an error.
    if (contentFrames == 0)
        return results;
    // Features are computed once for the whole input; each window is then cut from them by frame
    // offset.
    const LogMelSpectrogram::Features features = frontEnd->compute(samples);
    if (stop.stop_requested())
        return cancelledError();

    const WindowDecoder decoder(config, options,
                                [this](std::span<const int> tokens) { return render(tokens, true); });
    const float duration = static_cast<float>(samples.size()) / LogMelSpectrogram::sampleRate;
    // Windows get distinct seeds that repeat from run to run: window 2 uses seed + 2000006.
    const std::uint64_t seed = options.seed.value_or(0x5eedULL);
    std::vector<int> previousText;
    std::int64_t seek = 0;
    for (int window = 0; seek < contentFrames; ++window) {
        if (stop.stop_requested())
            return cancelledError();
        // Seek counts mel frames. The last window may hold fewer content frames than a full
        // window.
        const std::int64_t windowFrames =
            std::min<std::int64_t>(LogMelSpectrogram::windowFrames, contentFrames - seek);
        const float windowStart =
            static_cast<float>(seek) * LogMelSpectrogram::hopLength / LogMelSpectrogram::sampleRate;
        const std::vector<float> mel = features.window(seek);
        if (options.onWindowInput)
            options.onWindowInput(window, mel, config.melBins, LogMelSpectrogram::windowFrames);
        const std::vector<float> encoded = model->encode(mel, stop);
        // An empty encoding means encode saw the stop request between layers.
        if (encoded.empty())
            return cancelledError();
        WhisperModel::DecoderState state = model->prepareDecoder(encoded);
        if (stop.stop_requested())
            return cancelledError();

        // Without a requested language, detection runs on the first window only; setting
        // languageToken makes later windows reuse that language.
        if (config.multilingual && languageToken < 0) {
            auto detected = detect(state);
            if (!detected)
                return detected.error();
            language = detected->language;
            languageToken = config.languageToken(language);
        }

        std::vector<int> prompt;
        // The previous text is capped at textPositions/2 - 1 tokens: with 448 positions, 223
        // tokens plus the start-of-previous token leave the other half of the context for the
        // prompt and the output.
        if (options.conditionOnPreviousText && !previousText.empty()) {
            prompt.push_back(config.startOfPrevious);
            const std::size_t keep = std::min<std::size_t>(previousText.size(), config.textPositions / 2 - 1);
            prompt.insert(prompt.end(), previousText.end() - static_cast<std::ptrdiff_t>(keep),
                          previousText.end());
        }
        // startIndex is the position of start-of-transcript within the prompt; the decoder asks
        // for logits at that row as well.
        const int startIndex = static_cast<int>(prompt.size());
        prompt.push_back(config.startOfTranscript);
        if (config.multilingual) {
            prompt.push_back(languageToken);
            prompt.push_back(options.task == WhisperTask::translate ? config.translate : config.transcribe);
        }
        if (options.withoutTimestamps)
            prompt.push_back(config.noTimestamps);

        ModelLogitSource source(*model, state);
        const DecodingAttempt attempt = decoder.decode(
            source, prompt, startIndex, seed + static_cast<std::uint64_t>(window) * 1000003ULL, window, stop);
        if (attempt.cancelled)
            return cancelledError();

        // A window is skipped as silence when its no-speech probability exceeds the threshold,
        // unless a log-probability threshold is set and the average log-probability beats it. A
        // skipped window advances a full window and adds nothing to the context.
        if (options.noSpeechThreshold && attempt.noSpeechProb > *options.noSpeechThreshold &&
            !(options.logProbThreshold && attempt.avgLogProb > *options.logProbThreshold)) {
            seek += windowFrames;
            continue;
        }

        // The splitter cuts the tokens at timestamp pairs into pieces with absolute times, and
        // says how far seek may move.
        SegmentSplitter::Split split =
            SegmentSplitter::split(attempt.tokens, config.timestampBegin, windowFrames, windowStart);
        TranscriptionResult result;
        result.language = language;
        result.windowStart = windowStart;
        for (SegmentSplitter::Piece& piece : split.pieces) {
            TranscriptionSegment segment;
            // Times are clamped to the audio's duration, and the end is kept from falling before
            // the start.
            segment.start = std::min(piece.start, duration);
            segment.end = std::clamp(piece.end, segment.start, duration);
            segment.text = render(piece.tokens, options.skipSpecialTokens);
            segment.tokens = std::move(piece.tokens);
            segment.temperature = attempt.temperature;
            segment.avgLogProb = static_cast<float>(attempt.avgLogProb);
            segment.compressionRatio = static_cast<float>(attempt.compressionRatio);
            segment.noSpeechProb = attempt.noSpeechProb;
            // A piece that renders to nothing once special tokens are skipped is dropped.
            if (render(segment.tokens, true).empty())
                continue; // only timestamps: nothing was said
            result.text += segment.text;
            result.segments.push_back(std::move(segment));
        }
        // A window without segments adds no result, but seek still advances past it.
        if (!result.segments.empty())
            results.push_back(std::move(result));
        seek += split.seekAdvance;

        if (options.conditionOnPreviousText) {
            // A hot attempt is not trusted as context for the next window.
            if (attempt.temperature > 0.5f)
                previousText.clear();
            else
                previousText.insert(previousText.end(), attempt.tokens.begin(), attempt.tokens.end());
        }
    }
    return results;
}

// Decodes the file into samples and transcribes them. The decoder polls the same stop token, so a
// failure after a stop request is reported as cancelled, not as the decoder's error.
core::Result<std::vector<TranscriptionResult>> WhisperEngine::transcribe(const fs::path& audioFile,
                                                                         const DecodingOptions& options,
                                                                         std::stop_token stop) const {
    core::AudioDecoder::Options decodeOptions;
    decodeOptions.isCancelled = [stop] { return stop.stop_requested(); };
    core::AudioDecodeResult audio = core::AudioDecoder::decodeFile(audioFile, decodeOptions);
    if (!audio.ok()) {
        if (stop.stop_requested())
            return cancelledError();
        return core::Error{audio.error->domain, audio.error->code, audio.error->message};
    }
    return transcribe(audio.samples, options, stop);
}

core::Result<std::vector<TranscriptionResult>> WhisperEngine::transcribe(std::span<const float> samples,
                                                                         const DecodingOptions& options,
                                                                         std::stop_token stop) const {
    return impl_->run(samples, options, stop);
}

// Looks only at the first window of the audio (window 0) and uses a fresh decoder state.
core::Result<LanguageDetection> WhisperEngine::detectLanguage(std::span<const float> samples,
                                                              std::stop_token stop) const {
    const LogMelSpectrogram::Features features = impl_->frontEnd->compute(samples);
    const std::vector<float> encoded = impl_->model->encode(features.window(0), stop);
    if (encoded.empty())
        return cancelledError();
    WhisperModel::DecoderState state = impl_->model->prepareDecoder(encoded);
    return impl_->detect(state);
}

} // namespace vantaro::engines::speech
