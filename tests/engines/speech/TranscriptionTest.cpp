// Whole transcriptions on a small random-weight model with the real vocabulary: well-formed results, options,
// language handling, cancellation and bad input.

#include "TinyWhisper.h"

#include "engines/core/AudioDecoder.h"
#include "engines/core/PreTokenizer.h"
#include "engines/core/Tokenizer.h"
#include "engines/speech/Whisper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace vantaro::engines;
using namespace vantaro::engines::speech;
using namespace vantaro::tests;
namespace fs = std::filesystem;

class Transcription : public ::testing::Test {
protected:
    // Builds the suite's shared state once: a model with one encoder and two decoder layers, an
    // engine on two threads, and the decoded jfk samples. Tests reuse these samples, so only the
    // file-path tests decode audio again. An ASSERT here returns from this function only.
    static void SetUpTestSuite() {
        // Heap-allocated here and deleted in TearDownTestSuite, so these objects exist only while
        // the suite runs.
        folder_ = new fs::path(makeTempFolder("vantaro-whisper-transcribe"));
        writeTinyWhisper(*folder_ / "model", {.encoderLayers = 1, .decoderLayers = 2});
        auto engine = WhisperEngine::create({.modelFolder = *folder_ / "model", .threads = 2});
        ASSERT_TRUE(engine.ok()) << engine.error().message;
        // Copies the shared pointer into heap storage so the engine outlives this function until
        // TearDownTestSuite deletes it.
        engine_ = new std::shared_ptr<WhisperEngine>(*engine);
        const core::AudioDecodeResult audio =
            core::AudioDecoder::decodeFile(sharedData() / "whisper" / "jfk.flac");
        ASSERT_TRUE(audio.ok());
        // Keeps a copy of the decoded samples; tests pass them straight to transcribe instead of
        // the file path.
        jfk_ = new std::vector<float>(audio.samples);
    }
    static void TearDownTestSuite() {
        // Deletes the temporary model folder, then releases each heap object made in
        // SetUpTestSuite.
        fs::remove_all(*folder_);
        delete engine_;
        delete jfk_;
        delete folder_;
    }

    // Dereferences twice, first the static pointer and then the shared pointer, so it is valid
    // only between set-up and tear-down.
    static const WhisperEngine& engine() { return **engine_; }

    // Every segment lies inside the audio, starts no later than it ends, follows the one before and holds
    // text.
    static void expectWellFormed(const std::vector<TranscriptionResult>& results, float duration) {
        // Declared outside the results loop, so start order is checked across windows as well as
        // within one result.
        float previousStart = 0;
        for (const TranscriptionResult& result : results) {
            // Each window must give at least one segment.
            EXPECT_FALSE(result.segments.empty());
            std::string joined;
            for (const TranscriptionSegment& segment : result.segments) {
                EXPECT_LE(segment.start, segment.end);
                EXPECT_GE(segment.start, result.windowStart);
                // Allows 1e-4 s of float slack past the audio length; for the jfk file the callers
                // pass 11.0 s.
                EXPECT_LE(segment.end, duration + 1e-4f);
                EXPECT_GE(segment.start, previousStart);
                EXPECT_FALSE(segment.text.empty());
                EXPECT_FALSE(segment.tokens.empty());
                EXPECT_GE(segment.temperature, 0.0f);
                // Temperatures are accepted from 0 up to 1.2, with the same 1e-4 slack.
                EXPECT_LE(segment.temperature, 1.2f + 1e-4f);
                previousStart = segment.start;
                joined += segment.text;
            }
            // A result's text must be its segment texts joined in order with no separator.
            EXPECT_EQ(result.text, joined);
        }
    }

    static fs::path* folder_;
    static std::shared_ptr<WhisperEngine>* engine_;
    static std::vector<float>* jfk_;
};

fs::path* Transcription::folder_ = nullptr;
std::shared_ptr<WhisperEngine>* Transcription::engine_ = nullptr;
std::vector<float>* Transcription::jfk_ = nullptr;

