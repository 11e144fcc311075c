#include "engines/diarization/Diarizer.h"

#include "engines/core/AudioDecoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vantaro::engines::diarization;
namespace fs = std::filesystem;
using Code = Diarizer::ErrorCode;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command with its output hidden; true when it exited with status 0.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A folder for the whole suite, with the generated conversations and other audio made once.
class DiarizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fs::temp_directory_path() / ("vantaro-diarization-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static fs::path folder() { return folder_; }

    // Runs the evaluation set generator into folder()/set; true when it made the files.
    static bool generate(const std::string& arguments) {
        const char* script = std::getenv("VANTARO_EVAL_SET_SCRIPT");
        EXPECT_NE(script, nullptr) << "VANTARO_EVAL_SET_SCRIPT is not set";
        const bool made = script && run("python3 " + quoted(script) + " --out " + quoted(folder_ / "set") +
                                        " " + arguments);
        EXPECT_TRUE(made) << "generating " << arguments << " failed (python3, espeak-ng and sox are needed)";
        return made;
    }

    // Two short conversations (two and three speakers, about 45 s each) with reference turns, made once.
    static const std::vector<std::string>& conversations() {
        static std::vector<std::string> names;
        if (names.empty() && generate("--count 2 --speakers 2 3 --seconds 45 --seed 5 --prefix talk"))
            names = {"talk01", "talk02"};
        return names;
    }

    // A 10-minute meeting of four people (uneven shares, silences of several seconds, pink noise), made once.
    static const std::string& meeting() {
        static std::string name;
        if (name.empty() && generate("--meeting --noise pinknoise --snr 30 30 --count 1 --speakers 4 "
                                     "--seconds 600 --seed 3 --prefix meeting"))
            name = "meeting01";
        return name;
    }

    // Four one-minute calls of two and three people, made once; in the last one the clustering splits one
    // voice in two.
    static const std::vector<std::string>& calls() {
        static std::vector<std::string> names;
        if (names.empty() && generate("--count 4 --speakers 2 3 --seconds 60 --seed 64 --prefix call"))
            names = {"call01", "call02", "call03", "call04"};
        return names;
    }

    // One voice reading a few sentences, made with espeak-ng and sox.
    static fs::path speechFile(const std::string& name, const std::string& text, double seconds = 0.0) {
        const fs::path raw = folder_ / (name + ".raw.wav");
        const fs::path out = folder_ / (name + ".wav");
        EXPECT_TRUE(run("espeak-ng -v en-us+m3 -p 45 -s 160 -w " + quoted(raw) + " '" + text + "'"));
        std::string trim = seconds > 0 ? " trim 0 " + std::to_string(seconds) : "";
        EXPECT_TRUE(run("sox " + quoted(raw) + " -r 16000 -c 1 -b 16 " + quoted(out) + trim));
        return out;
    }

    static fs::path soxFile(const std::string& name, const std::string& arguments) {
        const fs::path out = folder_ / name;
        EXPECT_TRUE(run("sox -n -r 16000 -c 1 -b 16 " + quoted(out) + " " + arguments));
        return out;
    }

    static void expectWellFormed(const std::vector<SpeakerTurn>& turns) {
        int nextNew = 0;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            EXPECT_LT(turns[i].start, turns[i].end);
            if (i > 0)
                EXPECT_LE(turns[i - 1].end, turns[i].start + 1e-4f) << "turns overlap or are out of order";
            // Identifiers are numbered in order of first appearance.
            if (seen.insert(turns[i].speaker).second)
                EXPECT_EQ(turns[i].speaker, std::to_string(nextNew++));
        }
    }

    static std::size_t speakerCount(const std::vector<SpeakerTurn>& turns) {
        std::set<std::string> speakers;
        for (const auto& turn : turns)
            speakers.insert(turn.speaker);
        return speakers.size();
    }

    static inline fs::path folder_;
};

TEST_F(DiarizerTest, FindsTheSpeakersOfGeneratedConversations) {
    Diarizer diarizer;
    ASSERT_TRUE(diarizer.prepareModels().ok());
    for (const std::string& name : conversations()) {
        SCOPED_TRACE(name);
        const auto reference = parseRttm(readText(folder() / "set" / (name + ".rttm")));
        ASSERT_TRUE(reference.ok());
        const auto turns = diarizer.process(folder() / "set" / (name + ".wav"));
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        expectWellFormed(*turns);
        const DiarizationScore score = scoreDiarization(*reference, *turns, 0.25);
        EXPECT_LT(score.errorRate(), 0.15)
            << "missed " << score.missedSeconds << " s, false alarm " << score.falseAlarmSeconds
            << " s, confusion " << score.confusionSeconds << " s of " << score.referenceSeconds << " s";
        EXPECT_EQ(speakerCount(*turns), speakerCount(*reference));
    }
}

