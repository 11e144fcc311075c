#include "DecodedAudio.h"

#include "platform/media/AudioFileWriter.h"
#include "platform/media/AudioWriterInput.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vantaro::platform::media;
using vantaro::tests::decodeAudioFile;
using vantaro::tests::isFragmentedMp4;

namespace {

// seconds of a sine at frequency and amplitude 0.5, in format, delivered in 10 ms pieces.
std::vector<std::vector<uint8_t>> sinePieces(const AudioFormat& format, double seconds, double frequency,
                                             double startSeconds = 0) {
    std::vector<std::vector<uint8_t>> pieces;
    const int perPiece = format.sampleRate / 100;
    const auto total = static_cast<int64_t>(seconds * format.sampleRate);
    const auto first = static_cast<int64_t>(startSeconds * format.sampleRate);
    for (int64_t start = 0; start < total; start += perPiece) {
        const int frames = static_cast<int>(std::min<int64_t>(perPiece, total - start));
        std::vector<uint8_t> bytes(static_cast<size_t>(frames * format.bytesPerFrame()));
        for (int i = 0; i < frames; ++i) {
            const double value =
                0.5 * std::sin(2 * M_PI * frequency * double(first + start + i) / format.sampleRate);
            for (int c = 0; c < format.channelCount; ++c) {
                const size_t at = static_cast<size_t>(i * format.channelCount + c);
                switch (format.sampleFormat) {
                case SampleFormat::UInt8:
                    bytes[at] = static_cast<uint8_t>(std::lround(128 + value * 127));
                    break;
                case SampleFormat::Int16:
                    reinterpret_cast<int16_t*>(bytes.data())[at] =
                        static_cast<int16_t>(std::lround(value * 32767));
                    break;
                case SampleFormat::Int32:
                    reinterpret_cast<int32_t*>(bytes.data())[at] =
                        static_cast<int32_t>(std::lround(value * 2147483647.0));
                    break;
                case SampleFormat::Float32:
                    reinterpret_cast<float*>(bytes.data())[at] = static_cast<float>(value);
                    break;
                }
            }
        }
        pieces.push_back(std::move(bytes));
    }
    return pieces;
}

void appendAll(AudioWriterInput& input, const AudioFormat& format,
               const std::vector<std::vector<uint8_t>>& pieces) {
    for (const auto& piece : pieces)
        input.append(
            AudioBuffer{piece.data(), piece.size() / static_cast<size_t>(format.bytesPerFrame()), format});
}

// Counts upward zero crossings per second over [from, to): the frequency of a clean tone.
double toneFrequency(const vantaro::tests::DecodedAudio& audio, double from, double to) {
    const auto begin = static_cast<size_t>(from * audio.sampleRate);
    const auto end = std::min(audio.mono.size(), static_cast<size_t>(to * audio.sampleRate));
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i)
        if (audio.mono[i - 1] < 0 && audio.mono[i] >= 0)
            ++crossings;
    return crossings / (to - from);
}

struct Started {
    std::shared_ptr<AudioFileWriter> writer;
    std::shared_ptr<AudioWriterInput> input;
};

Started startWriter(const QString& path) {
    MediaError error;
    Started started{AudioFileWriter::create(path, &error), std::make_shared<AudioWriterInput>()};
    EXPECT_TRUE(started.writer) << error.message.toStdString();
    if (!started.writer)
        return started;
    started.input->setExpectsMediaDataInRealTime(true);
    EXPECT_TRUE(started.writer->canAddInput(*started.input));
    started.writer->addInput(started.input);
    EXPECT_TRUE(started.writer->startWriting());
    return started;
}

class AudioFileWriterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file(const QString& name) const { return dir.filePath(name); }
};

struct FormatCase {
    const char* name;
    AudioFormat format;
};

class AudioFileWriterFormats : public AudioFileWriterTest,
                               public ::testing::WithParamInterface<FormatCase> {};

} // namespace

