/*
 * Reads load and peak-memory figures from Linux /proc files and runs the Qt event loop until a
 * condition holds or a time limit passes. Unreadable files give "unknown" or 0 rather than an
 * error.
 */
#include "ProcessFigures.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>
#include <sstream>

namespace vantaro::bench {

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    // If any of the three fields is missing, the stream fails and "unknown" is returned.
    return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

long long peakResidentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test. The value is in kB, so it is multiplied by 1024.
        if (line.rfind("VmHWM:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(6));
        long long kilobytes = 0;
        fields >> kilobytes;
        return kilobytes * 1024;
    }
    return 0;
}

bool resetPeakResident() {
    // "5" resets the high-water mark of the resident set (Linux 4.0 and later).
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

bool serveUntil(const std::function<bool()>& done, double limitSeconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The limit is checked only after done() is false, and each wait lasts up to 100 ms, so a
        // run can overshoot the limit by about that much.
        if (timer.elapsed() > static_cast<qint64>(limitSeconds * 1000))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
}

} // namespace vantaro::bench
