#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vantaro::tests {

// A real PulseAudio server for tests, run in a private runtime folder and stopped by its PID: PulseAudio
// itself, or PipeWire with its PulseAudio server (pipewire, wireplumber, pipewire-pulse and a private session
// bus for wireplumber) when VANTARO_TEST_SOUND_SERVER is "pipewire". Clients see the same server either way.
// Its devices: the null sink "spk" (default sink, the "speakers"), the null sink "micfeed" and the source
// "mic" remapped from micfeed's monitor (default source, the "microphone"): audio played into "micfeed"
// comes out of the microphone.
class PulseDaemon {
public:
    struct Options {
        bool withSink = true;   // without it the server has no "spk" sink
        bool withSource = true; // without it there is neither "micfeed" nor "mic"
        // Keeps a low-latency recorder on spk.monitor so that the null sink never idles; an idle null sink's
        // monitor can miss the first second of a new recording.
        bool keepSinkAwake = true;
    };

    PulseDaemon() = default;
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon and waits until it answers. Points this process's PULSE_SERVER and
    // PULSE_RUNTIME_PATH at it, so clients created afterwards connect to it. Returns false with error set.
    bool start(const Options& options, QString* error);
    bool start(QString* error) { return start(Options{}, error); }
    // SIGTERM to the daemon's PID, then waits until the process is gone. Safe to call twice.
    void stop();
    bool isRunning() const;

    QString runtimeDir() const;
    QString serverAddress() const; // "unix:<runtime>/native"
    // Environment for child processes (paplay, parecord, ...).
    QProcessEnvironment environment() const;

    // Runs pactl against this daemon; returns true on exit code 0.
    bool pactl(const QStringList& arguments, QString* output = nullptr) const;
    // Loads a module at run time (pactl load-module); returns its index, or -1.
    int loadModule(const QString& name, const QString& arguments = QString()) const;
    bool unloadModule(int index) const;
    // Starts paplay of file into device (a sink name); the caller owns and waits for the process.
    std::unique_ptr<QProcess> play(const QString& file, const QString& device) const;

private:
    bool startPulseAudio(const Options& options, QString* error);
    bool startPipeWire(const Options& options, QString* error);
    // Waits until the server answers, then points this process at it and wakes the null sink.
    bool finishStart(const Options& options, QString* error);
    // The low-latency recorder on spk.monitor (Options::keepSinkAwake).
    void startSinkMonitor();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_runtime; // where the server's socket "native" and its "pid" file are
    qint64 m_pid = 0;  // the PulseAudio server (pulseaudio, or pipewire-pulse)
    // PipeWire's other processes, stopped after the server in this order.
    QList<qint64> m_helperPids;
    std::unique_ptr<QProcess> m_keepAwake;
};

// Writes speech made with espeak-ng to path as WAV at the given rate and channel count (via sox).
bool makeSpeechWav(const QString& text, const QString& path, int rate, int channels, QString* error,
                   const QString& voice = QStringLiteral("en"));

} // namespace vantaro::tests