// Fragments that split off a voice grow with the recording; a fixed size limit for folding them back let an
// hour-long meeting of four come out with eight speakers. Playing the generated meeting twice in a row gives
// the same four people over twenty minutes.
TEST_F(DiarizerTest, TheSpeakerCountHoldsAsTheMeetingGrows) {
    ASSERT_FALSE(meeting().empty());
    const fs::path file = folder() / "set" / (meeting() + ".wav");
    const auto audio = vantaro::engines::core::AudioDecoder::decodeFile(file);
    ASSERT_TRUE(audio.ok()) << audio.error->message;
    const auto once = parseRttm(readText(folder() / "set" / (meeting() + ".rttm")));
    ASSERT_TRUE(once.ok());
    const auto length = static_cast<float>(audio.durationSeconds());
    Diarizer diarizer;
    for (int plays : {1, 2}) {
        SCOPED_TRACE(std::to_string(plays) + " plays");
        std::vector<float> samples;
        std::vector<SpeakerTurn> reference;
        for (int k = 0; k < plays; ++k) {
            samples.insert(samples.end(), audio.samples.begin(), audio.samples.end());
            for (SpeakerTurn turn : *once) {
                turn.start += static_cast<float>(k) * length;
                turn.end += static_cast<float>(k) * length;
                reference.push_back(turn);
            }
        }
        const auto turns = diarizer.processSamples(samples);
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        expectWellFormed(*turns);
        EXPECT_EQ(speakerCount(*turns), 4u);
        EXPECT_LT(scoreDiarization(reference, *turns, 0.25).errorRate(), 0.03);
    }
}

// Told how many people speak, the diarizer must not do worse than counting them itself: the count is imposed
// after the same cleaning, so a fragment cannot keep a place that makes two real people merge.
TEST_F(DiarizerTest, AGivenCountIsNeverWorseThanTheAutomaticOne) {
    ASSERT_FALSE(conversations().empty());
    ASSERT_FALSE(meeting().empty());
    std::vector<std::string> names = conversations();
    names.push_back(meeting());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto reference = parseRttm(readText(folder() / "set" / (name + ".rttm")));
        ASSERT_TRUE(reference.ok());
        const fs::path file = folder() / "set" / (name + ".wav");
        const auto automatic = Diarizer().process(file);
        ASSERT_TRUE(automatic.ok()) << automatic.error().message;
        DiarizerConfiguration counted;
        counted.exactSpeakers = static_cast<int>(speakerCount(*reference));
        const auto given = Diarizer(counted).process(file);
        ASSERT_TRUE(given.ok()) << given.error().message;
        expectWellFormed(*given);
        EXPECT_EQ(speakerCount(*given), speakerCount(*reference));
        EXPECT_LE(scoreDiarization(*reference, *given, 0.25).errorRate(),
                  scoreDiarization(*reference, *automatic, 0.25).errorRate() + 0.005);
    }
}

// Parts of one voice that the clustering keeps apart alternate inside its sentences, where two people hand
// over at pauses; such parts are one speaker.
TEST_F(DiarizerTest, PartsOfOneVoiceThatAlternateInsideSentencesAreOneSpeaker) {
    ASSERT_FALSE(calls().empty());
    Diarizer diarizer;
    for (const std::string& name : calls()) {
        SCOPED_TRACE(name);
        const auto reference = parseRttm(readText(folder() / "set" / (name + ".rttm")));
        ASSERT_TRUE(reference.ok());
        const auto turns = diarizer.process(folder() / "set" / (name + ".wav"));
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        EXPECT_EQ(speakerCount(*turns), speakerCount(*reference));
        EXPECT_LT(scoreDiarization(*reference, *turns, 0.25).errorRate(), 0.05);
    }
}

TEST_F(DiarizerTest, OneVoiceIsOneSpeaker) {
    const auto file =
        speechFile("single", "Good morning everyone. Let us start with the numbers of last quarter. "
                             "Revenue went up by twelve percent, costs stayed flat. "
                             "I think we should hire two more engineers before the summer. "
                             "Questions can wait until the end, please.");
    // And a real voice: a speech recorded on tape, with its pauses and changes of emphasis.
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    ASSERT_NE(shared, nullptr);
    for (const fs::path& path : {file, fs::path(shared) / "whisper" / "jfk.flac"}) {
        SCOPED_TRACE(path.filename().string());
        const auto turns = Diarizer().process(path);
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        ASSERT_FALSE(turns->empty());
        expectWellFormed(*turns);
        EXPECT_EQ(speakerCount(*turns), 1u) << formatRttm(*turns, "x");
    }
}

