#include "bench/common/ReadBandwidth.h"

#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace vantaro::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Best time of `fn` over repetitions that together take about `budget` seconds (at least 3 runs), after one
// run that warms up page tables, threads and caches.
template <typename Fn>
double bestTime(Fn&& fn, double budget) {
    fn();
    double best = 1e30;
    const auto start = Clock::now();
    for (int runs = 0; runs < 3 || (seconds(start) < budget && runs < 100); ++runs) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds(t0));
    }
    return best;
}

} // namespace

double measureReadBandwidth(engines::core::ThreadPool& pool) {
    const std::size_t bytes = std::size_t{1} << 30;
    const std::size_t count = bytes / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buffer(count);
    // Written by the threads that read it, so that its pages are spread like the pool's own work.
    pool.parallelFor(static_cast<std::int64_t>(count), 1 << 16, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i)
            buffer[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i);
    });
    std::atomic<std::uint64_t> sink{0};
    const auto sweep = [&](bool streams) {
        pool.run([&](int part, int parts) {
            const std::size_t per = count / static_cast<std::size_t>(parts) / 64 * 64;
            const std::uint64_t* p = buffer.data() + per * static_cast<std::size_t>(part);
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
    };
    const double plain = bestTime([&] { sweep(false); }, 0.8);
    const double streamed = bestTime([&] { sweep(true); }, 0.8);
    return static_cast<double>(bytes) / std::min(plain, streamed) / 1e9;
}

} // namespace vantaro::bench
