#include "PulseDaemon.h"

#include "platform/audio/CaptureDevices.h"
#include "platform/audio/CaptureStream.h"

#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <thread>

using namespace vantaro::platform::audio;
using vantaro::platform::media::AudioBuffer;
using vantaro::platform::media::AudioFormat;
using vantaro::platform::media::SampleFormat;
using vantaro::tests::PulseDaemon;

namespace {

// What a handler saw: frames, peak level, and on which threads it ran.
struct Collected {
    std::mutex mutex;
    long long frames = 0;
    float peak = 0;
    std::set<std::string> threadNames;
    AudioFormat format;
    std::vector<double> captureTimes;

    CaptureStream::SampleHandler handler() {
        return [this](const AudioBuffer& buffer) {
            char name[16] = {};
            prctl(PR_GET_NAME, name);
            std::lock_guard lock(mutex);
            frames += static_cast<long long>(buffer.frameCount);
            format = buffer.format;
            threadNames.insert(name);
            captureTimes.push_back(buffer.captureTime);
            const size_t values = buffer.frameCount * static_cast<size_t>(buffer.format.channelCount);
            if (buffer.format.sampleFormat == SampleFormat::Float32) {
                const auto* samples = static_cast<const float*>(buffer.data);
                for (size_t i = 0; i < values; ++i)
                    peak = std::max(peak, std::abs(samples[i]));
            } else if (buffer.format.sampleFormat == SampleFormat::Int16) {
                const auto* samples = static_cast<const std::int16_t*>(buffer.data);
                for (size_t i = 0; i < values; ++i)
                    peak = std::max(peak, std::abs(samples[i] / 32768.0f));
            }
        };
    }
    long long frameCount() {
        std::lock_guard lock(mutex);
        return frames;
    }
    float peakLevel() {
        std::lock_guard lock(mutex);
        return peak;
    }
    void resetPeak() {
        std::lock_guard lock(mutex);
        peak = 0;
    }
};

// What an interruption handler was told, in order.
struct Interruptions {
    std::mutex mutex;
    std::vector<CaptureError> errors;

