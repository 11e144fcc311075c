#pragma once

#include "engines/speech/WhisperConfig.h"

#include <span>
#include <vector>

namespace vantaro::engines::speech {

// The rules that shape the decoder's logits before a token is chosen, as the published decoder applies them:
//  - the configured tokens and the control tokens are never sampled;
//  - at the first sampled position the blank and end-of-text are forbidden (begin_suppress_tokens);
//  - with timestamps: <|notimestamps|> is forbidden; the first token must be a timestamp no later than
//    maxInitialTimestampIndex; timestamps come in pairs (after one timestamp that closes text, another or
//    end-of-text must follow; after a pair, text must follow); timestamps never decrease; and when the
//    timestamps together are more likely than any single text token, a timestamp is forced.
class LogitFilter {
public:
    struct Options {
        bool timestamps = true;
        bool suppressBlank = true;
        std::vector<int> suppressTokens;   // besides the control tokens
        int maxInitialTimestampIndex = 50; // < 0: no limit
    };

    LogitFilter(const WhisperConfig& config, Options options);

    // Applies the rules in place to `logits` ([vocabSize]) for the next token after `sampled` (the tokens
    // chosen so far in this window, without the prompt).
    void apply(std::span<float> logits, std::span<const int> sampled) const;

private:
    const WhisperConfig& config_;
    Options options_;
    std::vector<int> suppressed_;
};

} // namespace vantaro::engines::speech
