#include "bench/common/ReadBandwidth.h"

#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace vantaro::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

constexpr std::size_t probeBytes = std::size_t{1} << 30;

} // namespace

ReadBandwidthProbe::ReadBandwidthProbe(engines::core::ThreadPool& pool)
    : pool_(pool), buffer_(probeBytes / sizeof(std::uint64_t)) {
    // Written by the threads that read it, so that its pages are spread like the pool's own work.
    const auto count = static_cast<std::int64_t>(buffer_.size());
    pool_.parallelFor(count, 1 << 16, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i)
            buffer_[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i);
    });
    sweep(false); // page tables, thread start
}

double ReadBandwidthProbe::sweep(bool streams) {
    const std::size_t count = buffer_.size();
    std::atomic<std::uint64_t> sink{0};
    const auto start = Clock::now();
    pool_.run([&](int part, int parts) {
        const std::size_t per = count / static_cast<std::size_t>(parts) / 64 * 64;
        const std::uint64_t* p = buffer_.data() + per * static_cast<std::size_t>(part);
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        if (!streams) {
            for (std::size_t i = 0; i + 4 <= per; i += 4) {
                a += p[i];
                b += p[i + 1];
                c += p[i + 2];
                d += p[i + 3];
            }
        } else {
            const std::size_t quarter = per / 4;
            for (std::size_t i = 0; i < quarter; i += 8) {
                for (int s = 0; s < 4; ++s)
                    __builtin_prefetch(p + s * quarter + i + 256);
                for (std::size_t j = i; j < i + 8; ++j) {
                    a += p[j];
                    b += p[quarter + j];
                    c += p[2 * quarter + j];
                    d += p[3 * quarter + j];
                }
            }
        }
        sink.fetch_add(a + b + c + d);
    });
    return static_cast<double>(probeBytes) / seconds(start) / 1e9;
}

double ReadBandwidthProbe::read() {
    double best = 0.0;
    for (int i = 0; i < 3; ++i)
        best = std::max({best, sweep(false), sweep(true)});
    return best;
}

InterleavedRates measureInterleaved(ReadBandwidthProbe& probe, int rounds,
                                    const std::function<double()>& work) {
    InterleavedRates best;
    for (int r = 0; r < rounds; ++r) {
        best.bandwidth = std::max(best.bandwidth, probe.read());
        best.rate = std::max(best.rate, work());
    }
    return best;
}

} // namespace vantaro::bench
