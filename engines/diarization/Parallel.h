#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace vantaro::engines::diarization {

// Worker count for a configuration value: 0 means one per hardware thread.
inline unsigned resolveThreads(int configured) {
    if (configured > 0)
        return static_cast<unsigned>(configured);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Calls fn(begin, end) on contiguous chunks covering [0, count), on up to `threads` threads (the caller is
// one of them). Chunks are at least `grain` long so that short jobs stay on the calling thread.
template <typename Fn>
void parallelFor(std::size_t count, std::size_t grain, unsigned threads, Fn&& fn) {
    if (count == 0)
        return;
    const std::size_t chunks =
        std::max<std::size_t>(1, std::min<std::size_t>(threads, count / std::max<std::size_t>(grain, 1)));
    if (chunks == 1) {
        fn(std::size_t{0}, count);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(chunks - 1);
    const std::size_t step = (count + chunks - 1) / chunks;
    for (std::size_t c = 1; c < chunks; ++c) {
        const std::size_t begin = c * step;
        const std::size_t end = std::min(count, begin + step);
        if (begin < end)
            workers.emplace_back([&fn, begin, end] { fn(begin, end); });
    }
    fn(std::size_t{0}, std::min(count, step));
    for (auto& worker : workers)
        worker.join();
}

} // namespace vantaro::engines::diarization
