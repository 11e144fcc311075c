// Records from both sources for a while (60 s by default) against a private sound server that plays noise
// into the speakers and the microphone, and prints the recorder process's CPU time per second of recording
// and its resident memory through the recording (which must stay flat: nothing may grow with its length).
// Usage: bench_recorder [seconds]
#include "PulseDaemon.h"

#include "bench/common/BenchUsage.h"

#include "services/AudioRecorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>
#include <sys/resource.h>

using vantaro::services::AudioRecorder;
using vantaro::tests::PulseDaemon;

namespace {

double processCpuSeconds() {
    // RUSAGE_SELF counts this process's threads only, user and system time together, and not any
    // child process.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool makeNoise(const QString& path, int rate, int channels, int seconds) {
    QProcess sox;
    sox.start(QStringLiteral("sox"),
              {QStringLiteral("-n"), QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
               QString::number(channels), path, QStringLiteral("synth"), QString::number(seconds),
               QStringLiteral("pinknoise"), QStringLiteral("vol"), QStringLiteral("0.3")});
    // False if the tool does not finish within 60 s or exits with an error.
    return sox.waitForFinished(60000) && sox.exitCode() == 0;
}

// The process's resident memory in MB (VmRSS).
double residentMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Runs a nested event loop rather than sleeping, so timers and the recorder's signals keep being
// handled while the time passes.
void wait(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (vantaro::bench::asksForHelp(argc, argv)) {
        std::printf("usage: bench_recorder [SECONDS]\n  records both sources from a private sound server for "
                    "SECONDS (60 by default)\n");
        return 0;
    }
    QCoreApplication app(argc, argv);
    // Never less than 1 second, so a text that atoi reads as 0 records for 1 second.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    QTemporaryDir home;
    // Home and data folders point into a temporary directory, so the recorder's settings and files
    // stay out of the user's own.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());

    PulseDaemon daemon;
    QString error;
    if (!daemon.start(&error)) {
        std::fprintf(stderr, "sound server: %s\n", qPrintable(error));
        return 1;
    }
    const QString speakersNoise = home.filePath(QStringLiteral("speakers.wav"));
    const QString micNoise = home.filePath(QStringLiteral("mic.wav"));
    // Both noise files are 10 seconds longer than the recording, so playback is still running when
    // recording stops.
    if (!makeNoise(speakersNoise, 48000, 2, seconds + 10) || !makeNoise(micNoise, 48000, 1, seconds + 10)) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    auto speakers = daemon.play(speakersNoise, QStringLiteral("spk"));
    auto microphone = daemon.play(micNoise, QStringLiteral("micfeed"));
    // Gives both players half a second to start feeding the server before recording begins.
    wait(500);

    AudioRecorder* recorder = AudioRecorder::shared();
    // The CPU baseline is taken just before recording starts, so noise generation and server
    // start-up are not counted.
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(recorder->startRecording());
    if (!recorder->isRecording()) {
        std::fprintf(stderr, "start failed: %s\n", qPrintable(recorder->error()));
        return 1;
    }
    // Memory after the first tenth (the encoders and buffers are set up by then) and at the end.
    wait(seconds * 100);
    const double memoryEarly = residentMegabytes();
    wait(seconds * 900);
    const double memoryLate = residentMegabytes();
    QCoro::waitFor(recorder->stopRecording());
    const double wall = clock.elapsed() / 1000.0;
    const double cpu = processCpuSeconds() - cpuBefore;

    // The players are stopped only after the recorder, so both sources carry noise for the whole
    // recording.
    speakers->kill();
    microphone->kill();
    speakers->waitForFinished();
    microphone->waitForFinished();
    daemon.stop();

    std::printf("recorded %.1f s from both sources (system 44.1 kHz stereo, microphone 48 kHz mono)\n", wall);
    std::printf("recorder CPU time: %.3f s, %.2f ms per second of recording = %.2f %% of one core "
                "(target: under 5 %%)\n",
                cpu, 1000.0 * cpu / wall, 100.0 * cpu / wall);
    std::printf("resident memory: %.1f MB after %.0f s, %.1f MB at the end (growth %+.1f MB)\n", memoryEarly,
                seconds * 0.1, memoryLate, memoryLate - memoryEarly);
    return 0;
}