TEST_F(Transcription, FileGivesWellFormedTimedSegments) {
    DecodingOptions options;
    options.language = "en";
    // The engine decodes the file itself here. The second call below passes samples instead, so
    // matching tokens also show that both inputs reach the same decoding.
    auto results = engine().transcribe(sharedData() / "whisper" / "jfk.flac", options);
    ASSERT_TRUE(results.ok()) << results.error().message;
    ASSERT_FALSE(results->empty());
    expectWellFormed(*results, 11.0f);
    bool sawTimestamp = false;
    for (const auto& result : *results) {
        EXPECT_EQ(result.language, "en");
        for (const auto& segment : result.segments)
            sawTimestamp = sawTimestamp || segment.text.find("<|") != std::string::npos;
    }
    EXPECT_TRUE(sawTimestamp) << "special tokens stay in the text unless skipped";

    // The same seed gives the same transcription; skipping special tokens removes them from every text.
    options.skipSpecialTokens = true;
    // Only skipSpecialTokens differs from the first call. Equal token lists therefore show that
    // skipping changes the text, not the decoding.
    auto again = engine().transcribe(*jfk_, options);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), results->size());
    for (std::size_t i = 0; i < again->size(); ++i) {
        // ASSERT rather than EXPECT, so the inner loop never indexes past a shorter segment list.
        ASSERT_EQ((*again)[i].segments.size(), (*results)[i].segments.size());
        for (std::size_t s = 0; s < (*again)[i].segments.size(); ++s) {
            EXPECT_EQ((*again)[i].segments[s].tokens, (*results)[i].segments[s].tokens);
            EXPECT_EQ((*again)[i].segments[s].text.find("<|"), std::string::npos);
        }
    }
}

TEST_F(Transcription, LongAudioMovesThroughSeveralWindows) {
    // 66 s: the speech six times over, so at least three 30-s windows.
    std::vector<float> samples;
    // Six copies of the samples; at 11 s each that gives the 66 s the comment names.
    for (int i = 0; i < 6; ++i)
        samples.insert(samples.end(), jfk_->begin(), jfk_->end());
    DecodingOptions options;
    options.language = "de";
    options.temperature = 0.2f; // the service's start temperature: top-k sampling from the first attempt
    options.noSpeechThreshold = 0.9f;
    options.skipSpecialTokens = true;
    std::set<int> windows;
    // Records each window index and checks the mel input it receives: mels × frames floats, with
    // 3000 frames per window.
    options.onWindowInput = [&](int window, std::span<const float> mel, int mels, int frames) {
        windows.insert(window);
        EXPECT_EQ(mel.size(), static_cast<std::size_t>(mels * frames));
        EXPECT_EQ(frames, 3000);
    };
    auto results = engine().transcribe(samples, options);
    ASSERT_TRUE(results.ok()) << results.error().message;
    // A set, so repeated callbacks for the same window index count once.
    EXPECT_GE(windows.size(), 3u);
    expectWellFormed(*results, 66.0f);
    // windowStart must strictly increase from result to result, so seeking only moves forward.
    for (std::size_t i = 1; i < results->size(); ++i)
        EXPECT_GT((*results)[i].windowStart, (*results)[i - 1].windowStart);
}

TEST_F(Transcription, LanguageIsDetectedWhenNotGiven) {
    // The detected language must be one of info().languages, with a probability in (0, 1].
    auto detected = engine().detectLanguage(*jfk_);
    ASSERT_TRUE(detected.ok());
    const auto& languages = engine().info().languages;
    EXPECT_NE(std::find(languages.begin(), languages.end(), detected->language), languages.end());
    EXPECT_GT(detected->probability, 0.0f);
    EXPECT_LE(detected->probability, 1.0f);

    DecodingOptions options;
    options.temperatureFallbackCount = 0;
    options.sampleLength = 20;
    // Language is left unset here, so each result's language must come from detection and match
    // the call above.
    auto results = engine().transcribe(*jfk_, options);
    ASSERT_TRUE(results.ok());
    for (const auto& result : *results)
        EXPECT_EQ(result.language, detected->language);
}

TEST_F(Transcription, BadRequestsAreErrors) {
    DecodingOptions klingon;
    // An unknown language code fails in the Whisper domain with invalidLanguage.
    klingon.language = "tlh";
    auto unknown = engine().transcribe(*jfk_, klingon);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().domain, "Whisper");
    EXPECT_EQ(unknown.error().code, static_cast<int>(WhisperError::invalidLanguage));

    DecodingOptions negative;
    // A negative temperature is rejected with invalidOptions.
    negative.temperature = -0.5f;
    auto invalid = engine().transcribe(*jfk_, negative);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code, static_cast<int>(WhisperError::invalidOptions));

    // A missing file fails in the AudioDecoder domain: the decoder's error comes back as it is,
    // not as a Whisper error.
    auto missing = engine().transcribe(fs::path("/nonexistent/recording.m4a"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain, "AudioDecoder");

    // Empty input is not an error: the call succeeds with no results.
    auto empty = engine().transcribe(std::span<const float>{});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(Transcription, CancellationStopsWithinOneDecodingStep) {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable changed;
    int stepsSeen = 0;
    int stepsAfterStop = 0;
    DecodingOptions options;
    options.language = "en";
    // Runs on the worker thread once per decoding step. It counts all steps and those seen after
    // the stop request, under the mutex the main thread waits on.
    options.onStepLogits = [&](int, int, int, std::span<const float>) {
        std::lock_guard lock(mutex);
        ++stepsSeen;
        if (stop.stop_requested())
            ++stepsAfterStop;
        changed.notify_all();
    };
    // Needs an initial value. The worker thread overwrites it, and it is read only after join.
    Result<std::vector<TranscriptionResult>> result = core::Error{};
    std::thread worker([&] { result = engine().transcribe(*jfk_, options, stop.get_token()); });
    {
        std::unique_lock lock(mutex);
        // Waits up to 120 s for five steps. It then requests stop while still holding the lock, so
        // no step can be counted between the check and the request.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return stepsSeen >= 5; }));
        stop.request_stop();
    }
    worker.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "Whisper");
    EXPECT_EQ(result.error().code, static_cast<int>(WhisperError::cancelled));
    // At most one step may be seen after the request: the one already under way.
    EXPECT_LE(stepsAfterStop, 1);

    // A request that is already cancelled does no work.
    std::stop_source already;
    already.request_stop();
    // Reset without the lock; the worker has been joined, so no callback runs at the same time.
    stepsSeen = 0;
    // Runs on this thread with a token that is already stopped. It must return cancelled before
    // any step, so stepsSeen stays 0.
    auto early = engine().transcribe(*jfk_, options, already.get_token());
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().code, static_cast<int>(WhisperError::cancelled));
    EXPECT_EQ(stepsSeen, 0);
}