// Whatever the capture delivers ends up as AAC, 44.1 kHz stereo: same length, same tone, in a regular MP4.
TEST_P(AudioFileWriterFormats, ConvertsAnyInputToAacStereo44k) {
    const AudioFormat format = GetParam().format;
    const QString path = file(QStringLiteral("tone.m4a"));
    auto [writer, input] = startWriter(path);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Writing);
    EXPECT_TRUE(input->isReadyForMoreMediaData());
    appendAll(*input, format, sinePieces(format, 3.0, 440));
    input->markAsFinished();
    writer->finishWriting().waitForFinished();
    ASSERT_EQ(writer->status(), AudioFileWriter::Status::Completed);

    const auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio.error.isEmpty()) << audio.error.toStdString();
    EXPECT_EQ(audio.codecName, QStringLiteral("aac"));
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channelCount, 2);
    EXPECT_FALSE(audio.truncated);
    // The edit list hides the encoder's priming: the file is as long as the input, to a few milliseconds.
    EXPECT_NEAR(audio.seconds(), 3.0, 0.03);
    EXPECT_NEAR(toneFrequency(audio, 0.5, 2.5), 440, 3);
    // Mono and stereo keep their level (a mono microphone is heard in both channels at full level); a
    // many-channel mix is normalized, never clipped.
    if (format.channelCount <= 2)
        EXPECT_NEAR(audio.rms(0.5, 2.5), 0.5 / std::sqrt(2.0), 0.03);
    else
        EXPECT_GT(audio.rms(0.5, 2.5), 0.1);
    EXPECT_FALSE(isFragmentedMp4(path));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFileWriterFormats,
    ::testing::Values(FormatCase{"float_44100_stereo", {44100, 2, SampleFormat::Float32}},
                      FormatCase{"s16_48000_mono", {48000, 1, SampleFormat::Int16}},
                      FormatCase{"s32_96000_stereo", {96000, 2, SampleFormat::Int32}},
                      FormatCase{"u8_16000_mono", {16000, 1, SampleFormat::UInt8}},
                      FormatCase{"float_48000_six_channels", {48000, 6, SampleFormat::Float32}}),
    [](const auto& info) { return std::string(info.param.name); });

// With a session, audio is placed by its capture time: a stretch the source never delivered becomes silence
// of the right length, while small jitter keeps the audio contiguous.
TEST_F(AudioFileWriterTest, SessionPlacesAudioByCaptureTime) {
    const QString path = file(QStringLiteral("gap.m4a"));
    auto [writer, input] = startWriter(path);
    ASSERT_TRUE(writer);
    const double start = 1000.0;
    writer->startSession(start);
    const AudioFormat format{48000, 1, SampleFormat::Float32};
    const auto first = sinePieces(format, 0.5, 440);
    for (size_t i = 0; i < first.size(); ++i)
        // 5 ms late each: jitter, not a gap.
        input->append(
            AudioBuffer{first[i].data(), first[i].size() / 4, format, start + 0.01 * double(i) + 0.005});
    const auto second = sinePieces(format, 1.0, 440, 2.0);
    for (size_t i = 0; i < second.size(); ++i)
        input->append(
            AudioBuffer{second[i].data(), second[i].size() / 4, format, start + 2.0 + 0.01 * double(i)});
    writer->finishWritingNow();
    const auto audio = decodeAudioFile(path);
    EXPECT_NEAR(audio.seconds(), 3.0, 0.03);
    EXPECT_NEAR(audio.onset(0.1), 0.0, 0.03);
    EXPECT_LT(audio.rms(0.6, 1.9), 0.001);
    EXPECT_NEAR(audio.offset(0.1), 3.0, 0.03);
    EXPECT_NEAR(audio.rms(2.1, 2.9), 0.5 / std::sqrt(2.0), 0.03);
}

// A device that changes its format mid-recording (a moved stream) goes on in the same file, in order.
TEST_F(AudioFileWriterTest, FormatChangeMidFileKeepsAudioContinuous) {
    const QString path = file(QStringLiteral("switch.m4a"));
    auto [writer, input] = startWriter(path);
    ASSERT_TRUE(writer);
    const AudioFormat first{48000, 1, SampleFormat::Int16};
    const AudioFormat second{44100, 2, SampleFormat::Float32};
    appendAll(*input, first, sinePieces(first, 1.5, 440));
    appendAll(*input, second, sinePieces(second, 1.5, 880));
    writer->finishWritingNow();
    const auto audio = decodeAudioFile(path);
    EXPECT_NEAR(audio.seconds(), 3.0, 0.03);
    EXPECT_NEAR(toneFrequency(audio, 0.2, 1.3), 440, 4);
    EXPECT_NEAR(toneFrequency(audio, 1.7, 2.8), 880, 6);
}

// The contract the recorder relies on to drop late buffers: not ready before the start or after
// markAsFinished, and nothing appended then reaches the file.
TEST_F(AudioFileWriterTest, InputReadinessFollowsWriterAndFinishMark) {
    const QString path = file(QStringLiteral("ready.m4a"));
    MediaError error;
    auto writer = AudioFileWriter::create(path, &error);
    auto input = std::make_shared<AudioWriterInput>();
    const AudioFormat format{44100, 2, SampleFormat::Float32};
    const auto tone = sinePieces(format, 1.0, 440);
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    writer->addInput(input);
    EXPECT_FALSE(input->isReadyForMoreMediaData()) << "ready before startWriting";
    EXPECT_FALSE(input->append(AudioBuffer{tone[0].data(), 441, format}));
    EXPECT_FALSE(QFile::exists(path)) << "nothing is written before startWriting";

    ASSERT_TRUE(writer->startWriting());
    EXPECT_TRUE(input->isReadyForMoreMediaData());
    appendAll(*input, format, tone);
    input->markAsFinished();
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    const auto late = sinePieces(format, 2.0, 440);
    for (const auto& piece : late)
        EXPECT_FALSE(input->append(AudioBuffer{piece.data(), piece.size() / 8, format}));
    writer->finishWriting().waitForFinished();
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Completed);
    EXPECT_FALSE(input->isReadyForMoreMediaData());
    EXPECT_NEAR(decodeAudioFile(path).seconds(), 1.0, 0.03);

    // One input per writer, added before the start.
    auto other = std::make_shared<AudioWriterInput>();
    EXPECT_FALSE(writer->canAddInput(*other));
}

