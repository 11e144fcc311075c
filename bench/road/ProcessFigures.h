#pragma once

// Figures of this process and the machine that the benchmark prints beside its timings, and the clock and
// the event-loop wait its timings are taken with.

#include <chrono>
#include <functional>
#include <string>

namespace vantaro::bench {

// The 1-, 5- and 15-minute load averages as /proc/loadavg gives them ("5.74 3.72 5.02").
std::string loadAverage();

// The peak resident memory of this process so far (VmHWM), in bytes; 0 when it cannot be read.
long long peakResidentBytes();

// Starts a new peak at the current resident size, so that the next reading is the peak of one phase alone.
// Returns false when the kernel refuses (then readings keep the peak of the whole run).
bool resetPeakResident();

using Clock = std::chrono::steady_clock;

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Serves the Qt event loop until done() holds (checked at least every 100 ms; the figures come from the
// signals' own time stamps) or limitSeconds have passed. Returns whether done() held.
bool serveUntil(const std::function<bool()>& done, double limitSeconds);

} // namespace vantaro::bench