    CaptureStream::InterruptionHandler handler() {
        return [this](const CaptureError& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        };
    }
    std::vector<CaptureError> told() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

// A WAV of a 440 Hz tone (sox), in the daemon's runtime folder.
QString makeTone(const PulseDaemon& daemon, double seconds) {
    const QString wav = daemon.runtimeDir() + QStringLiteral("/tone.wav");
    QProcess sox;
    sox.start(QStringLiteral("sox"),
              {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"),
               QStringLiteral("1"), wav, QStringLiteral("synth"), QString::number(seconds),
               QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")});
    return sox.waitForFinished(20000) && sox.exitCode() == 0 ? wav : QString();
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

class CaptureStreamTest : public ::testing::Test {
protected:
    PulseDaemon daemon;
    void startDaemon(const PulseDaemon::Options& options = {}) {
        QString error;
        ASSERT_TRUE(daemon.start(options, &error)) << error.toStdString();
    }
};

} // namespace

TEST_F(CaptureStreamTest, DevicesNameTheOutputMonitorAndTheMicrophone) {
    startDaemon();
    CaptureDevices devices;
    ASSERT_FALSE(queryCaptureDevices(&devices));
    EXPECT_EQ(devices.outputMonitorSource, QStringLiteral("spk.monitor"));
    EXPECT_EQ(devices.microphoneSource, QStringLiteral("mic"));
    EXPECT_EQ(checkMicrophoneAccess(), MicrophoneAccess::Granted);
}

// With speakers but no microphone the server's default source is the speakers' monitor: not a microphone.
TEST_F(CaptureStreamTest, MonitorAsDefaultSourceIsNoMicrophone) {
    startDaemon({.withSink = true, .withSource = false});
    CaptureDevices devices;
    ASSERT_FALSE(queryCaptureDevices(&devices));
    EXPECT_EQ(devices.outputMonitorSource, QStringLiteral("spk.monitor"));
    EXPECT_TRUE(devices.microphoneSource.isEmpty());
}

TEST_F(CaptureStreamTest, NoSinkAndNoSourceGiveEmptyNames) {
    startDaemon({.withSink = false, .withSource = false});
    CaptureDevices devices;
    ASSERT_FALSE(queryCaptureDevices(&devices));
    EXPECT_TRUE(devices.outputMonitorSource.isEmpty());
    EXPECT_TRUE(devices.microphoneSource.isEmpty());
}

TEST_F(CaptureStreamTest, UnreachableServerIsAnErrorNotARefusal) {
    startDaemon();
    daemon.stop();
    CaptureDevices devices;
    const auto error = queryCaptureDevices(&devices);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("PulseAudio"));
    EXPECT_EQ(error->message, QStringLiteral("Connection refused"));
    std::optional<CaptureError> reason;
    EXPECT_EQ(checkMicrophoneAccess(&reason), MicrophoneAccess::Granted);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message, QStringLiteral("Connection refused"));
}

// The output monitor streams at 44.1 kHz stereo float on its own named thread, each buffer stamped with its
// capture time; after the stop the handler is never called again. (How much audio arrives in a given time
// is the server's business: a busy test server holds audio back or skips; the writer places buffers by their
// capture times.)
TEST_F(CaptureStreamTest, SystemOutputStreamsInRealTimeOnItsOwnThread) {
    startDaemon();
    Collected collected;
    CaptureStream stream(CaptureStream::Kind::SystemOutput, QStringLiteral("spk.monitor"));
    ASSERT_FALSE(stream.setSampleHandler(collected.handler(), QStringLiteral("com.vantaro.system-audio")));
    const double begin = vantaro::platform::media::hostTimeNow();
    ASSERT_FALSE(stream.startCapture());
    EXPECT_TRUE(stream.isCapturing());
    EXPECT_EQ(stream.format(), (AudioFormat{44100, 2, SampleFormat::Float32}));
    sleepSeconds(3.0);
    const double stopAt = vantaro::platform::media::hostTimeNow();
    ASSERT_FALSE(stream.stopCapture());
    const long long frames = collected.frameCount();
    EXPECT_GT(frames, 44100 / 2);
    {
        std::lock_guard lock(collected.mutex);
        ASSERT_FALSE(collected.captureTimes.empty());
        EXPECT_GT(collected.captureTimes.front(), begin - 0.5);
        for (size_t i = 1; i < collected.captureTimes.size(); ++i)
            EXPECT_GE(collected.captureTimes[i], collected.captureTimes[i - 1] - 0.05) << i;
        EXPECT_LT(collected.captureTimes.back(), stopAt + 0.1);
    }
    EXPECT_FALSE(stream.isCapturing());
    sleepSeconds(0.3);
    EXPECT_EQ(collected.frameCount(), frames);
    EXPECT_EQ(collected.threadNames, (std::set<std::string>{"com.vantaro.sys"}));
}

// The microphone comes in its own format (here the test source's 48 kHz mono), and carries what is fed in.
TEST_F(CaptureStreamTest, MicrophoneKeepsItsOwnFormatAndCarriesTheFeed) {
    startDaemon();
    const QString wav = makeTone(daemon, 1.5);
    ASSERT_FALSE(wav.isEmpty());

    Collected collected;
    CaptureStream stream(CaptureStream::Kind::Microphone, QStringLiteral("mic"));
    ASSERT_FALSE(stream.setSampleHandler(collected.handler(), QStringLiteral("com.vantaro.mic-audio")));
    ASSERT_FALSE(stream.startCapture());
    EXPECT_EQ(stream.format().sampleRate, 48000);
    EXPECT_EQ(stream.format().channelCount, 1);
    auto player = daemon.play(wav, QStringLiteral("micfeed"));
    ASSERT_TRUE(player->waitForFinished(20000));
    sleepSeconds(0.3);
    ASSERT_FALSE(stream.stopCapture());
    EXPECT_GT(collected.frameCount(), 48000);
    EXPECT_GT(collected.peakLevel(), 0.3f);
    EXPECT_EQ(collected.threadNames, (std::set<std::string>{"com.vantaro.mic"}));
}

// When the microphone goes away the server moves its stream to the new default source, here (as on a
// computer whose only microphone was a headset's) a monitor: the speakers' audio must not come through as
// the user's voice, and the loss is told once.
TEST_F(CaptureStreamTest, MicrophoneMovedToAMonitorHandsOverNothing) {
    startDaemon();
    const QString wav = makeTone(daemon, 1.0);
    ASSERT_FALSE(wav.isEmpty());
    Collected collected;
    Interruptions interruptions;
    CaptureStream stream(CaptureStream::Kind::Microphone, QStringLiteral("mic"));
    ASSERT_FALSE(stream.setSampleHandler(collected.handler(), QStringLiteral("com.vantaro.mic-audio")));
    ASSERT_FALSE(stream.setInterruptionHandler(interruptions.handler()));
    ASSERT_FALSE(stream.startCapture());
    sleepSeconds(0.3);
    QString modules;
    ASSERT_TRUE(
        daemon.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules));
    int remap = -1;
    for (const QString& line : modules.split(QLatin1Char('\n')))
        if (line.section(QLatin1Char('\t'), 1, 1) == QStringLiteral("module-remap-source"))
            remap = line.section(QLatin1Char('\t'), 0, 0).toInt();
    ASSERT_GE(remap, 0) << modules.toStdString();
    ASSERT_TRUE(daemon.unloadModule(remap));
    sleepSeconds(0.3);
    QString outputs;
    daemon.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")},
                 &outputs);
    ASSERT_FALSE(outputs.trimmed().isEmpty()) << "the stream was not moved but ended";

