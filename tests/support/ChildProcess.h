#pragma once

#include <QProcess>

#include <csignal>
#include <memory>
#include <sys/types.h>

namespace vantaro::tests {

// Ends a peer started by a test: SIGTERM so it can tidy up (sockets, lock files, its own children), then
// SIGKILL once graceMs have passed without it ending. A process that is not running is left alone.
inline void stopChildProcess(QProcess& process, int graceMs) {
    if (process.state() == QProcess::NotRunning)
        return;
    const auto pid = static_cast<pid_t>(process.processId());
    ::kill(pid, SIGTERM);
    if (!process.waitForFinished(graceMs)) {
        ::kill(pid, SIGKILL);
        process.waitForFinished(5000);
    }
}

// The same for a peer held by pointer; the pointer is empty afterwards.
inline void stopChildProcess(std::unique_ptr<QProcess>& process, int graceMs) {
    if (process)
        stopChildProcess(*process, graceMs);
    process.reset();
}

} // namespace vantaro::tests