// A plucked melody with rests between the notes: loud, voiced and rising well above its quiet parts, like
// speech, but every note holds its pitch.
fs::path melodyFile(const fs::path& folder) {
    std::string notes;
    int index = 0;
    for (const char* note : {"C4", "G4", "E4", "A3", "D4", "F4"}) {
        const fs::path file = folder / ("note" + std::to_string(index++) + ".wav");
        EXPECT_TRUE(run(std::string("sox -n -r 16000 -c 1 -b 16 ") + quoted(file) + " synth 0.6 pluck " +
                        note + " pad 0 0.3"));
        notes += " " + quoted(file);
    }
    const fs::path out = folder / "melody.wav";
    EXPECT_TRUE(run("sox" + notes + " " + quoted(out) + " repeat 3"));
    return out;
}

TEST_F(DiarizerTest, SilenceNoiseAndMusicGiveNoTurns) {
    const std::vector<fs::path> files = {
        soxFile("silence.wav", "trim 0 6"),
        soxFile("hiss.wav", "synth 8 pinknoise vol 0.05"),
        soxFile("hum.wav", "synth 8 sine 50 sine 100 vol 0.3"),
        soxFile("empty.wav", "trim 0 0"),
        melodyFile(folder()),
    };
    Diarizer diarizer;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto turns = diarizer.process(file);
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        EXPECT_TRUE(turns->empty()) << formatRttm(*turns, "x");
    }
}

TEST_F(DiarizerTest, VeryShortInputs) {
    Diarizer diarizer;
    // A single word, a fragment of one and a few samples: at most one speaker, no failure.
    for (double seconds : {0.6, 0.2}) {
        const auto turns =
            diarizer.process(speechFile("short" + std::to_string(seconds), "Hello there", seconds));
        ASSERT_TRUE(turns.ok()) << turns.error().message;
        expectWellFormed(*turns);
        EXPECT_LE(speakerCount(*turns), 1u);
        for (const auto& turn : *turns)
            EXPECT_LE(turn.end, seconds + 0.05);
    }
    const std::vector<float> samples(100, 0.1f);
    const auto turns = diarizer.processSamples(samples);
    ASSERT_TRUE(turns.ok());
    EXPECT_TRUE(turns->empty());
}

