#include "PulseDaemon.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vantaro::tests {

namespace {

bool processAlive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

PulseDaemon::~PulseDaemon() {
    stop();
}

QString PulseDaemon::runtimeDir() const {
    return m_dir ? m_dir->path() : QString();
}

QString PulseDaemon::serverAddress() const {
    return QStringLiteral("unix:") + runtimeDir() + QStringLiteral("/native");
}

QProcessEnvironment PulseDaemon::environment() const {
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
    const QString runtime = m_dir->path();
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList config{
        QStringLiteral(".fail"),
        QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native")
            .arg(runtime),
    };
    if (options.withSink)
        config << QStringLiteral("load-module module-null-sink sink_name=spk rate=48000 channels=2 "
                                 "sink_properties=device.description=VirtualSpeakers")
               << QStringLiteral("set-default-sink spk");
    if (options.withSource)
        config << QStringLiteral("load-module module-null-sink sink_name=micfeed rate=48000 channels=1 "
                                 "sink_properties=device.description=MicFeed")
               << QStringLiteral("load-module module-remap-source master=micfeed.monitor source_name=mic "
                                 "source_properties=device.description=VirtualMic")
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
    env.insert(QStringLiteral("HOME"), runtime);
    daemon.setProcessEnvironment(env);
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("-D"), QStringLiteral("-n"), QStringLiteral("-F"), file.fileName(),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=yes"),
                  QStringLiteral("--log-target=file:%1/log").arg(runtime)});
    if (!daemon.waitForFinished(15000) || daemon.exitCode() != 0) {
        *error = QStringLiteral("pulseaudio did not start: ") +
                 QString::fromLocal8Bit(daemon.readAllStandardError());
        return false;
    }
    QFile pidFile(runtime + QStringLiteral("/pid"));
    if (pidFile.open(QIODevice::ReadOnly))
        m_pid = pidFile.readAll().trimmed().toLongLong();
    if (!processAlive(m_pid)) {
        *error = QStringLiteral("pulseaudio exited at once");
        return false;
    }
    qputenv("PULSE_RUNTIME_PATH", runtime.toLocal8Bit());
    qputenv("PULSE_SERVER", serverAddress().toLocal8Bit());

    const QDeadlineTimer deadline(10000);
    while (!pactl({QStringLiteral("info")})) {
        if (deadline.hasExpired()) {
            *error = QStringLiteral("pulseaudio does not answer");
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    if (options.withSink && options.keepSinkAwake) {
        m_keepAwake = std::make_unique<QProcess>();
        m_keepAwake->setProcessEnvironment(environment());
        m_keepAwake->setStandardOutputFile(QProcess::nullDevice());
        m_keepAwake->start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=20"),
                                                     QStringLiteral("-d"), QStringLiteral("spk.monitor")});
        m_keepAwake->waitForStarted();
    }
    return true;
}

void PulseDaemon::stop() {
    if (m_keepAwake) {
        m_keepAwake->kill();
        m_keepAwake->waitForFinished(3000);
        m_keepAwake.reset();
    }
    if (m_pid > 0) {
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
        const QDeadlineTimer deadline(5000);
        while (processAlive(m_pid) && !deadline.hasExpired())
            QThread::msleep(20);
        if (processAlive(m_pid))
            ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        m_pid = 0;
    }
}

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

bool PulseDaemon::unloadModule(int index) const {
    return pactl({QStringLiteral("unload-module"), QString::number(index)});
}

std::unique_ptr<QProcess> PulseDaemon::play(const QString& file, const QString& device) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->start(QStringLiteral("paplay"), {QStringLiteral("-d"), device, file});
    process->waitForStarted();
    return process;
}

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