TEST_F(Transcription, TwoTranscriptionsRunAtOnce) {
    DecodingOptions options;
    options.language = "en";
    // The reference and both threaded calls use the same options. Their texts must therefore match
    // window by window even though they share one engine.
    options.temperatureFallbackCount = 1;
    auto reference = engine().transcribe(*jfk_, options);
    ASSERT_TRUE(reference.ok());
    Result<std::vector<TranscriptionResult>> first = core::Error{}, second = core::Error{};
    std::thread a([&] { first = engine().transcribe(*jfk_, options); });
    std::thread b([&] { second = engine().transcribe(*jfk_, options); });
    a.join();
    b.join();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    // Compares both threaded runs against the single-threaded reference.
    for (const auto* results : {&*first, &*second}) {
        ASSERT_EQ(results->size(), reference->size());
        for (std::size_t i = 0; i < results->size(); ++i)
            EXPECT_EQ((*results)[i].text, (*reference)[i].text);
    }
}

// A decoder scripted to say two known sentences with timestamps: the whole path from audio file to segment
// texts (prompt, timestamp rules, cutting, seeking, text decoding) must give exactly them back.
TEST(ScriptedTranscription, GivesTheScriptedSegmentsExactly) {
    // Uses the real multilingual vocabulary, so the script holds the actual token ids of the two
    // sentences.
    auto tokenizer = core::Tokenizer::fromTiktoken(sharedData() / "whisper" / "multilingual.tiktoken",
                                                   core::PreTokenizer::whisperPattern,
                                                   core::Tokenizer::whisperSpecialTokens(false));
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    const int timestamp = 50364; // <|0.00|>
    const std::string first = " And so my fellow Americans,";
    const std::string second = " ask not what your country can do for you";
    std::vector<int> script = {timestamp};
    for (int token : (*tokenizer)->encode(first))
        script.push_back(token);
    // Two tokens 150 above <|0.00|>: one closes the first segment at 3.00 and the other opens the
    // second at 3.00. The expected texts imply 0.02 s per step, so 150 steps give 3.00 and 400
    // give 8.00.
    script.insert(script.end(), {timestamp + 150, timestamp + 150});
    for (int token : (*tokenizer)->encode(second))
        script.push_back(token);
    // The closing 8.00 ends the second segment with no text after it, so the window holds exactly
    // two closed segments.
    script.push_back(timestamp + 400);

    const fs::path folder = makeTempFolder("vantaro-whisper-scripted");
    TinyWhisperShape shape;
    shape.width = 128;
    shape.heads = 4;
    shape.encoderLayers = 1;
    shape.decoderLayers = 1;
    shape.prompt = {50258, 50259, 50359}; // <|startoftranscript|><|en|><|transcribe|>
    // The scripted model emits these tokens, in order, after the prompt.
    shape.script = script;
    writeTinyWhisper(folder, shape);
    auto engine = WhisperEngine::create({.modelFolder = folder, .threads = 2});
    ASSERT_TRUE(engine.ok()) << engine.error().message;

    // With special tokens kept, each segment text carries its opening and closing timestamps; with
    // them skipped, only the sentence remains.
    struct Case {
        bool skipSpecial;
        float temperature;
        std::string firstText, secondText;
    };
    for (const Case& c :
         {Case{false, 0.0f, "<|0.00|>" + first + "<|3.00|>", "<|3.00|>" + second + "<|8.00|>"},
          Case{true, 0.2f, first, second}}) {
        DecodingOptions options;
        options.language = "en";
        options.skipSpecialTokens = c.skipSpecial;
        // The second case starts at 0.2. The scripted tokens must still come out unchanged, and
        // each segment must report that temperature.
        options.temperature = c.temperature;
        options.noSpeechThreshold = 0.9f;
        int attempts = 0;
        // attempt is zero-based, so attempts ends as the highest index seen plus one; a value of 1
        // means only the first attempt ran.
        options.onStepLogits = [&](int, int attempt, int, std::span<const float>) {
            attempts = std::max(attempts, attempt + 1);
        };
        auto results = (*engine)->transcribe(sharedData() / "whisper" / "jfk.flac", options);
        ASSERT_TRUE(results.ok()) << results.error().message;
        // One window only: the script ends on a closing timestamp, so nothing is left to decode
        // again.
        ASSERT_EQ(results->size(), 1u);
        const TranscriptionResult& result = results->front();
        EXPECT_EQ(result.language, "en");
        ASSERT_EQ(result.segments.size(), 2u);
        EXPECT_FLOAT_EQ(result.segments[0].start, 0.0f);
        EXPECT_FLOAT_EQ(result.segments[0].end, 3.0f);
        EXPECT_FLOAT_EQ(result.segments[1].start, 3.0f);
        EXPECT_FLOAT_EQ(result.segments[1].end, 8.0f);
        EXPECT_EQ(result.segments[0].text, c.firstText);
        EXPECT_EQ(result.segments[1].text, c.secondText);
        EXPECT_EQ(result.text, c.firstText + c.secondText);
        EXPECT_EQ(attempts, 1) << "a confident decoding needs no fallback";
        EXPECT_GT(result.segments[0].avgLogProb, -0.1f);
        EXPECT_LT(result.segments[0].noSpeechProb, 0.01f);
        EXPECT_FLOAT_EQ(result.segments[0].temperature, c.temperature);
    }
    fs::remove_all(folder);
}