TEST_F(AudioFileWriterTest, RefusesExistingFileAndMissingFolder) {
    const QString existing = file(QStringLiteral("earlier.m4a"));
    QFile earlier(existing);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier recording");
    earlier.close();
    MediaError error;
    EXPECT_FALSE(AudioFileWriter::create(existing, &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_FALSE(AudioFileWriter::create(file(QStringLiteral("missing/folder/x.m4a")), &error));
    EXPECT_EQ(error.code, ENOENT);
    QFile check(existing);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("an earlier recording"));
}

// A recording stopped before any audio arrived still leaves a file that decodes (to a moment of silence).
TEST_F(AudioFileWriterTest, FileWithoutAudioStillDecodes) {
    const QString path = file(QStringLiteral("empty.m4a"));
    auto [writer, input] = startWriter(path);
    ASSERT_TRUE(writer);
    writer->finishWritingNow();
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Completed);
    const auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio.error.isEmpty()) << audio.error.toStdString();
    EXPECT_EQ(audio.codecName, QStringLiteral("aac"));
    EXPECT_LT(audio.seconds(), 0.05);
}

// A writer that never started has nothing to finish: it fails at once and leaves no file behind.
TEST_F(AudioFileWriterTest, UnstartedWriterFinishesAsFailedWithoutFile) {
    const QString path = file(QStringLiteral("never.m4a"));
    MediaError error;
    auto writer = AudioFileWriter::create(path, &error);
    ASSERT_TRUE(writer);
    writer->finishWriting().waitForFinished();
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Failed);
    ASSERT_TRUE(writer->error());
    EXPECT_FALSE(QFile::exists(path));
}

// A file that vanished under the writer (folder removed) fails the writer instead of crashing; a write
// error surfaces as status Failed after finishing.
TEST_F(AudioFileWriterTest, StartFailsWhenFolderVanished) {
    QDir(dir.path()).mkdir(QStringLiteral("gone"));
    const QString path = dir.filePath(QStringLiteral("gone/x.m4a"));
    MediaError error;
    auto writer = AudioFileWriter::create(path, &error);
    ASSERT_TRUE(writer);
    QDir(dir.filePath(QStringLiteral("gone"))).removeRecursively();
    EXPECT_FALSE(writer->startWriting());
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Failed);
    ASSERT_TRUE(writer->error());
    EXPECT_EQ(writer->error()->code, ENOENT);
}

// Appends from a capture thread racing the finish on another: each buffer lands whole or not at all, and
// the file completes (ThreadSanitizer watches this one).
TEST_F(AudioFileWriterTest, AppendsRacingFinishAreSafe) {
    const QString path = file(QStringLiteral("race.m4a"));
    auto [writer, input] = startWriter(path);
    ASSERT_TRUE(writer);
    const AudioFormat format{48000, 1, SampleFormat::Float32};
    const auto pieces = sinePieces(format, 4.0, 440);
    std::atomic<bool> go{false};
    std::thread capture([&, input = input] {
        while (!go.load())
            std::this_thread::yield();
        appendAll(*input, format, pieces);
    });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    input->markAsFinished();
    writer->finishWriting().waitForFinished();
    capture.join();
    EXPECT_EQ(writer->status(), AudioFileWriter::Status::Completed);
    const auto audio = decodeAudioFile(path);
    EXPECT_TRUE(audio.error.isEmpty());
    EXPECT_LE(audio.seconds(), 4.05);
}

// A process killed while recording leaves a file that decodes up to about a second before the kill.
TEST_F(AudioFileWriterTest, KilledProcessLeavesDecodableFile) {
    const QString path = file(QStringLiteral("killed.m4a"));
    const AudioFormat format{44100, 2, SampleFormat::Float32};
    const auto pieces = sinePieces(format, 6.0, 440);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MediaError error;
        auto writer = AudioFileWriter::create(path, &error);
        auto input = std::make_shared<AudioWriterInput>();
        writer->addInput(input);
        if (!writer->startWriting())
            _exit(3);
        appendAll(*input, format, pieces);
        ::kill(::getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio.error.isEmpty()) << audio.error.toStdString();
    EXPECT_EQ(audio.codecName, QStringLiteral("aac"));
    EXPECT_GE(audio.seconds(), 4.9);
    EXPECT_LE(audio.seconds(), 6.05);
    EXPECT_NEAR(toneFrequency(audio, 0.5, 4.5), 440, 3);
}
