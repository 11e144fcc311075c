/*
 * Decodes one audio window into tokens and measures how good each attempt is. decode() loops over
 * rising temperatures and calls attempt() for each one, stopping at the first attempt that
 * needsFallback() accepts. attempt() resets the LogitSource, feeds the prompt, and reads the
 * no-speech probability. It then samples one token per step under the LogitFilter, feeding each
 * token back to the source. Finally it computes the average log-probability and the zlib
 * compression ratio of the text.
 */
#include "engines/speech/WindowDecoder.h"

#include "engines/speech/TokenSampler.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace vantaro::engines::speech {

namespace {

// Token suppression from the options replaces the config's list rather than adding to it. A
// negative maxInitialTimestamp disables the limit (index -1); otherwise 1.0 gives index lround(50)
// = 50.
LogitFilter::Options filterOptions(const WhisperConfig& config, const DecodingOptions& options) {
    LogitFilter::Options filter;
    filter.timestamps = !options.withoutTimestamps;
    filter.suppressBlank = options.suppressBlank;
    filter.suppressTokens = options.suppressTokens ? *options.suppressTokens : config.suppressTokens;
    const int requested = static_cast<int>(std::lround(options.maxInitialTimestamp / 0.02f));
    filter.maxInitialTimestampIndex = options.maxInitialTimestamp < 0 ? -1 : requested;
    return filter;
}

} // namespace

// Returns 0 for empty text or a failed compression. For example, 1000 bytes compressing to 100
// give a ratio of 10.
double compressionRatio(const std::string& text) {
    if (text.empty())
        return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0)
        return 0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// config_ and options_ are stored as references, so the caller must keep both alive as long as
// this decoder.
WindowDecoder::WindowDecoder(const WhisperConfig& config, const DecodingOptions& options,
                             std::function<std::string(std::span<const int>)> decodeText)
    : config_(config), options_(options), decodeText_(std::move(decodeText)),
      filter_(config, filterOptions(config, options)) {}

// Only thresholds that are set take part. The first-token test is skipped when nothing was
// sampled.
bool WindowDecoder::needsFallback(const DecodingAttempt& attempt) const {
    bool failed = false;
    if (options_.compressionRatioThreshold && attempt.compressionRatio > *options_.compressionRatioThreshold)
        failed = true;
    if (options_.logProbThreshold && attempt.avgLogProb < *options_.logProbThreshold)
        failed = true;
    if (options_.firstTokenLogProbThreshold && !attempt.tokens.empty() &&
        attempt.firstTokenLogProb < *options_.firstTokenLogProbThreshold)
        failed = true;
    // Probably silence: whatever was made up for it is dropped later, so decoding it again gains nothing.
    if (options_.noSpeechThreshold && attempt.noSpeechProb > *options_.noSpeechThreshold)
        failed = false;
    return failed;
}

DecodingAttempt WindowDecoder::decode(LogitSource& source, std::span<const int> prompt, int startIndex,
                                      std::uint64_t seed, int window, std::stop_token stop) const {
    DecodingAttempt result;
    // A negative count still gives one attempt. With temperature 0, increment 0.2 and count 5, up
    // to six attempts run at 0, 0.2 … 1.0, each with seed + i. The last attempt is returned even
    // if it still fails.
    const int fallbacks = std::max(0, options_.temperatureFallbackCount);
    for (int i = 0; i <= fallbacks; ++i) {
        const float temperature =
            options_.temperature + options_.temperatureIncrementOnFallback * static_cast<float>(i);
        result = attempt(source, prompt, startIndex, temperature, seed + static_cast<std::uint64_t>(i),
                         window, i, stop);
        if (result.cancelled || !needsFallback(result))
            break;
    }
    return result;
}

DecodingAttempt WindowDecoder::attempt(LogitSource& source, std::span<const int> prompt, int startIndex,
                                       float temperature, std::uint64_t seed, int window, int attemptIndex,
                                       std::stop_token stop) const {
    DecodingAttempt result;
    result.temperature = temperature;
    TokenSampler sampler(seed, options_.topK);
    const std::size_t vocab = static_cast<std::size_t>(config_.vocabSize);
    std::vector<float> logits(vocab), atStart(vocab);

    // Resetting first means earlier attempts leave nothing in the cache.
    source.reset();
    source.feed(prompt, startIndex, logits.data(), startIndex >= 0 ? atStart.data() : nullptr);
    if (startIndex >= 0) {
        // Probability of <|nospeech|> right after <|startoftranscript|>, before any rule applies.
        float maximum = *std::max_element(atStart.begin(), atStart.end());
        double sum = 0;
        for (float v : atStart)
            sum += std::exp(static_cast<double>(v) - maximum);
        result.noSpeechProb = static_cast<float>(
            std::exp(static_cast<double>(atStart[static_cast<std::size_t>(config_.noSpeech)]) - maximum) /
            sum);
    }

    // The cache must hold the prompt plus every sampled token. With 448 positions, a 200-token
    // prompt and a sample length of 224, min(224, 248) gives 224 steps; if room is 0 or less, no
    // steps run.
    const int room = config_.textPositions - static_cast<int>(prompt.size());
    const int limit = std::min(options_.sampleLength, room);
    bool ended = false;
    for (int step = 0; step < limit; ++step) {
        // A cancelled attempt returns its partial tokens without an average or a compression
        // ratio.
        if (stop.stop_requested()) {
            result.cancelled = true;
            return result;
        }
        // The filter sees the tokens sampled so far, and the tap receives the logits after
        // filtering.
        filter_.apply(logits, result.tokens);
        if (options_.onStepLogits)
            options_.onStepLogits(window, attemptIndex, step, logits);
        const TokenSampler::Choice choice = sampler.choose(logits, temperature);
        result.sumLogProb += choice.logProb;
        if (step == 0)
            result.firstTokenLogProb = choice.logProb;
        // End-of-text is not stored, but its log-probability is already in the sum.
        if (choice.token == config_.endOfText) {
            ended = true;
            break;
        }
        result.tokens.push_back(choice.token);
        // The last step feeds nothing, since its logits would never be read.
        if (step + 1 < limit) {
            const int token = choice.token;
            source.feed(std::span<const int>(&token, 1), -1, logits.data(), nullptr);
        }
    }
    // The published decoder averages over the sampled tokens and the end-of-text that closed them.
    const std::size_t counted = result.tokens.size() + (ended ? 1 : 0);
    result.avgLogProb = counted ? result.sumLogProb / static_cast<double>(result.tokens.size() + 1) : 0;
    // Only ids below endOfText go into the text used for the compression test.
    std::vector<int> textTokens;
    for (int token : result.tokens)
        if (token < config_.endOfText)
            textTokens.push_back(token);
    result.compressionRatio = compressionRatio(decodeText_(textTokens));
    return result;
}

} // namespace vantaro::engines::speech
