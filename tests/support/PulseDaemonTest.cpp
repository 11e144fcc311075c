#include "PulseDaemon.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using vantaro::tests::PulseDaemon;

// The daemon the audio tests rely on: both devices present and defaults set, or left out when asked; the
// microphone has one channel on either server.
TEST(PulseDaemon, StartsWithDefaultsAndStopsByPid) {
    PulseDaemon daemon;
    QString error;
    ASSERT_TRUE(daemon.start(&error)) << error.toStdString();
    QString info;
    ASSERT_TRUE(daemon.pactl({"info"}, &info));
    EXPECT_TRUE(info.contains("Default Sink: spk")) << info.toStdString();
    EXPECT_TRUE(info.contains("Default Source: mic")) << info.toStdString();
    // The server the environment asks for: PipeWire's PulseAudio server, or PulseAudio itself.
    const bool pipewire = qgetenv("VANTARO_TEST_SOUND_SERVER") == "pipewire";
    EXPECT_EQ(info.contains("Server Name: PulseAudio (on PipeWire"), pipewire) << info.toStdString();
    QString sources;
    ASSERT_TRUE(daemon.pactl({"list", "short", "sources"}, &sources));
    EXPECT_TRUE(sources.contains(QRegularExpression("\\bmic\\s.*\\s1ch\\s"))) << sources.toStdString();
    daemon.stop();
    EXPECT_FALSE(daemon.isRunning());
}

TEST(PulseDaemon, CanStartWithoutSinkOrSource) {
    PulseDaemon daemon;
    QString error;
    ASSERT_TRUE(daemon.start({.withSink = false, .withSource = false}, &error)) << error.toStdString();
    QString sinks;
    ASSERT_TRUE(daemon.pactl({"list", "short", "sinks"}, &sinks));
    EXPECT_TRUE(sinks.trimmed().isEmpty()) << sinks.toStdString();
    QString sources;
    ASSERT_TRUE(daemon.pactl({"list", "short", "sources"}, &sources));
    EXPECT_TRUE(sources.trimmed().isEmpty()) << sources.toStdString();
}
