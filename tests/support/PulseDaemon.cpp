/*
 * Runs a private sound server for tests inside a temporary owner-only folder: PulseAudio, or
 * PipeWire with its PulseAudio layer, chosen by VANTARO_TEST_SOUND_SERVER. Both start paths make
 * the same virtual speakers, microphone-feed sink and remapped microphone. finishStart then
 * exports PULSE_RUNTIME_PATH and PULSE_SERVER into this process and waits until pactl info
 * succeeds. The server clients talk to is kept in m_pid and PipeWire's helpers in m_helperPids,
 * newest first, so stop can end them in two stages. pactl, loadModule, play and the sink recorder
 * all reach the server through environment().
 */
#include "PulseDaemon.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace vantaro::tests {

namespace {

// Signal 0 only probes for the process; non-positive PIDs count as gone.
bool processAlive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// SIGTERM to each, then waits until all are gone (SIGKILL after 5 s). PipeWire's processes take about two
// seconds each to end, so they are ended side by side.
void stopProcesses(const QList<qint64>& pids) {
    for (qint64 pid : pids)
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
    // Polling every 20 ms ends the wait as soon as the last process exits rather than after the
    // full 5 s.
    const QDeadlineTimer deadline(5000);
    const auto anyAlive = [&] { return std::any_of(pids.begin(), pids.end(), processAlive); };
    while (anyAlive() && !deadline.hasExpired())
        QThread::msleep(20);
    // Only survivors get SIGKILL; a PID of 0 is skipped because processAlive rejects it.
    for (qint64 pid : pids)
        if (processAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// An unreadable file and non-numeric text both give 0, which processAlive then treats as dead.
qint64 readPid(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// The devices: the speakers, the sink that feeds the microphone, and the microphone.
QString sinkArguments() {
    // The names spk and micfeed are what set-default-sink, the spk.monitor recorder and the
    // microphone's master refer to, so they must stay in step.
    return QStringLiteral(
        "sink_name=spk rate=48000 channels=2 sink_properties=device.description=VirtualSpeakers");
}
QString micFeedArguments() {
    return QStringLiteral(
        "sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=MicFeed");
}
// The microphone remaps micfeed's monitor, so audio played into micfeed comes out of the source
// mic.
QString micArguments() {
    return QStringLiteral(
        "master=micfeed.monitor source_name=mic source_properties=device.description=VirtualMic");
}

} // namespace

PulseDaemon::~PulseDaemon() {
    stop();
}

QString PulseDaemon::runtimeDir() const {
    // Empty until start has made a folder.
    return m_dir ? m_runtime : QString();
}

QString PulseDaemon::serverAddress() const {
    // With runtime /tmp/vantaro-pulse-abc123 this gives unix:/tmp/vantaro-pulse-abc123/native.
    // Under PipeWire the runtime is the xdg/pulse subfolder.
    return QStringLiteral("unix:") + runtimeDir() + QStringLiteral("/native");
}

QProcessEnvironment PulseDaemon::environment() const {
    // Children get the test server's address, with the rest of the current environment unchanged.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtimeDir());
    env.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
    return env;
}

bool PulseDaemon::isRunning() const {
    return processAlive(m_pid);
}

bool PulseDaemon::start(const Options& options, QString* error) {
    stop();
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/vantaro-pulse-XXXXXX"));
    if (!m_dir->isValid()) {
        *error = QStringLiteral("cannot make a runtime folder");
        return false;
    }
    // The runtime folder is made owner-only before any server uses it.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // An unset or empty variable, or pulseaudio, selects PulseAudio; pipewire selects PipeWire;
    // any other value fails.
    const QByteArray server = qgetenv("VANTARO_TEST_SOUND_SERVER");
    if (server == "pipewire")
        return startPipeWire(options, error);
    if (!server.isEmpty() && server != "pulseaudio") {
        *error = QStringLiteral("VANTARO_TEST_SOUND_SERVER names no known server: ") +
                 QString::fromLocal8Bit(server);
        return false;
    }
    return startPulseAudio(options, error);
}

bool PulseDaemon::startPulseAudio(const Options& options, QString* error) {
    const QString runtime = m_dir->path();
    m_runtime = runtime;
    // .fail makes the daemon abort on the first failing command, and the native protocol socket is
    // placed in the runtime folder with anonymous access.
    QStringList config{
        QStringLiteral(".fail"),
        QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native")
            .arg(runtime),
    };
    // Only the requested devices are created and made the defaults.
    if (options.withSink)
        config << QStringLiteral("load-module module-null-sink %1").arg(sinkArguments())
               << QStringLiteral("set-default-sink spk");
    if (options.withSource)
        config << QStringLiteral("load-module module-null-sink %1").arg(micFeedArguments())
               << QStringLiteral("load-module module-remap-source %1").arg(micArguments())
               << QStringLiteral("set-default-source mic");
    QFile file(runtime + QStringLiteral("/test.pa"));
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(config.join(QLatin1Char('\n')).toUtf8() + '\n');
    file.close();

    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime);
    // HOME also points at the runtime folder, so anything the daemon writes under HOME lands in
    // the temporary folder.
    env.insert(QStringLiteral("HOME"), runtime);
    daemon.setProcessEnvironment(env);
    // -D forks a daemon and lets the started process exit, so the real PID comes from the pid
    // file. -n skips the default script, -F loads test.pa, and an idle time of -1 keeps the server
    // up without clients.
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("-D"), QStringLiteral("-n"), QStringLiteral("-F"), file.fileName(),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=yes"),
                  QStringLiteral("--log-target=file:%1/log").arg(runtime)});
    if (!daemon.waitForFinished(15000) || daemon.exitCode() != 0) {
        *error = QStringLiteral("pulseaudio did not start: ") +
                 QString::fromLocal8Bit(daemon.readAllStandardError());
        return false;
    }
    // The pid file lies in the runtime folder because PULSE_RUNTIME_PATH points there.
    m_pid = readPid(runtime + QStringLiteral("/pid"));
    if (!processAlive(m_pid)) {
        *error = QStringLiteral("pulseaudio exited at once");
        return false;
    }
    return finishStart(options, error);
}

