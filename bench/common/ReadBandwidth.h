#pragma once

// The machine's memory read bandwidth, measured one way for every benchmark that sets a figure beside it, so
// that their ratios are comparable.

namespace vantaro::engines::core {
class ThreadPool;
}

namespace vantaro::bench {

// The best read rate in GB/s that all threads of `pool` reach together over a 1 GiB buffer (far larger than
// the caches): the better of a plain sequential sweep per thread and one with four interleaved streams per
// thread plus software prefetching (a single stream per core leaves much of the memory system idle on large
// server processors). Takes a few seconds.
double measureReadBandwidth(engines::core::ThreadPool& pool);

} // namespace vantaro::bench