    // Whichever monitor it landed on, it carries the tone.
    const float before = collected.peakLevel();
    auto speakers = daemon.play(wav, QStringLiteral("spk"));
    auto feed = daemon.play(wav, QStringLiteral("micfeed"));
    ASSERT_TRUE(speakers->waitForFinished(20000));
    ASSERT_TRUE(feed->waitForFinished(20000));
    sleepSeconds(0.3);
    EXPECT_EQ(collected.peakLevel(), before);
    EXPECT_LT(before, 0.01f);
    // A server that goes away afterwards is told all the same.
    daemon.stop();
    sleepSeconds(0.3);
    stream.stopCapture();
    const auto told = interruptions.told();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].domain, QStringLiteral("AudioCapture"));
    EXPECT_EQ(told[0].code, CaptureError::kMicrophoneLost);
    EXPECT_EQ(told[1].domain, QStringLiteral("PulseAudio"));
}

// The computer's audio is what plays on the default speakers: when another device becomes the default (a
// headset connecting) or the recorded one goes away, the capture goes on from the new default's monitor.
TEST_F(CaptureStreamTest, SystemOutputFollowsTheDefaultSpeakers) {
    startDaemon();
    const int headset = daemon.loadModule(QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=headset rate=48000 channels=2"));
    ASSERT_GE(headset, 0);
    const QString wav = makeTone(daemon, 1.0);
    ASSERT_FALSE(wav.isEmpty());
    Collected collected;
    Interruptions interruptions;
    CaptureStream stream(CaptureStream::Kind::SystemOutput, QStringLiteral("spk.monitor"));
    ASSERT_FALSE(stream.setSampleHandler(collected.handler(), QStringLiteral("com.vantaro.system-audio")));
    ASSERT_FALSE(stream.setInterruptionHandler(interruptions.handler()));
    ASSERT_FALSE(stream.startCapture());
    const auto playsThrough = [&](const QString& sink) {
        collected.resetPeak();
        auto player = daemon.play(wav, sink);
        const bool played = player->waitForFinished(20000) && player->exitCode() == 0;
        sleepSeconds(0.3);
        // The tone's 0.5 comes through the mono-to-stereo mix at about half; silence is 0.
        return played && collected.peakLevel() > 0.1f;
    };
    ASSERT_TRUE(playsThrough(QStringLiteral("spk")));

    ASSERT_TRUE(daemon.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")}));
    sleepSeconds(0.5);
    EXPECT_TRUE(playsThrough(QStringLiteral("headset")));

    // The recorded device removed: the server's default falls back to the speakers.
    ASSERT_TRUE(daemon.unloadModule(headset));
    sleepSeconds(0.5);
    EXPECT_TRUE(playsThrough(QStringLiteral("spk")));
    EXPECT_FALSE(stream.stopCapture());
    // Neither the move nor the stop is an interruption.
    EXPECT_TRUE(interruptions.told().empty());
    EXPECT_EQ(collected.threadNames, (std::set<std::string>{"com.vantaro.sys"}));
}

TEST_F(CaptureStreamTest, MissingSourceFailsToStart) {
    startDaemon();
    CaptureStream stream(CaptureStream::Kind::Microphone, QStringLiteral("no-such-source"));
    const auto error = stream.startCapture();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, QStringLiteral("No such entity"));
    EXPECT_FALSE(stream.isCapturing());
}

// A server that dies while recording: the capture tells it as it happens, the stop says so too and still
// releases everything.
TEST_F(CaptureStreamTest, StopAfterServerLossReportsIt) {
    startDaemon();
    Collected collected;
    Interruptions interruptions;
    CaptureStream stream(CaptureStream::Kind::SystemOutput, QStringLiteral("spk.monitor"));
    stream.setSampleHandler(collected.handler(), QStringLiteral("com.vantaro.system-audio"));
    ASSERT_FALSE(stream.setInterruptionHandler(interruptions.handler()));
    ASSERT_FALSE(stream.startCapture());
    EXPECT_TRUE(stream.setInterruptionHandler(interruptions.handler()));
    sleepSeconds(0.5);
    daemon.stop();
    sleepSeconds(0.3);
    const auto told = interruptions.told();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].domain, QStringLiteral("PulseAudio"));
    EXPECT_TRUE(told[0].message.startsWith(QStringLiteral("The sound server went away: ")));
    const auto error = stream.stopCapture();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("PulseAudio"));
    EXPECT_FALSE(stream.isCapturing());
}
