#pragma once

#include "engines/speech/LogitFilter.h"
#include "engines/speech/Whisper.h"
#include "engines/speech/WhisperConfig.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vantaro::engines::speech {

// Where the decoder's logits come from: the model with its key/value cache, or crafted values in tests.
class LogitSource {
public:
    virtual ~LogitSource() = default;
    // Forgets every token fed so far (a new decoding attempt of the same window).
    virtual void reset() = 0;
    // Feeds `tokens` after those fed before and writes the logits that follow the last of them to `next`;
    // when `startIndex` >= 0 also the logits after tokens[startIndex] to `atStart` (the no-speech figure).
    virtual void feed(std::span<const int> tokens, int startIndex, float* next, float* atStart) = 0;
};

// One decoding attempt of a window.
struct DecodingAttempt {
    std::vector<int> tokens; // sampled tokens without the prompt and without end-of-text
    float temperature = 0;
    double sumLogProb = 0;
    double avgLogProb = 0;
    double firstTokenLogProb = 0;
    float noSpeechProb = 0;
    double compressionRatio = 0;
    bool cancelled = false;
};

// gzip-style measure of repetition: bytes of `text` / bytes of its zlib compression (0 for empty text).
double compressionRatio(const std::string& text);

// Decodes one window: greedy or top-k sampling under the logit rules, up to the sample length, and again at
// higher temperatures while the attempt fails the quality thresholds. Returns the last attempt (the one
// kept).
class WindowDecoder {
public:
    // `decodeText` turns sampled tokens into text for the compression-ratio test.
    WindowDecoder(const WhisperConfig& config, const DecodingOptions& options,
                  std::function<std::string(std::span<const int>)> decodeText);

    // `prompt` is the decoder input before the first sampled token, `startIndex` the position of
    // <|startoftranscript|> in it. `window` is passed to the logits tap.
    DecodingAttempt decode(LogitSource& source, std::span<const int> prompt, int startIndex,
                           std::uint64_t seed, int window, std::stop_token stop) const;

    // Whether an attempt must be repeated at a higher temperature.
    bool needsFallback(const DecodingAttempt& attempt) const;

private:
    DecodingAttempt attempt(LogitSource& source, std::span<const int> prompt, int startIndex,
                            float temperature, std::uint64_t seed, int window, int attemptIndex,
                            std::stop_token stop) const;

    const WhisperConfig& config_;
    const DecodingOptions& options_;
    std::function<std::string(std::span<const int>)> decodeText_;
    LogitFilter filter_;
};

} // namespace vantaro::engines::speech
