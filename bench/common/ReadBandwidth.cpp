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
    // Blocks shared out the way the products of the runtime share their rows: one contiguous part per thread,
    // read from the front, and the blocks a thread has not reached yet taken over by the threads that are
    // done. On a shared machine one of the threads is now and then taken off its processor for a while; with
    // fixed parts the sweep would wait for it and read lower than the work it is set against.
    constexpr std::size_t blockWords = (std::size_t{512} << 10) / sizeof(std::uint64_t);
    const auto blocks = static_cast<std::int64_t>(buffer_.size() / blockWords);
    std::atomic<std::uint64_t> sink{0};
    const auto start = Clock::now();
    pool_.parallelForParts(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        const std::size_t words = static_cast<std::size_t>(end - begin) * blockWords;
        const std::uint64_t* p = buffer_.data() + static_cast<std::size_t>(begin) * blockWords;
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        if (!streams) {
            for (std::size_t i = 0; i + 4 <= words; i += 4) {
                a += p[i];
                b += p[i + 1];
                c += p[i + 2];
                d += p[i + 3];
            }
        } else {
            const std::size_t quarter = words / 4;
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
        sink.fetch_add(a + b + c + d, std::memory_order_relaxed);
    });
    return static_cast<double>(blocks) * static_cast<double>(blockWords * sizeof(std::uint64_t)) /
           seconds(start) / 1e9;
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
