// The decoding rules on crafted logits: timestamp pairing and order, suppression, segment cutting and the
// temperature fallback on each quality threshold.

#include "engines/speech/Gelu.h"
#include "engines/speech/LogitFilter.h"
#include "engines/speech/SegmentSplitter.h"
#include "engines/speech/TokenSampler.h"
#include "engines/speech/WhisperConfig.h"
#include "engines/speech/WindowDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace vantaro::engines::speech;

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// The published multilingual layout (the defaults of WhisperConfig) with two configured suppressions.
WhisperConfig multilingualConfig() {
    WhisperConfig config;
    config.vocabSize = 51865;
    config.languages = {{"en", 50259}, {"de", 50261}};
    config.suppressTokens = {1, 7};
    config.beginSuppressTokens = {220, 50257};
    return config;
}

int ts(const WhisperConfig& c, int index) {
    return c.timestampBegin + index;
}

bool allowed(const std::vector<float>& logits, int token) {
    return logits[static_cast<std::size_t>(token)] != minusInfinity;
}

} // namespace

struct RuleCase {
    const char* name;
    std::function<std::vector<int>(const WhisperConfig&)> sampled;
    std::function<std::vector<int>(const WhisperConfig&)> mustAllow;
    std::function<std::vector<int>(const WhisperConfig&)> mustForbid;
};

class TimestampRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TimestampRules, AllowAndForbidTheRightTokens) {
    const WhisperConfig config = multilingualConfig();
    LogitFilter filter(config,
                       {.timestamps = true, .suppressBlank = true, .suppressTokens = config.suppressTokens});
    // Flat logits with text slightly ahead of each single timestamp but not of their sum's mass rule.
    std::vector<float> logits(static_cast<std::size_t>(config.vocabSize), 0.0f);
    for (int t = 0; t < config.timestampBegin; ++t)
        logits[static_cast<std::size_t>(t)] = 20.0f;
    const std::vector<int> sampled = GetParam().sampled(config);
    filter.apply(logits, sampled);
    for (int token : GetParam().mustAllow(config))
        EXPECT_TRUE(allowed(logits, token)) << "token " << token << " should be allowed";
    for (int token : GetParam().mustForbid(config))
        EXPECT_FALSE(allowed(logits, token)) << "token " << token << " should be forbidden";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampRules,
    ::testing::Values(
        // The first token is a timestamp no later than 1.00 s; text, blank and end-of-text are not allowed.
        RuleCase{"FirstTokenIsAnEarlyTimestamp", [](auto&) { return std::vector<int>{}; },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 0), ts(c, 50)};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 51), ts(c, 1500), 220, c.endOfText, 440, c.noTimestamps};
                 }},
        // After the opening timestamp comes text (or end-of-text), never a second timestamp.
        RuleCase{"TextAfterTheOpeningTimestamp", [](auto& c) { return std::vector<int>{ts(c, 0)}; },
                 [](auto& c) {
                     return std::vector<int>{440, 220, c.endOfText};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 0), ts(c, 10)};
                 }},
        // Timestamps never go back: after text, only later ones.
        RuleCase{"TimestampsIncrease",
                 [](auto& c) {
                     return std::vector<int>{ts(c, 20), 440};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 21), ts(c, 1500), 441};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 20), ts(c, 0)};
                 }},
        // A closing timestamp is followed by its pair partner (same or later) or end-of-text, not text.
        RuleCase{"PairAfterClosingTimestamp",
                 [](auto& c) {
                     return std::vector<int>{ts(c, 0), 440, ts(c, 100)};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 100), ts(c, 120), c.endOfText};
                 },
                 [](auto& c) {
                     return std::vector<int>{440, 0, ts(c, 99)};
                 }},
        // After a pair, text follows.
        RuleCase{"TextAfterAPair",
                 [](auto& c) {
                     return std::vector<int>{ts(c, 0), 440, ts(c, 100), ts(c, 100)};
                 },
                 [](auto&) {
                     return std::vector<int>{440, 220};
                 },
                 [](auto& c) {
                     return std::vector<int>{ts(c, 100), ts(c, 200)};
                 }},
        // Control tokens and the configured suppressions are never sampled, at any position.
        RuleCase{"ControlAndConfiguredTokens",
                 [](auto& c) {
                     return std::vector<int>{ts(c, 0), 440};
                 },
                 [](auto& c) {
                     return std::vector<int>{c.endOfText, 220};
                 },
                 [](auto& c) {
                     return std::vector<int>{1,
                                             7,
                                             c.startOfTranscript,
                                             c.translate,
                                             c.transcribe,
                                             c.startOfLm,
                                             c.startOfPrevious,
                                             c.noSpeech,
                                             c.noTimestamps};
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampRules, TimestampsTogetherOutweighingTextForceATimestamp) {
    const WhisperConfig config = multilingualConfig();
    LogitFilter filter(config, {});
    std::vector<float> logits(static_cast<std::size_t>(config.vocabSize), minusInfinity);
    logits[440] = 5.0f; // the best text token
    for (int i = 10; i < 1501; ++i)
        logits[static_cast<std::size_t>(ts(config, i))] = 1.0f; // each weaker, together far stronger
    const std::vector<int> sampled = {ts(config, 0), 440};
    std::vector<float> copy = logits;
    filter.apply(copy, sampled);
    EXPECT_FALSE(allowed(copy, 440));
    EXPECT_TRUE(allowed(copy, ts(config, 10)));

    // One strong text token keeps text possible.
    logits[440] = 20.0f;
    filter.apply(logits, sampled);
    EXPECT_TRUE(allowed(logits, 440));
}

TEST(TimestampRules, WithoutTimestampsNoTimestampIsSampled) {
    const WhisperConfig config = multilingualConfig();
    LogitFilter filter(config, {.timestamps = false});
    std::vector<float> logits(static_cast<std::size_t>(config.vocabSize), 1.0f);
    filter.apply(logits, {});
    EXPECT_FALSE(allowed(logits, ts(config, 0)));
    EXPECT_FALSE(allowed(logits, 220)); // blank at the start
    EXPECT_TRUE(allowed(logits, 440));
    std::vector<float> later(static_cast<std::size_t>(config.vocabSize), 1.0f);
    filter.apply(later, std::vector<int>{440});
    EXPECT_TRUE(allowed(later, 220));
    EXPECT_TRUE(allowed(later, config.endOfText));
}

struct SplitCase {
    const char* name;
    std::vector<int> timestamps; // -1 stands for a text token, n >= 0 for <|n * 0.02|>
    std::int64_t windowFrames;
    std::vector<std::pair<float, float>> segments;
    std::int64_t seekAdvance;
};

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, CutsSegmentsAndMovesTheWindow) {
    const int begin = 50364;
    std::vector<int> tokens;
    for (int t : GetParam().timestamps)
        tokens.push_back(t < 0 ? 440 : begin + t);
    const auto split = SegmentSplitter::split(tokens, begin, GetParam().windowFrames, 30.0f);
    ASSERT_EQ(split.pieces.size(), GetParam().segments.size());
    for (std::size_t i = 0; i < split.pieces.size(); ++i) {
        EXPECT_NEAR(split.pieces[i].start, GetParam().segments[i].first, 1e-4);
        EXPECT_NEAR(split.pieces[i].end, GetParam().segments[i].second, 1e-4);
    }
    EXPECT_EQ(split.seekAdvance, GetParam().seekAdvance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Splitting,
    ::testing::Values(
        // Closed segments ending in a single timestamp: the whole window was consumed.
        SplitCase{"TwoSegmentsSingleEnding",
                  {0, -1, -1, 50, 50, -1, 100},
                  3000,
                  {{30.0f, 31.0f}, {31.0f, 32.0f}},
                  3000},
        // Speech cut off mid-segment: the next window starts at the last closed timestamp.
        SplitCase{"UnfinishedSegment", {0, -1, 50, 50, -1}, 3000, {{30.0f, 31.0f}}, 100},
        // No timestamps at all: one segment over the window's audio.
        SplitCase{"NoTimestamps", {-1, -1}, 1200, {{30.0f, 42.0f}}, 1200},
        // One segment without a pair: it ends at its last timestamp.
        SplitCase{"SingleSegment", {0, -1, 100}, 3000, {{30.0f, 32.0f}}, 3000},
        SplitCase{"Nothing", {}, 3000, {}, 3000},
        // A model that closes a pair at 0.00 still moves on.
        SplitCase{"PairAtZero", {0, 0, -1}, 3000, {{30.0f, 30.0f}}, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenSampler, GreedyAndTopK) {
    std::vector<float> logits = {0.0f, 3.0f, 1.0f, minusInfinity, 2.5f, 2.9f, 2.8f, 2.7f};
    TokenSampler greedy(1);
    const auto choice = greedy.choose(logits, 0.0f);
    EXPECT_EQ(choice.token, 1);
    double sum = 0;
    for (float v : logits)
        if (v != minusInfinity)
            sum += std::exp(v);
    EXPECT_NEAR(choice.logProb, 3.0 - std::log(sum), 1e-6);

    TokenSampler sampler(42, 5);
    std::map<int, int> seen;
    for (int i = 0; i < 2000; ++i)
        ++seen[sampler.choose(logits, 1.0f).token];
    for (const auto& [token, count] : seen)
        EXPECT_TRUE(token == 1 || token == 5 || token == 6 || token == 7 || token == 4) << token;
    EXPECT_EQ(seen.size(), 5u);

    // The same seed draws the same tokens.
    TokenSampler a(7), b(7);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(a.choose(logits, 0.8f).token, b.choose(logits, 0.8f).token);
}

namespace {

// Plays back one scripted token sequence per attempt, each step's chosen token at `strength` above all other
// text tokens (so its log-probability is fixed), the no-speech probability at the start chosen by the test.
class ScriptedSource : public LogitSource {
public:
    struct Script {
        std::vector<int> tokens; // ends with end-of-text
        float strength = 30.0f;
        float firstStrength = 30.0f;
    };

    ScriptedSource(const WhisperConfig& config, std::vector<Script> scripts, float noSpeechLogit = 0.0f)
        : config_(config), scripts_(std::move(scripts)), noSpeechLogit_(noSpeechLogit) {}

    int attempts = 0;

    void reset() override {
        ++attempts;
        step_ = 0;
    }

    void feed(std::span<const int>, int startIndex, float* next, float* atStart) override {
        const Script& script =
            scripts_[std::min<std::size_t>(static_cast<std::size_t>(attempts - 1), scripts_.size() - 1)];
        if (startIndex >= 0 && atStart) {
            std::fill(atStart, atStart + config_.vocabSize, 0.0f);
            atStart[config_.noSpeech] = noSpeechLogit_;
        }
        std::fill(next, next + config_.vocabSize, 0.0f);
        const int token = script.tokens[std::min(step_, script.tokens.size() - 1)];
        next[token] = step_ == 0 ? script.firstStrength : script.strength;
        ++step_;
    }

private:
    const WhisperConfig& config_;
    std::vector<Script> scripts_;
    float noSpeechLogit_;
    std::size_t step_ = 0;
};

// Text tokens spell "a b a b ..." when repetitive, else distinct words.
std::string fakeText(std::span<const int> tokens) {
    std::string text;
    for (int t : tokens)
        text += " w" + std::to_string(t);
    return text;
}

} // namespace

struct FallbackCase {
    const char* name;
    std::vector<ScriptedSource::Script> scripts;
    float noSpeechLogit;
    float startTemperature;
    std::vector<float> temperaturesTried;
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, RetriesAtHigherTemperatureUntilAnAttemptPasses) {
    const WhisperConfig config = multilingualConfig();
    DecodingOptions options;
    options.temperature = GetParam().startTemperature;
    options.withoutTimestamps = true;
    std::vector<float> temperatures;
    const WindowDecoder decoder(config, options, fakeText);
    ScriptedSource source(config, GetParam().scripts, GetParam().noSpeechLogit);
    const std::vector<int> prompt = {config.startOfTranscript, 50259, config.transcribe, config.noTimestamps};
    const DecodingAttempt result = decoder.decode(source, prompt, 0, 1, 0, {});
    EXPECT_EQ(source.attempts, static_cast<int>(GetParam().temperaturesTried.size()));
    EXPECT_NEAR(result.temperature, GetParam().temperaturesTried.back(), 1e-6);
    EXPECT_FALSE(result.cancelled);
}

namespace {
std::vector<int> repeated(int count) {
    std::vector<int> tokens;
    for (int i = 0; i < count; ++i)
        tokens.push_back(i % 2 ? 257 : 258);
    tokens.push_back(50257);
    return tokens;
}
std::vector<int> distinct(int count) {
    std::vector<int> tokens;
    for (int i = 0; i < count; ++i)
        tokens.push_back(1000 + i * 37);
    tokens.push_back(50257);
    return tokens;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    ::testing::Values(
        FallbackCase{"GoodFirstAttempt", {{distinct(12)}}, 0.0f, 0.0f, {0.0f}},
        // Repetitive text compresses too well (ratio above 2.4): two retries until the third attempt is
        // varied.
        FallbackCase{"CompressionRatio",
                     {{repeated(120)}, {repeated(120)}, {distinct(12)}},
                     0.0f,
                     0.0f,
                     {0.0f, 0.2f, 0.4f}},
        // Every token unlikely (log-probability about -10 < -1): all five fallbacks are used, up to 1.0.
        FallbackCase{"AverageLogProbability",
                     {{distinct(12), 1.0f, 1.0f}},
                     0.0f,
                     0.0f,
                     {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        // Only the first token is unlikely: the first-token threshold (-1.5) triggers the fallback.
        FallbackCase{"FirstTokenLogProbability",
                     {{distinct(40), 30.0f, 9.0f}, {distinct(12)}},
                     0.0f,
                     0.0f,
                     {0.0f, 0.2f}},
        // Unlikely tokens in what is probably silence (no-speech above 0.6) are not retried.
        FallbackCase{"SilenceIsNotRetried", {{distinct(5), 1.0f, 30.0f}}, 40.0f, 0.0f, {0.0f}},
        // Starting at 0.2, five retries reach 1.2 (top-k sampling bounds the choice).
        FallbackCase{"StartAtPointTwo",
                     {{distinct(12), 1.0f, 1.0f}},
                     0.0f,
                     0.2f,
                     {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.2f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fallback, StopsWithinADecodingStep) {
    const WhisperConfig config = multilingualConfig();
    std::stop_source stop;
    DecodingOptions options;
    options.withoutTimestamps = true;
    int steps = 0;
    options.onStepLogits = [&](int, int, int step, std::span<const float>) {
        steps = step + 1;
        if (step == 3)
            stop.request_stop();
    };
    const WindowDecoder decoder(config, options, fakeText);
    ScriptedSource source(config, {{distinct(100)}});
    const std::vector<int> prompt = {config.startOfTranscript, 50259, config.transcribe, config.noTimestamps};
    const DecodingAttempt result = decoder.decode(source, prompt, 0, 1, 0, stop.get_token());
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(source.attempts, 1);
}

TEST(Fallback, SampleLengthBoundsEachAttempt) {
    const WhisperConfig config = multilingualConfig();
    DecodingOptions options;
    options.withoutTimestamps = true;
    options.sampleLength = 224;
    options.temperatureFallbackCount = 0;
    const WindowDecoder decoder(config, options, fakeText);
    ScriptedSource source(config, {{distinct(400)}});
    const std::vector<int> prompt = {config.startOfTranscript, 50259, config.transcribe, config.noTimestamps};
    const DecodingAttempt result = decoder.decode(source, prompt, 0, 1, 0, {});
    EXPECT_EQ(result.tokens.size(), 224u);
    EXPECT_GT(compressionRatio(std::string(500, 'a')), 2.4);
    EXPECT_EQ(compressionRatio(""), 0.0);
}

TEST(Gelu, MatchesTheExactErfForm) {
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.001f)
        x.push_back(v);
    x.push_back(-100.0f);
    x.push_back(100.0f);
    std::vector<float> y = x;
    geluInPlace(y.data(), static_cast<std::int64_t>(y.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double exact = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        ASSERT_NEAR(y[i], exact, 1e-6 * (1.0 + std::abs(v))) << "at " << v;
    }
}
