/*
 * Tests the audio decoder against a real FLAC recording, WAV files built in memory, and MP3/AAC
 * streams made by an external ffmpeg command. Each test works in its own temporary folder: SetUp
 * creates it, write() puts bytes in it, and TearDown deletes it. wav() and stereoSine() build
 * inputs with a known length, rate and pitch. The tests use them to check that decodes come out at
 * 16 kHz mono with the expected duration, level and frequency. Other tests cover block streaming,
 * error codes for broken input, reading a cut file on request, and cancellation.
 */
#include "engines/core/AudioDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace {

using vantaro::engines::core::AudioDecoder;
using vantaro::engines::core::AudioDecodeResult;
namespace fs = std::filesystem;
using Code = AudioDecoder::ErrorCode;

// Uses VANTARO_SHARED_DATA when it is set. Otherwise it falls back to a path relative to the
// working directory, so the jfk.flac tests must run from a folder where ../shared/data exists.
fs::path sharedData() {
    const char* dir = std::getenv("VANTARO_SHARED_DATA");
    return dir ? fs::path(dir) : fs::path("../shared/data");
}

class AudioDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep folders of different processes and tests apart, so one
        // run's TearDown does not delete another's files.
        dir_ = fs::temp_directory_path() / ("vantaro-audio-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before its path is handed to the decoder.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // 16-bit PCM WAV; dataBytesDeclared lets a test claim more data than it holds (a cut recording).
    static std::string wav(const std::vector<int16_t>& interleaved, int rate, int channels,
                           uint32_t dataBytesDeclared = 0) {
        // Each 16-bit sample takes two bytes. A dataBytesDeclared of zero makes the header state
        // the real size.
        const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
        if (dataBytesDeclared == 0)
            dataBytesDeclared = dataBytes;
        std::string out;
        // The lambdas copy the integer's in-memory bytes, which gives WAV's little-endian layout
        // on little-endian hosts.
        auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
        out += "RIFF";
        // The RIFF size counts everything after its own 8-byte header: 4 for WAVE, 24 for the fmt
        // chunk and 8 for the data chunk header make 36, plus the data. For example, 1 s of 16 kHz
        // stereo gives 36 + 64000.
        u32(36 + dataBytesDeclared);
        out += "WAVEfmt ";
        // A fmt chunk of 16 bytes with format tag 1, which is integer PCM.
        u32(16);
        u16(1);
        u16(static_cast<uint16_t>(channels));
        u32(static_cast<uint32_t>(rate));
        // Byte rate is rate × channels × 2, e.g. 44100 × 2 × 2 = 176400. The next field is the
        // block align of one frame, channels × 2.
        u32(static_cast<uint32_t>(rate * channels * 2));
        u16(static_cast<uint16_t>(channels * 2));
        u16(16);
        out += "data";
        u32(dataBytesDeclared);
        // Only the real bytes are appended. A declared size larger than dataBytes therefore leaves
        // the file shorter than its header claims.
        out.append(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
        return out;
    }

    // Left and right carry identical samples, so the channels are in phase and a downmix should
    // keep the amplitude. Amplitude 1.0 maps to ±32767. The frame count truncates seconds × rate,
    // e.g. 2.0 × 44100 = 88200 frames, or 176400 interleaved samples.
    static std::vector<int16_t> stereoSine(double seconds, int rate, double frequency, double amplitude) {
        std::vector<int16_t> samples;
        const int frames = static_cast<int>(seconds * rate);
        for (int i = 0; i < frames; ++i) {
            const auto v = static_cast<int16_t>(
                std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / rate)));
            samples.push_back(v);
            samples.push_back(v);
        }
        return samples;
    }

    fs::path dir_;
};

TEST_F(AudioDecoderTest, DecodesRealSpeechTo16kMono) {
    // The RMS check catches a decoder that returns silence of the right length. The peak check
    // shows samples are scaled into [-1, 1].
    const auto result = AudioDecoder::decodeFile(sharedData() / "whisper" / "jfk.flac");
    ASSERT_TRUE(result.ok()) << result.error->message;
    EXPECT_NEAR(result.durationSeconds(), 11.0, 0.05);
    double energy = 0.0;
    float peak = 0.0f;
    for (float s : result.samples) {
        energy += static_cast<double>(s) * s;
        peak = std::max(peak, std::fabs(s));
    }
    const double rms = std::sqrt(energy / static_cast<double>(result.samples.size()));
    EXPECT_GT(rms, 0.01);
    EXPECT_LE(peak, 1.0f);
}

