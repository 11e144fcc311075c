#pragma once

// The speech-recognition engine: Whisper models (tiny ... large-v3) from the model hub's published layout,
// run on the CPU with the weights kept in their compact 16-bit form. The one header the tools and the
// services include.

#include "engines/core/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vantaro::engines::speech {

using core::Error;
using core::Result;

// Codes of the "Whisper" error domain. Hub, audio-decoding, tokenizer and safetensors errors are passed on in
// their own domains (HubClient, AudioDecoder, Tokenizer, Safetensors).
enum class WhisperError : int {
    unknownModel = 1,      // a model name that maps to no repository
    missingFile = 2,       // a file the model needs is not in the model folder
    invalidConfig = 3,     // config.json / generation_config.json unreadable or with impossible values
    inconsistentModel = 4, // a weight is missing or its shape or type disagrees with the configuration
    invalidLanguage = 5,   // a language code the model has no token for
    cancelled = 6,         // the stop token was triggered
    invalidOptions = 7,    // decoding options out of range (negative temperature, zero sample length, ...)
};

// The domain of WhisperError.
inline constexpr const char* whisperErrorDomain = "Whisper";

// How an engine is created.
struct WhisperCreateOptions {
    // A short name ("tiny", "base", "small", "medium", "large-v2", "large-v3", "large-v3-turbo", with or
    // without an ".en" suffix), which maps to the repository "openai/whisper-NAME", or a repository id
    // containing a slash ("openai/whisper-large-v3"). Ignored when modelFolder is set.
    std::string model = "large-v3";
    // A folder holding the model files directly (config.json, generation_config.json, tokenizer.json,
    // model.safetensors or its index and shards). When set, the hub is not used.
    std::filesystem::path modelFolder;
    // The hub revision (branch, tag or commit).
    std::string revision = "main";
    // Whether missing files are downloaded into the hub cache. When false (or offline) the cache must hold
    // them already.
    bool download = true;
    // Threads for the numeric kernels: 0 uses the process-wide kernel pool.
    int threads = 0;
    // Download progress in bytes (done, total; total 0 while unknown), called on the creating thread.
    std::function<void(std::uint64_t done, std::uint64_t total)> downloadProgress;
};

// The task the decoder is prompted with.
enum class WhisperTask {
    transcribe,
    translate, // into English
};

// Decoding options. The defaults are the engine's defaults.
struct DecodingOptions {
    // Language code ("en", "de", ...); no value: detected from the first 30-s window of the audio.
    std::optional<std::string> language;
    WhisperTask task = WhisperTask::transcribe;
    // Temperature of the first attempt: 0 is greedy, above 0 samples among the topK most likely tokens.
    float temperature = 0.0f;
    // A window whose attempt fails a quality threshold is decoded again with the temperature raised by this,
    // at most temperatureFallbackCount times (top-k sampling keeps even a temperature above 1 among the few
    // most likely tokens).
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    // Tokens sampled per window at most.
    int sampleLength = 224;
    int topK = 5;
    // Whether timestamp tokens are predicted (segments then follow the model's own timestamps).
    bool withoutTimestamps = false;
    // Remove special tokens (<|0.00|>, <|endoftext|>, ...) from the segment texts.
    bool skipSpecialTokens = false;
    // Feed the previous window's text as a prompt (off by default: it can carry a hallucination along).
    bool conditionOnPreviousText = false;
    // Suppress the blank and end-of-text as the first sampled token.
    bool suppressBlank = true;
    // Token ids never sampled; no value: the model's generation_config.json suppress_tokens list (the
    // control tokens sot, translate, transcribe, startoflm, startofprev and nospeech are always added).
    std::optional<std::vector<int>> suppressTokens;
    // Quality thresholds that trigger the temperature fallback; no value switches one off.
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    // A window whose no-speech probability is above this (and whose average log-probability is below
    // logProbThreshold) is taken as silence and yields no segment.
    std::optional<float> noSpeechThreshold = 0.6f;
    // Latest time of the first timestamp of a window, in seconds.
    float maxInitialTimestamp = 1.0f;
    // Seed of the sampler; no value: a fixed default, so that runs are repeatable.
    std::optional<std::uint64_t> seed;