// PipeWire as a desktop session runs it, without systemd: its own runtime, home and state folders, and a
// session bus of its own, without which wireplumber ends at once (and with it the default devices).
bool PulseDaemon::startPipeWire(const Options& options, QString* error) {
    const QString base = m_dir->path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited sound-server variables are removed so the new processes cannot reach another
    // server.
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"})
        env.remove(QString::fromLatin1(name));
    const QString xdgRuntime = base + QStringLiteral("/xdg");
    // Each XDG folder and HOME gets its own subfolder of the temporary folder, so XDG_STATE_HOME
    // becomes <base>/state.
    for (const auto& [name, folder] :
         {std::pair{"XDG_RUNTIME_DIR", "/xdg"}, std::pair{"HOME", "/home"},
          std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_DATA_HOME", "/data"},
          std::pair{"XDG_STATE_HOME", "/state"}}) {
        QDir().mkpath(base + QString::fromLatin1(folder));
        env.insert(QString::fromLatin1(name), base + QString::fromLatin1(folder));
    }
    // pipewire-pulse puts its socket under the runtime folder's pulse subfolder, which
    // serverAddress then names.
    QFile::setPermissions(xdgRuntime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_runtime = xdgRuntime + QStringLiteral("/pulse");

    QProcess bus;
    // --fork makes dbus-daemon return after printing its address and PID on stdout, and both are
    // read back below.
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--fork"), QStringLiteral("--print-address=1"),
               QStringLiteral("--print-pid=1"),
               QStringLiteral("--address=unix:path=%1/bus").arg(xdgRuntime)});
    if (!bus.waitForFinished(15000) || bus.exitCode() != 0) {
        *error = QStringLiteral("dbus-daemon did not start: ") +
                 QString::fromLocal8Bit(bus.readAllStandardError());
        return false;
    }
    // A line starting with unix: becomes the children's bus address. A numeric line is the bus
    // PID; it is prepended first, so it ends up last in m_helperPids.
    for (const QString& line : QString::fromLocal8Bit(bus.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("unix:")))
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), line.trimmed());
        else if (line.trimmed().toLongLong() > 0)
            m_helperPids.prepend(line.trimmed().toLongLong());
    }

    // Like the PulseAudio configuration above, the server makes no "Dummy Output" when it has no sink: its
    // own configuration, less that one command.
    QFile shipped(QStringLiteral("/usr/share/pipewire/pipewire-pulse.conf"));
    if (!shipped.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("pipewire-pulse.conf is missing: ") + shipped.errorString();
        return false;
    }
    QStringList pulseConfig;
    // Every line mentioning module-always-sink is dropped, and the rest of the shipped file is
    // kept as is.
    for (const QString& line : QString::fromUtf8(shipped.readAll()).split(QLatin1Char('\n')))
        if (!line.contains(QStringLiteral("module-always-sink")))
            pulseConfig << line;
    // The copy goes under XDG_CONFIG_HOME/pipewire, which the children's environment points into
    // the temporary folder.
    QDir().mkpath(base + QStringLiteral("/config/pipewire"));
    QFile ownConfig(base + QStringLiteral("/config/pipewire/pipewire-pulse.conf"));
    if (!ownConfig.open(QIODevice::WriteOnly) ||
        ownConfig.write(pulseConfig.join(QLatin1Char('\n')).toUtf8()) < 0) {
        *error = ownConfig.errorString();
        return false;
    }
    ownConfig.close();

    // Each program starts detached and outlives this QProcess. Its stdout and stderr share
    // <base>/<program>.log, and a return of 0 means the start failed.
    const auto launch = [&](const QString& program) -> qint64 {
        QProcess process;
        process.setProgram(program);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(base + QLatin1Char('/') + program + QStringLiteral(".log"));
        process.setStandardErrorFile(base + QLatin1Char('/') + program + QStringLiteral(".log"),
                                     QIODevice::Append);
        qint64 pid = 0;
        if (!process.startDetached(&pid))
            return 0;
        return pid;
    };
    const qint64 pipewire = launch(QStringLiteral("pipewire"));
    if (pipewire <= 0) {
        *error = QStringLiteral("pipewire did not start");
        return false;
    }
    m_helperPids.prepend(pipewire);
    const QDeadlineTimer socketDeadline(10000);
    // wireplumber needs PipeWire's socket, so this waits up to 10 s for pipewire-0 and fails early
    // if pipewire dies.
    while (!QFile::exists(xdgRuntime + QStringLiteral("/pipewire-0"))) {
        if (socketDeadline.hasExpired() || !processAlive(pipewire)) {
            *error = QStringLiteral("pipewire did not open its socket");
            return false;
        }
        QThread::msleep(20);
    }
    const qint64 wireplumber = launch(QStringLiteral("wireplumber"));
    if (wireplumber <= 0) {
        *error = QStringLiteral("wireplumber did not start");
        return false;
    }
    // m_helperPids now holds wireplumber, pipewire and the bus, in that order, so stop ends
    // pipewire-pulse with wireplumber first, then pipewire with the bus.
    m_helperPids.prepend(wireplumber);
    m_pid = launch(QStringLiteral("pipewire-pulse"));
    if (m_pid <= 0) {
        *error = QStringLiteral("pipewire-pulse did not start");
        return false;
    }
    if (!finishStart(options, error))
        return false;

    // The devices, as PulseAudio's configuration file makes them. Defaults are kept by wireplumber, which
    // may still be starting: the first requests can be refused.
    if (options.withSink && loadModule(QStringLiteral("module-null-sink"), sinkArguments()) < 0) {
        *error = QStringLiteral("pipewire-pulse made no sink");
        return false;
    }
    // loadModule returns the module index, so a negative value means pactl failed or printed no
    // number.
    if (options.withSource &&
        (loadModule(QStringLiteral("module-null-sink"), micFeedArguments()) < 0 ||
         // PulseAudio's remapped source takes its master's one channel, PipeWire's makes two unless told.
         loadModule(QStringLiteral("module-remap-source"), micArguments() + QStringLiteral(" channels=1")) <
             0)) {
        *error = QStringLiteral("pipewire-pulse made no microphone");
        return false;
    }
    const QDeadlineTimer defaultsDeadline(15000);
    // Each round re-issues the set commands and reads pactl info. The loop ends only when every
    // requested default was set and shows in info, retrying every 50 ms for up to 15 s, and it
    // fails early if wireplumber exits.
    for (;;) {
        const bool sinkSet =
            !options.withSink || pactl({QStringLiteral("set-default-sink"), QStringLiteral("spk")});
        const bool sourceSet =
            !options.withSource || pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
        QString info;
        pactl({QStringLiteral("info")}, &info);
        if (sinkSet && sourceSet &&
            (!options.withSink || info.contains(QStringLiteral("Default Sink: spk"))) &&
            (!options.withSource || info.contains(QStringLiteral("Default Source: mic"))))
            break;
        if (defaultsDeadline.hasExpired() || !processAlive(wireplumber)) {
            *error = QStringLiteral("wireplumber did not take the default devices: ") + info;
            return false;
        }
        QThread::msleep(50);
    }
    // finishStart skips the recorder on this path because the sink did not yet exist there, so it
    // is started once the defaults are in place.
    if (options.withSink && options.keepSinkAwake)
        startSinkMonitor();
    return true;
}

