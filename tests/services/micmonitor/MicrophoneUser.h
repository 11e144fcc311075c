/*
 * Starts a parec process that records from the test server's "mic" source, using the server's
 * environment so it reaches that server, which keeps the source running while the process lives.
 * sourceIsRunning asks the server itself through pactl's short source list, independently of any
 * watcher under test. The destructor calls close, and close does nothing once the process is gone,
 * so a user can be closed early and still destroyed safely.
 */
#pragma once

#include "PulseDaemon.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace vantaro::tests {

// Another process recording from the test server's microphone, like a conferencing application in a call.
class MicrophoneUser {
public:
    // Keeps a reference, so the daemon must outlive this user.
    explicit MicrophoneUser(const PulseDaemon& daemon) : m_daemon(daemon) {}
    ~MicrophoneUser() { close(); }

    bool open() {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(m_daemon.environment());
        // Recorded audio is discarded rather than piling up unread in a pipe.
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->start(QStringLiteral("parec"),
                         {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), QStringLiteral("mic")});
        // True only means parec started within 10 s, not that the server already sees the
        // recording.
        return m_process->waitForStarted(10000);
    }
    void close() {
        if (!m_process)
            return;
        // A polite end first; a kill only if parec is still running after 10 s, then a last wait
        // before the process object is dropped.
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

private:
    const PulseDaemon& m_daemon;
    std::unique_ptr<QProcess> m_process;
};

// The server's own view of the microphone, asked with pactl.
inline bool sourceIsRunning(const PulseDaemon& daemon, const QString& source) {
    QString output;
    if (!daemon.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &output))
        return false;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // The second tab field is the source name and the fifth its state; a missing source or a
        // failed pactl reads as not running.
        if (fields.size() >= 5 && fields[1] == source)
            return fields[4] == QLatin1String("RUNNING");
    }
    return false;
}

} // namespace vantaro::tests