// One broken sample (a NaN, or a huge value from a misread float file) is one click: without cleaning it
// would turn a whole spectrum infinite and every normalised frame of the file NaN.
TEST_F(DiarizerTest, BrokenSamplesDoNotChangeTheTurns) {
    ASSERT_FALSE(conversations().empty());
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    ASSERT_NE(shared, nullptr);
    // A real voice, and two voices taking turns (which only sound statistics keep apart).
    Diarizer diarizer;
    for (const fs::path& path :
         {fs::path(shared) / "whisper" / "jfk.flac", folder() / "set" / (conversations().front() + ".wav")}) {
        SCOPED_TRACE(path.filename().string());
        const auto audio = vantaro::engines::core::AudioDecoder::decodeFile(path);
        ASSERT_TRUE(audio.ok()) << audio.error->message;
        const auto clean = diarizer.processSamples(audio.samples);
        ASSERT_TRUE(clean.ok());
        ASSERT_FALSE(clean->empty());

        std::vector<float> broken = audio.samples;
        broken[broken.size() / 2] = 1e30f;
        broken[broken.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        broken[broken.size() / 5] = -std::numeric_limits<float>::infinity();
        const auto turns = diarizer.processSamples(broken);
        ASSERT_TRUE(turns.ok());
        expectWellFormed(*turns);
        // A click may move a boundary by a frame, no more.
        EXPECT_EQ(speakerCount(*turns), speakerCount(*clean));
        EXPECT_LT(scoreDiarization(*clean, *turns, 0.1).errorRate(), 0.02)
            << formatRttm(*turns, "broken") << formatRttm(*clean, "clean");
    }
}

TEST_F(DiarizerTest, CancellationStopsTheWork) {
    ASSERT_FALSE(conversations().empty());
    const fs::path file = folder() / "set" / (conversations().front() + ".wav");
    Diarizer diarizer;
    for (int allowedPolls : {0, 3, 40}) {
        SCOPED_TRACE(allowedPolls);
        std::atomic<int> polls{0};
        ProcessOptions options;
        options.isCancelled = [&] { return polls++ >= allowedPolls; };
        const auto turns = diarizer.process(file, options);
        ASSERT_FALSE(turns.ok());
        EXPECT_EQ(turns.error().domain, "Diarizer");
        EXPECT_EQ(turns.error().code, static_cast<int>(Code::cancelled));
    }
    // The same diarizer still works afterwards, and reports its progress up to the end.
    double last = -1.0;
    bool ordered = true;
    ProcessOptions options;
    options.progress = [&](double fraction) {
        ordered = ordered && fraction >= last;
        last = fraction;
    };
    ASSERT_TRUE(diarizer.process(file, options).ok());
    EXPECT_TRUE(ordered);
    EXPECT_DOUBLE_EQ(last, 1.0);
}

TEST_F(DiarizerTest, UnreadableAudioIsAClearError) {
    const fs::path text = folder() / "notes.m4a";
    std::ofstream(text) << "not audio at all\n";
    const fs::path empty = folder() / "empty.m4a";
    std::ofstream{empty};
    const fs::path cut = folder() / "cut.wav";
    {
        const std::string whole = readText(speechFile("whole", "This recording will be cut short."));
        std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 3);
        // A cut WAV still declares its full length in the header.
    }
    Diarizer diarizer;
    for (const fs::path& file : {text, empty, cut, folder() / "missing.wav"}) {
        SCOPED_TRACE(file.filename().string());
        const auto turns = diarizer.process(file);
        ASSERT_FALSE(turns.ok());
        EXPECT_EQ(turns.error().domain, "Diarizer");
        EXPECT_EQ(turns.error().code, static_cast<int>(Code::unreadableAudio));
        EXPECT_NE(turns.error().message.find(file.filename().string()), std::string::npos)
            << turns.error().message;
    }
}

TEST_F(DiarizerTest, PreparingModels) {
    // The default method needs no files: preparing is immediate and never touches the network.
    Diarizer plain;
    EXPECT_TRUE(plain.isPrepared());
    EXPECT_TRUE(plain.prepareModels().ok());

    DiarizerConfiguration withFiles;
    withFiles.modelRepository = "example-org/speaker-model";
    withFiles.modelFiles = {"config.json", "model.safetensors"};
    Diarizer needsFiles(withFiles);
    EXPECT_FALSE(needsFiles.isPrepared());
    const auto unprepared = needsFiles.process(folder() / "whatever.wav");
    ASSERT_FALSE(unprepared.ok());
    EXPECT_EQ(unprepared.error().code, static_cast<int>(Code::modelsUnavailable));

    // From a folder: every listed file must be there.
    const fs::path models = folder() / "models";
    fs::create_directories(models);
    std::ofstream(models / "config.json") << "{}";
    PrepareOptions fromFolder;
    fromFolder.modelFolder = models;
    auto prepared = needsFiles.prepareModels(fromFolder);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().code, static_cast<int>(Code::modelsUnavailable));
    EXPECT_NE(prepared.error().message.find("model.safetensors"), std::string::npos);
    std::ofstream(models / "model.safetensors") << "x";
    EXPECT_TRUE(needsFiles.prepareModels(fromFolder).ok());
    EXPECT_TRUE(needsFiles.isPrepared());

    // Through the hub, offline with an empty cache: the hub's answer comes back as modelsUnavailable.
    ::setenv("HF_HUB_CACHE", (folder() / "hub-cache").c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    Diarizer fromHub(withFiles);
    prepared = fromHub.prepareModels();
    ::unsetenv("HF_HUB_OFFLINE");
    ::unsetenv("HF_HUB_CACHE");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().code, static_cast<int>(Code::modelsUnavailable));
    EXPECT_FALSE(fromHub.isPrepared());
}

TEST_F(DiarizerTest, InvalidSettingsAreRejected) {
    DiarizerConfiguration bad;
    bad.hopSeconds = 5.0f; // longer than the window
    Diarizer diarizer(bad);
    const auto prepared = diarizer.prepareModels();
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().code, static_cast<int>(Code::invalidConfiguration));
    const auto turns = diarizer.processSamples(std::vector<float>(16000, 0.0f));
    ASSERT_FALSE(turns.ok());
    EXPECT_EQ(turns.error().code, static_cast<int>(Code::invalidConfiguration));
}

} // namespace