TEST_F(AudioDecoderTest, FullScaleStereoStaysWithinFullScaleAndKeepsPitch) {
    // 2 s at 44.1 kHz stereo comes out near 2 × 16000 = 32000 mono samples. The 40-sample slack
    // allows for frames lost or added at the edges.
    const auto path = write("tone.wav", wav(stereoSine(2.0, 44100, 1000.0, 1.0), 44100, 2));
    const auto result = AudioDecoder::decodeFile(path);
    ASSERT_TRUE(result.ok()) << result.error->message;
    ASSERT_NEAR(static_cast<double>(result.samples.size()), 32000.0, 40.0);
    float peak = 0.0f;
    int crossings = 0;
    for (std::size_t i = 1; i < result.samples.size(); ++i) {
        peak = std::max(peak, std::fabs(result.samples[i]));
        // Counts sign changes between neighbouring samples. A sine crosses zero twice per cycle,
        // so 1 kHz over 2 s gives about 4000 crossings, which are halved below.
        crossings += (result.samples[i - 1] < 0.0f) != (result.samples[i] < 0.0f);
    }
    // An in-phase full-scale tone must neither gain 3 dB (clipping) nor lose it.
    EXPECT_LE(peak, 1.02f);
    // A downmix that lost 3 dB would peak near 0.707, so 0.9 rejects it.
    EXPECT_GT(peak, 0.9f);
    EXPECT_NEAR(crossings / 2.0, 2000.0, 5.0); // 1 kHz over 2 s
}

TEST_F(AudioDecoderTest, StreamingDeliversTheSameSamples) {
    const auto path = sharedData() / "whisper" / "jfk.flac";
    const auto whole = AudioDecoder::decodeFile(path);
    ASSERT_TRUE(whole.ok());
    std::vector<float> streamed;
    int blocks = 0;
    // The callback runs once per block. Appending each block and comparing the result with
    // decodeFile shows nothing is dropped, repeated or reordered at block boundaries. Requiring
    // more than 10 blocks rules out delivery in a single piece.
    const auto error = AudioDecoder::streamFile(path, [&](const float* samples, std::size_t count) {
        streamed.insert(streamed.end(), samples, samples + count);
        ++blocks;
    });
    ASSERT_FALSE(error.has_value());
    EXPECT_GT(blocks, 10);
    EXPECT_EQ(streamed, whole.samples);
}

