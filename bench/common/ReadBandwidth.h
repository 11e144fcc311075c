#pragma once

// The machine's memory read bandwidth, measured one way for every benchmark that sets a figure beside it, so
// that their ratios are comparable.
//
// On a shared machine (a virtual machine whose neighbours use the same memory) the available bandwidth moves
// from one second to the next, by half or more. A figure measured once at the start and a kernel measured a
// minute later then compare two different machines; the benchmarks therefore take their bandwidth readings
// in turns with the work they compare, over the same stretch of time.

#include <cstdint>
#include <functional>
#include <vector>

namespace vantaro::engines::core {
class ThreadPool;
}

namespace vantaro::bench {

// A 1 GiB buffer (far larger than the caches) that all threads of a pool read together, in blocks of 512 KiB
// shared out as the runtime shares out its work (see ReadBandwidthProbe::sweep). A reading is the better of a
// plain sequential sweep of each block and one with four interleaved streams plus software prefetching (a
// single stream per core leaves much of the memory system idle on large server processors).
class ReadBandwidthProbe {
public:
    explicit ReadBandwidthProbe(engines::core::ThreadPool& pool);

    // One reading in GB/s: the best of a few sweeps of each kind (about 50 ms).
    double read();

private:
    double sweep(bool streams);

    engines::core::ThreadPool& pool_;
    std::vector<std::uint64_t> buffer_;
};

// A rate and the bandwidth measured in turns with it: `rounds` times one bandwidth reading, then `work`,
// which returns its own rate (GB/s or any unit). Returns the best of each over the same stretch of time, so
// that their ratio does not depend on what other processes did before or after.
struct InterleavedRates {
    double rate = 0.0;
    double bandwidth = 0.0;
};
InterleavedRates measureInterleaved(ReadBandwidthProbe& probe, int rounds,
                                    const std::function<double()>& work);

} // namespace vantaro::bench
