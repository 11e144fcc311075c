/*
 * Builds the list of always-banned ids once, then on each decoding step writes minus infinity in
 * place over the logits. The rules run in a fixed order: the first-step bans, the fixed list, and
 * then, with timestamps on, the pairing, non-decreasing, first-token and probability-mass rules.
 * The filter keeps a reference to the configuration, so that configuration must outlive it.
 * `apply` indexes `logits` by token id without bounds checks, so it expects at least vocabSize
 * entries.
 */
#include "engines/speech/LogitFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantaro::engines::speech {

namespace {
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Clamping both ends turns out-of-range or reversed bounds into an empty fill; for example begin 5
// and end 3 become 5 and 5, and nothing is written.
void suppressRange(std::span<float> logits, int begin, int end) {
    begin = std::clamp(begin, 0, static_cast<int>(logits.size()));
    end = std::clamp(end, begin, static_cast<int>(logits.size()));
    std::fill(logits.begin() + begin, logits.begin() + end, minusInfinity);
}

// log(sum(exp(x))) of a range, stable for -infinity entries.
double logSumExp(std::span<const float> values) {
    float maximum = minusInfinity;
    for (float v : values)
        maximum = std::max(maximum, v);
    // With every entry at minus infinity, subtracting the maximum would give exp(NaN), so the
    // result is returned directly.
    if (maximum == minusInfinity)
        return minusInfinity;
    double sum = 0;
    for (float v : values)
        sum += std::exp(static_cast<double>(v) - maximum);
    return maximum + std::log(sum);
}
} // namespace

LogitFilter::LogitFilter(const WhisperConfig& config, Options options)
    : config_(config), options_(std::move(options)) {
    suppressed_ = options_.suppressTokens;
    for (int token : {config.startOfTranscript, config.translate, config.transcribe, config.startOfLm,
                      config.startOfPrevious, config.noSpeech})
        suppressed_.push_back(token);
    // Without timestamps, every id from timestampBegin up to vocabSize is banned, so the model
    // never emits one.
    if (!options_.timestamps)
        for (int t = config.timestampBegin; t < config.vocabSize; ++t)
            suppressed_.push_back(t);
    // Dropping out-of-vocabulary ids lets `apply` index with them unchecked, and end-of-text stays
    // sampleable even when a list names it.
    std::erase_if(suppressed_,
                  [&](int t) { return t < 0 || t >= config.vocabSize || t == config.endOfText; });
}

void LogitFilter::apply(std::span<float> logits, std::span<const int> sampled) const {
    // Only the first sampled position gets these bans; the bounds check matters because this list
    // is not filtered like suppressed_.
    if (sampled.empty() && options_.suppressBlank)
        for (int token : config_.beginSuppressTokens)
            if (token >= 0 && token < static_cast<int>(logits.size()))
                logits[static_cast<std::size_t>(token)] = minusInfinity;
    for (int token : suppressed_)
        logits[static_cast<std::size_t>(token)] = minusInfinity;
    if (!options_.timestamps)
        return;

    const int begin = config_.timestampBegin;
    const int eot = config_.endOfText;
    logits[static_cast<std::size_t>(config_.noTimestamps)] = minusInfinity;

    const std::size_t n = sampled.size();
    // Fewer than two tokens counts as a preceding timestamp, so a lone opening timestamp at n = 1
    // bans all timestamps and text must follow.
    const bool lastWasTimestamp = n >= 1 && sampled[n - 1] >= begin;
    const bool penultimateWasTimestamp = n < 2 || sampled[n - 2] >= begin;
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            suppressRange(logits, begin, static_cast<int>(logits.size())); // a pair is closed: text follows
        else
            suppressRange(logits, 0, eot); // a segment's end: its partner timestamp or end-of-text
    }
    int lastTimestamp = -1;
    for (int token : sampled)
        if (token >= begin)
            lastTimestamp = token;
    if (lastTimestamp >= 0) {
        // Timestamps never go back; a closing timestamp may repeat the one before it only as a pair partner.
        const int earliest = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
        suppressRange(logits, begin, earliest);
    }
    if (n == 0) {
        // At step zero all text ids are banned so the window opens with a timestamp; an index of
        // 50 then leaves only begin through begin + 50.
        suppressRange(logits, 0, begin);
        if (options_.maxInitialTimestampIndex >= 0)
            suppressRange(logits, begin + options_.maxInitialTimestampIndex + 1,
                          static_cast<int>(logits.size()));
    }

    // When the timestamps together outweigh every single text token, a timestamp must come.
    const double total = logSumExp(logits);
    if (total == minusInfinity)
        return;
    // This is the log share of probability held by all timestamps together; if timestamps hold 0.4
    // and the best text token 0.3, every text id is banned.
    const double timestampMass = logSumExp(logits.subspan(static_cast<std::size_t>(begin))) - total;
    float bestText = minusInfinity;
    for (int t = 0; t < begin; ++t)
        bestText = std::max(bestText, logits[static_cast<std::size_t>(t)]);
    if (bestText != minusInfinity && timestampMass > static_cast<double>(bestText) - total)
        suppressRange(logits, 0, begin);
}

} // namespace vantaro::engines::speech