// Streams whose shape changes at a join, as when encoded files are played one after the other: every part
// must come out, each at its own length.
TEST_F(AudioDecoderTest, StreamsThatChangeShapeMidwayDecodeWhole) {
    struct Part {
        const char* codec; // ffmpeg's encoder
        int rate;
        int channels;
        double seconds;
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
    };
    const std::vector<Case> cases = {
        {"stereo-then-mono.mp3", {{"libmp3lame", 44100, 2, 1.5}, {"libmp3lame", 44100, 1, 1.0}}},
        {"mono-then-stereo-at-half-rate.mp3", {{"libmp3lame", 44100, 1, 1.0}, {"libmp3lame", 22050, 2, 1.0}}},
        {"rate-changes.aac", {{"aac", 48000, 2, 1.0}, {"aac", 24000, 2, 1.0}, {"aac", 48000, 1, 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The .aac case asks ffmpeg for raw ADTS frames. ADTS frames and MP3 files can both be
        // appended byte by byte into one playable stream.
        const bool adts = std::string(c.name).ends_with(".aac");
        std::string joined;
        double seconds = 0.0;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const Part& part = c.parts[i];
            // Each part goes to its own file and is then appended to joined, so the decoder sees
            // one byte stream with the shape change inside it.
            const auto file = dir_ / ("part" + std::to_string(i) + (adts ? ".aac" : ".mp3"));
            // A different tone per part, so that a lost part cannot hide behind its neighbour.
            const std::string command =
                "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=" +
                std::to_string(300 + 200 * i) + ":sample_rate=" + std::to_string(part.rate) +
                ":duration=" + std::to_string(part.seconds) + "' -ac " + std::to_string(part.channels) +
                " -c:a " + part.codec + (adts ? " -f adts" : "") + " '" + file.string() + "'";
            // std::system returns non-zero when ffmpeg is missing or fails, which stops this case
            // and reports the command.
            ASSERT_EQ(std::system(command.c_str()), 0) << "ffmpeg is needed: " << command;
            std::ifstream in(file, std::ios::binary);
            joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            seconds += part.seconds;
        }
        const auto result = AudioDecoder::decodeFile(write(c.name, joined));
        ASSERT_TRUE(result.ok()) << result.error->message;
        // Each encoded part adds its encoder delay and padding (some tens of milliseconds).
        EXPECT_NEAR(result.durationSeconds(), seconds, 0.1 * static_cast<double>(c.parts.size()));
        // The last part is there, not silence.
        const auto tail = std::span(result.samples).last(AudioDecoder::sampleRate / 2);
        double energy = 0.0;
        for (float s : tail)
            energy += static_cast<double>(s) * s;
        // An RMS above 0.05 over the last half second rules out silence or a decoder that stopped
        // at the first join. The duration tolerance is 0.1 s per part, e.g. 0.3 s for the three
        // AAC parts totalling 3 s.
        EXPECT_GT(std::sqrt(energy / static_cast<double>(tail.size())), 0.05);
    }
}

struct BrokenCase {
    std::string name;
    Code code;
};

TEST_F(AudioDecoderTest, BrokenInputsGiveClearErrors) {
    const auto tone = stereoSine(1.0, 16000, 440.0, 0.5);
    // The two FLAC cut cases below are built from these bytes. The size check stops the test if
    // jfk.flac was not read, since an empty string would make both cuts meaningless.
    std::ifstream flac(sharedData() / "whisper" / "jfk.flac", std::ios::binary);
    const std::string flacBytes((std::istreambuf_iterator<char>(flac)), std::istreambuf_iterator<char>());
    ASSERT_GT(flacBytes.size(), 10000u);

    // A directory must be reported as not found, like a missing path. cut.wav holds 1 s of 16 kHz
    // stereo (64000 bytes) but declares four times that, 256000.
    const std::vector<std::pair<fs::path, Code>> cases = {
        {dir_ / "missing.wav", Code::fileNotFound},
        {dir_, Code::fileNotFound},
        {write("empty.m4a", ""), Code::emptyFile},
        {write("notes.txt", "Minutes of the meeting\nNobody said anything.\n"), Code::notAudio},
        {write("cut.wav", wav(tone, 16000, 2, static_cast<uint32_t>(tone.size() * 2 * 4))), Code::truncated},
        {write("cut.flac", flacBytes.substr(0, flacBytes.size() / 2)), Code::truncated},
        {write("header-only.flac", flacBytes.substr(0, 20)), Code::truncated},
    };
    for (const auto& [path, code] : cases) {
        SCOPED_TRACE(path.filename().string());
        const AudioDecodeResult result = AudioDecoder::decodeFile(path);
        if (result.ok()) {
            ADD_FAILURE() << "decoded " << result.samples.size() << " samples";
            continue;
        }
        // A failed decode must return no partial samples. Its message must name the file, so a
        // user can tell which input failed.
        EXPECT_TRUE(result.samples.empty());
        EXPECT_EQ(result.error->domain, "AudioDecoder");
        EXPECT_EQ(result.error->code, static_cast<int>(code)) << result.error->message;
        EXPECT_NE(result.error->message.find(path.filename().string()), std::string::npos)
            << result.error->message;
    }
}

TEST_F(AudioDecoderTest, CutFileCanBeReadUpToTheBreakOnRequest) {
    const auto tone = stereoSine(1.0, 16000, 440.0, 0.5);
    // The same cut WAV as in the broken-input cases: 1 s of audio under a header that claims 4 s.
    const auto path = write("cut.wav", wav(tone, 16000, 2, static_cast<uint32_t>(tone.size() * 2 * 4)));
    AudioDecoder::Options options;
    options.acceptTruncated = true;
    const auto result = AudioDecoder::decodeFile(path, options);
    ASSERT_TRUE(result.ok()) << result.error->message;
    // With acceptTruncated the decoder returns the 1 s that is present, not the 4 s declared.
    EXPECT_NEAR(result.durationSeconds(), 1.0, 0.01);
    // It still says that the file was cut, and why.
    ASSERT_TRUE(result.cutShort.has_value());
    EXPECT_EQ(result.cutShort->code, static_cast<int>(Code::truncated));
    // A whole file is not cut short.
    const auto whole = AudioDecoder::decodeFile(write("whole.wav", wav(tone, 16000, 2)), options);
    ASSERT_TRUE(whole.ok()) << whole.error->message;
    EXPECT_FALSE(whole.cutShort.has_value());
}

TEST_F(AudioDecoderTest, CancellationStopsDecoding) {
    std::atomic<int> polls{0};
    AudioDecoder::Options options;
    // The decoder polls isCancelled while it works, and the callback returns true from the fourth
    // poll on. Decoding must stop partway and return no samples.
    options.isCancelled = [&] { return ++polls > 3; };
    const auto result = AudioDecoder::decodeFile(sharedData() / "whisper" / "jfk.flac", options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, static_cast<int>(Code::cancelled));
    EXPECT_TRUE(result.samples.empty());
}

} // namespace