// A window that ends inside speech (text after the last closed segment) is decoded again from that
// segment's end: the scripted model repeats itself, so windows start every 3 s.
TEST(ScriptedTranscription, WindowsMoveToTheLastClosedTimestamp) {
    auto tokenizer = core::Tokenizer::fromTiktoken(sharedData() / "whisper" / "multilingual.tiktoken",
                                                   core::PreTokenizer::whisperPattern,
                                                   core::Tokenizer::whisperSpecialTokens(false));
    ASSERT_TRUE(tokenizer.ok());
    const int timestamp = 50364;
    // This time the script closes one segment at 3.00 and then runs on without a closing
    // timestamp.
    std::vector<int> script = {timestamp};
    for (int token : (*tokenizer)->encode(" And so my fellow Americans,"))
        script.push_back(token);
    script.insert(script.end(), {timestamp + 150, timestamp + 150});
    for (int token : (*tokenizer)->encode(" ask not")) // cut off: no closing timestamp
        script.push_back(token);

    const fs::path folder = makeTempFolder("vantaro-whisper-seek");
    TinyWhisperShape shape;
    shape.width = 128;
    shape.heads = 4;
    shape.encoderLayers = 1;
    shape.decoderLayers = 1;
    shape.prompt = {50258, 50259, 50359};
    shape.script = script;
    writeTinyWhisper(folder, shape);
    auto engine = WhisperEngine::create({.modelFolder = folder, .threads = 2});
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    DecodingOptions options;
    options.language = "en";
    options.skipSpecialTokens = true;
    auto results = (*engine)->transcribe(sharedData() / "whisper" / "jfk.flac", options);
    ASSERT_TRUE(results.ok()) << results.error().message;
    // Four windows start at 0, 3, 6 and 9 s. Each decodes the same script, closes one segment 3 s
    // in and leaves " ask not" open, so the next window starts at that segment's end; a fifth
    // would start at 12 s, past the 11 s file.
    ASSERT_EQ(results->size(), 4u);
    for (std::size_t i = 0; i < results->size(); ++i) {
        const TranscriptionResult& result = (*results)[i];
        EXPECT_FLOAT_EQ(result.windowStart, 3.0f * static_cast<float>(i));
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_FLOAT_EQ(result.segments[0].start, 3.0f * static_cast<float>(i));
        // The last window holds 2 s of audio: its segment ends at the end of the file.
        EXPECT_FLOAT_EQ(result.segments[0].end, std::min(3.0f * static_cast<float>(i) + 3.0f, 11.0f));
        // Only the closed sentence becomes a segment; the open " ask not" is not kept.
        EXPECT_EQ(result.segments[0].text, " And so my fellow Americans,");
    }
    fs::remove_all(folder);
}