bool PulseDaemon::finishStart(const Options& options, QString* error) {
    // qputenv changes this test process's own environment, so the code under test and any later
    // children find the private server.
    qputenv("PULSE_RUNTIME_PATH", m_runtime.toLocal8Bit());
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());

    const QDeadlineTimer deadline(10000);
    // pactl info is retried every 50 ms for up to 10 s; on a timeout, stop ends whatever was
    // started.
    while (!pactl({QStringLiteral("info")})) {
        if (deadline.hasExpired()) {
            *error = QStringLiteral("the sound server does not answer");
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    // PipeWire's devices are made after this; it wakes its sink itself.
    if (m_helperPids.isEmpty() && options.withSink && options.keepSinkAwake)
        startSinkMonitor();
    return true;
}

// parec keeps a recording client on spk.monitor for as long as the server runs, with its output
// discarded.
void PulseDaemon::startSinkMonitor() {
    m_keepAwake = std::make_unique<QProcess>();
    m_keepAwake->setProcessEnvironment(environment());
    m_keepAwake->setStandardOutputFile(QProcess::nullDevice());
    m_keepAwake->start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                                                 QStringLiteral("spk.monitor")});
    m_keepAwake->waitForStarted();
}

void PulseDaemon::stop() {
    if (m_keepAwake) {
        m_keepAwake->kill();
        m_keepAwake->waitForFinished(3000);
        m_keepAwake.reset();
    }
    // The PulseAudio server and wireplumber first, then pipewire and the session bus.
    stopProcesses({m_pid, m_helperPids.value(0)});
    // On the PulseAudio path the list is empty, so value(0) above gave 0, which stopProcesses
    // skips, and this call gets an empty list. Under PipeWire it ends pipewire and the bus.
    stopProcesses(m_helperPids.mid(1));
    m_pid = 0;
    m_helperPids.clear();
}