    // Debugging taps, called on the transcribing thread: the log-mel input of each window ([mels, 3000],
    // mel-major) and the logits of each decoding step (after suppression, before sampling).
    std::function<void(int window, std::span<const float> mel, int mels, int frames)> onWindowInput;
    std::function<void(int window, int attempt, int step, std::span<const float> logits)> onStepLogits;
};

// One timed piece of recognized speech.
struct TranscriptionSegment {
    float start = 0; // seconds from the beginning of the audio
    float end = 0;
    std::string text; // with the timestamp tokens unless skipSpecialTokens
    std::vector<int> tokens;
    float temperature = 0; // of the attempt that was kept
    float avgLogProb = 0;  // of that attempt
    float compressionRatio = 0;
    float noSpeechProb = 0;
};

// The recognition of one 30-s window of the audio.
struct TranscriptionResult {
    std::string language;  // code of the language used ("en")
    float windowStart = 0; // seconds
    std::string text;      // the segments' texts joined
    std::vector<TranscriptionSegment> segments;
};

// A detected language with its probability.
struct LanguageDetection {
    std::string language;
    float probability = 0;
};

// What the engine knows about its model.
struct WhisperModelInfo {
    std::string name; // the repository id or the folder
    std::filesystem::path folder;
    int melBins = 80;
    int layersEncoder = 0;
    int layersDecoder = 0;
    int width = 0; // d_model
    int heads = 0;
    int vocabularySize = 0;
    bool multilingual = true;
    std::vector<std::string> languages; // codes, in token order
};

// A loaded Whisper model. Immutable after creation: transcribe() may run on several threads at once (each
// call keeps its own decoder state; the kernels share one thread pool).
class WhisperEngine {
public:
    // Maps a short model name to its hub repository ("large-v3" -> "openai/whisper-large-v3"); a name with a
    // slash is returned unchanged; an empty or malformed name gives no value.
    static std::optional<std::string> repositoryFor(const std::string& model);

    // Finds the model (folder, or the hub cache, downloading what is missing when allowed), validates every
    // file against the configuration and maps the weights. Blocks: call it on a worker thread. Stops early
    // with WhisperError::cancelled (or the hub's cancelled) when `stop` is triggered. Returns the engine, or
    // an error naming the file and what is wrong with it.
    static Result<std::shared_ptr<WhisperEngine>> create(const WhisperCreateOptions& options = {},
                                                         std::stop_token stop = {});

    ~WhisperEngine();
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    const WhisperModelInfo& info() const;

    // Decodes the audio file (anything FFmpeg reads), then transcribes its samples. Errors of the decoder
    // come in the AudioDecoder domain.
    Result<std::vector<TranscriptionResult>> transcribe(const std::filesystem::path& audioFile,
                                                        const DecodingOptions& options = {},
                                                        std::stop_token stop = {}) const;

    // Transcribes 16 kHz mono samples (a NaN or infinite sample reads as silence, one beyond full scale is
    // clipped): 30-s windows, each moved forward to the last complete segment's end.
    // Returns one result per window that held speech, in order; empty audio gives an empty list. A triggered
    // `stop` ends the call with WhisperError::cancelled within one decoding step.
    Result<std::vector<TranscriptionResult>> transcribe(std::span<const float> samples,
                                                        const DecodingOptions& options = {},
                                                        std::stop_token stop = {}) const;

    // The most likely language of the first 30 s of the samples (multilingual models only; English-only
    // models answer "en").
    Result<LanguageDetection> detectLanguage(std::span<const float> samples, std::stop_token stop = {}) const;

    struct Impl;

private:
    explicit WhisperEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vantaro::engines::speech
