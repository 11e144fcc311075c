#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/types.h>

namespace vantaro::tests {

// The application as a user starts it: the README's command, scripts/run.sh, in its own process with the
// given environment. Collects what it prints (its console lines) and ends it as the desktop session does,
// with SIGTERM to the script, which passes it on to the application.
class RunScriptProcess {
public:
    explicit RunScriptProcess(QString sourceDir) : m_sourceDir(std::move(sourceDir)) {}
    ~RunScriptProcess();
    RunScriptProcess(const RunScriptProcess&) = delete;
    RunScriptProcess& operator=(const RunScriptProcess&) = delete;

    bool start(const QProcessEnvironment& environment, QString* error);
    bool isRunning() const;
    // SIGTERM, then waits up to timeoutMs for the script to end; SIGKILL after that. Returns the exit code,
    // or -1 when it had to be killed.
    int quit(int timeoutMs = 120000);
    // As quit, with SIGHUP to the script and the application together, as the terminal they were started
    // from sends it when it closes.
    int hangUp(int timeoutMs = 120000);

    // Everything printed so far (standard output and error), line by line.
    QStringList lines();
    // How often exactly this line was printed so far.
    int count(const QString& line);

private:
    int end(pid_t target, int signal, int timeoutMs);

    QString m_sourceDir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

} // namespace vantaro::tests
