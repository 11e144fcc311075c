#include "RunScriptProcess.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vantaro::tests {

RunScriptProcess::~RunScriptProcess() {
    if (isRunning())
        quit(30000);
}

bool RunScriptProcess::start(const QProcessEnvironment& environment, QString* error) {
    m_output.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment);
    m_process->setWorkingDirectory(m_sourceDir);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Its own process group (numbered by the script's PID), so that a script that does not end takes the
    // application with it when it is killed.
    m_process->setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process->start(QStringLiteral("bash"), {m_sourceDir + QStringLiteral("/scripts/run.sh")});
    if (!m_process->waitForStarted(30000)) {
        *error = QStringLiteral("scripts/run.sh did not start: ") + m_process->errorString();
        return false;
    }
    return true;
}

bool RunScriptProcess::isRunning() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

int RunScriptProcess::quit(int timeoutMs) {
    return m_process ? end(static_cast<pid_t>(m_process->processId()), SIGTERM, timeoutMs) : -1;
}

int RunScriptProcess::hangUp(int timeoutMs) {
    return m_process ? end(-static_cast<pid_t>(m_process->processId()), SIGHUP, timeoutMs) : -1;
}

// Sends `signal` to `target` (a process, or a process group when negative) and waits for the script to end.
int RunScriptProcess::end(pid_t target, int signal, int timeoutMs) {
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(target, signal);
        if (!m_process->waitForFinished(timeoutMs)) {
            ::kill(-static_cast<pid_t>(m_process->processId()), SIGKILL);
            m_process->waitForFinished(10000);
            lines();
            return -1;
        }
    }
    lines();
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

QStringList RunScriptProcess::lines() {
    if (m_process)
        m_output += m_process->readAll();
    return QString::fromUtf8(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int RunScriptProcess::count(const QString& line) {
    return int(lines().count(line));
}

} // namespace vantaro::tests
