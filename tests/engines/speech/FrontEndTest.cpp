// The log-mel front end on real speech (jfk.flac) against a NumPy implementation of the published one.

#include "NpyFile.h"
#include "TinyWhisper.h"

#include "engines/core/AudioDecoder.h"
#include "engines/speech/LogMelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

using namespace vantaro::engines;
using namespace vantaro::engines::speech;
using namespace vantaro::tests;
namespace fs = std::filesystem;

namespace {
// A Python with NumPy: VANTARO_PYTHON when the build found one, else python3 on the path.
std::string python() {
    const char* configured = std::getenv("VANTARO_PYTHON");
    return configured && *configured ? configured : "python3";
}
} // namespace

class FrontEnd : public ::testing::TestWithParam<int> {};

TEST_P(FrontEnd, MatchesTheNumPyReferenceOnRealSpeech) {
    const int mels = GetParam();
    const fs::path flac = sharedData() / "whisper" / "jfk.flac";
    const core::AudioDecodeResult audio = core::AudioDecoder::decodeFile(flac);
    ASSERT_TRUE(audio.ok()) << audio.error->message;
    ASSERT_NEAR(audio.durationSeconds(), 11.0, 0.01);

    const LogMelSpectrogram frontEnd(mels);
    const LogMelSpectrogram::Features features = frontEnd.compute(audio.samples);
    ASSERT_EQ(features.frames, static_cast<std::int64_t>((audio.samples.size() + 480000) / 160));
    ASSERT_EQ(features.values.size(), static_cast<std::size_t>(mels * features.frames));

    const fs::path folder = makeTempFolder("vantaro-logmel");
    ASSERT_TRUE(writeNpy(folder / "samples.npy", {static_cast<std::int64_t>(audio.samples.size())},
                         audio.samples.data()));
    const std::string command =
        python() + " '" + (fs::path(VANTARO_SPEECH_TEST_SOURCES) / "log_mel_reference.py").string() + "' '" +
        (folder / "samples.npy").string() + "' '" + (sharedData() / "whisper" / "mel_filters.npz").string() +
        "' " + std::to_string(mels) + " '" + (folder / "reference.npy").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "the reference needs Python with NumPy: " << command;
    const NpyArray reference = readNpy(folder / "reference.npy");
    ASSERT_EQ(reference.shape, (std::vector<std::int64_t>{mels, features.frames}));

    double worst = 0, total = 0;
    for (std::size_t i = 0; i < reference.values.size(); ++i) {
        const double error = std::abs(static_cast<double>(features.values[i]) - reference.values[i]);
        worst = std::max(worst, error);
        total += error;
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_LT(total / static_cast<double>(reference.values.size()), 5e-5);

    // Speech is loud where the words are and the dynamic range is clamped to 8 decades below the peak.
    float maximum = -10, minimum = 10;
    for (float v : features.values) {
        maximum = std::max(maximum, v);
        minimum = std::min(minimum, v);
    }
    EXPECT_NEAR(minimum, maximum - 2.0f, 1e-5); // 8 decades / 4
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(MelBins, FrontEnd, ::testing::Values(80, 128));

TEST(FrontEndWindows, WindowsArePaddedWithZerosPastTheEnd) {
    const LogMelSpectrogram frontEnd(80);
    const std::vector<float> tone = [] {
        std::vector<float> samples(16000 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * i / 16000.0));
        return samples;
    }();
    const auto features = frontEnd.compute(tone);
    EXPECT_EQ(features.frames, (32000 + 480000) / 160);
    EXPECT_EQ(LogMelSpectrogram::contentFrames(tone.size()), 200);
    const std::vector<float> window = features.window(3000);
    ASSERT_EQ(window.size(), 80u * 3000u);
    // Frames 3000 .. 3199 exist (appended silence at the clamp floor); beyond them the window is zero.
    EXPECT_NE(window[0], 0.0f);
    EXPECT_EQ(window[250], 0.0f);
    EXPECT_TRUE(frontEnd.compute({}).frames == 3000);
}

// One broken sample must stay local: an infinite power would raise the clamp's maximum to infinity for the
// whole audio, and a NaN in a window spreads through the encoder's attention to all of it.
TEST(FrontEndSamples, BrokenSamplesReadAsSilenceOrFullScale) {
    const LogMelSpectrogram frontEnd(80);
    std::vector<float> tone(16000 * 3);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * i / 16000.0));
    std::vector<float> broken = tone;
    std::vector<float> cleaned = tone;
    broken[8000] = 1e30f;
    cleaned[8000] = 1.0f;
    broken[20000] = std::numeric_limits<float>::quiet_NaN();
    cleaned[20000] = 0.0f;
    broken[30000] = -std::numeric_limits<float>::infinity();
    cleaned[30000] = 0.0f;
    broken[40000] = -3.0f;
    cleaned[40000] = -1.0f;

    const auto features = frontEnd.compute(broken);
    EXPECT_TRUE(std::all_of(features.values.begin(), features.values.end(),
                            [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(features.values, frontEnd.compute(cleaned).values);
}