// A timeout is failure without reading output. Otherwise output receives stdout even when pactl
// failed, so callers can show what info printed.
bool PulseDaemon::pactl(const QStringList& arguments, QString* output) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000))
        return false;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Arguments are split on spaces into separate pactl words, so "sink_name=spk rate=48000" becomes
// two; no single value may contain a space. On success pactl prints the new module's index, such
// as 25, which is returned; non-numeric output gives -1.
int PulseDaemon::loadModule(const QString& name, const QString& arguments) const {
    QStringList command{QStringLiteral("load-module"), name};
    if (!arguments.isEmpty())
        command << arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString output;
    if (!pactl(command, &output))
        return -1;
    bool ok = false;
    const int index = output.trimmed().toInt(&ok);
    return ok ? index : -1;
}

// index is the value loadModule returned.
bool PulseDaemon::unloadModule(int index) const {
    return pactl({QStringLiteral("unload-module"), QString::number(index)});
}

// The caller owns the returned paplay process and can wait for it or kill it; its output device is
// named by device on the test server.
std::unique_ptr<QProcess> PulseDaemon::play(const QString& file, const QString& device) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->start(QStringLiteral("paplay"), {QStringLiteral("-d"), device, file});
    process->waitForStarted();
    return process;
}

// espeak-ng writes speech to a side file, then sox converts it to the requested rate and channel
// count at path, and the side file is removed after sox runs. With path /tmp/a.wav, the side file
// is /tmp/a.wav.espeak.wav.
bool makeSpeechWav(const QString& text, const QString& path, int rate, int channels, QString* error,
                   const QString& voice) {
    const QString raw = path + QStringLiteral(".espeak.wav");
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-w"), raw, text});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0) {
        *error = QStringLiteral("espeak-ng failed: ") + QString::fromLocal8Bit(espeak.readAllStandardError());
        return false;
    }
    QProcess sox;
    sox.start(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QString::number(rate), QStringLiteral("-c"),
                                      QString::number(channels), path});
    const bool ok = sox.waitForFinished(30000) && sox.exitCode() == 0;
    if (!ok)
        *error = QStringLiteral("sox failed: ") + QString::fromLocal8Bit(sox.readAllStandardError());
    QFile::remove(raw);
    return ok;
}

} // namespace vantaro::tests
