// Kernel throughput figures. Usage:
//   vantaro_bench_kernels [--path portable|avx2|avx512|avx512bf16] [--threads N] [--only
//   gemv|gemm|dense|half]
//
// Prints, for the kernel path in use:
//   - dense GEMM in GFLOP/s: cblas_sgemm on f32 weights beside `linear` on f16 / bf16 weights (tile
//   conversion),
//   - quantized GEMV in GB/s of weights read, beside the read bandwidth measured in turns with it, and the
//   ratio of the two (the figure we track),
//   - quantized GEMM on prompt-sized shapes in GFLOP/s beside cblas_sgemm on the same shape,
//   - the f16 GEMV of the speech decoder in GB/s of weights read, beside the read bandwidth.

#include "bench/common/BenchUsage.h"
#include "bench/common/ReadBandwidth.h"
#include "engines/core/Float16.h"
#include "engines/core/Kernels.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vantaro::engines::core;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change to the system clock during a run can never give a
// negative or stretched span.
double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Best time of `fn` over repetitions that together take about `budget` seconds (at least 3 runs).
template <typename Fn>
double bestTime(Fn&& fn, double budget = 0.6) {
    // The warm-up result is thrown away, and `start` is read only after it, so this first and
    // slowest call counts neither toward the best time nor against the budget.
    fn(); // warm up: page faults, thread start, caches
    double best = 1e30;
    const auto start = Clock::now();
    int runs = 0;
    // There are always at least 3 timed runs, and never more than 1000. The budget is checked only
    // between runs, so a call longer than the budget still runs 3 times. For example, with a 0.1 s
    // call and the default 0.6 s budget, about 6 runs are made. The minimum is kept rather than
    // the mean, because other load on the machine can only add time.
    while (runs < 3 || (seconds(start) < budget && runs < 1000)) {
        const auto t0 = Clock::now();
        fn();
        best = std::min(best, seconds(t0));
        ++runs;
    }
    return best;
}

// A fixed seed makes every run of the benchmark, and every kernel compared on one shape, see the
// same values, spread evenly over [-1, 1).
std::vector<float> randomFloats(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(n);
    for (float& v : values)
        v = distribution(generator);
    return values;
}

// Random packed weights with plausible scales, made directly (quantizing hundreds of MB would take longer
// than the benchmark).
QuantizedWeights randomQuantized(std::int64_t rows, std::int64_t cols, int bits, int groupSize,
                                 std::uint32_t seed) {
    QuantizedWeights q;
    q.bits = bits;
    q.groupSize = groupSize;
    // Each row packs `cols * bits / 32` words. For example, 3072 columns at 4 bits gives 384
    // words. The shapes used here divide exactly.
    q.weight = Tensor::zeros(DType::u32, {rows, cols * bits / 32});
    // There is one scale and one bias per group of a row: 3072 columns in groups of 64 gives 48 of
    // each.
    q.scales = Tensor::zeros(DType::bf16, {rows, cols / groupSize});
    q.biases = Tensor::zeros(DType::bf16, {rows, cols / groupSize});
    std::mt19937 generator(seed);
    auto* words = q.weight.data<std::uint32_t>();
    // Every packed word takes raw generator bits, so every packed value in the matrix is random.
    for (std::int64_t i = 0; i < q.weight.numel(); ++i)
        words[i] = generator();
    auto* scales = q.scales.data<std::uint16_t>();
    auto* biases = q.biases.data<std::uint16_t>();
    for (std::int64_t i = 0; i < q.scales.numel(); ++i) {
        // Scales take 16 values from 0.01 to 0.025. Biases are all -0.08. Both are stored as bf16
        // bit patterns in 16-bit words.
        scales[i] = floatToBf16(0.01f + 0.001f * static_cast<float>(generator() % 16));
        biases[i] = floatToBf16(-0.08f);
    }
    return q;
}

// Times cblas sgemm on f32 weights against `linear` on the same weights converted to f16 and to
// bf16. All three share the same x, and each overwrites y.
void denseGemm(ThreadPool& pool) {
    std::printf("\nDense GEMM, y[M,N] = x[M,K] * W[N,K]^T (GFLOP/s)\n");
    std::printf("  %-22s %12s %12s %12s\n", "M x N x K", "sgemm f32", "linear f16", "linear bf16");
    const std::int64_t shapes[][3] = {
        {1500, 1280, 1280}, {1500, 5120, 1280}, {512, 3072, 3072}, {512, 8192, 3072}};
    for (const auto& s : shapes) {
        const std::int64_t M = s[0], N = s[1], K = s[2];
        const std::vector<float> x = randomFloats(static_cast<std::size_t>(M * K), 1);
        const std::vector<float> w = randomFloats(static_cast<std::size_t>(N * K), 2);
        std::vector<std::uint16_t> half(w.size()), brain(w.size());
        convertFromFloat(w.data(), DType::f16, half.data(), w.size());
        convertFromFloat(w.data(), DType::bf16, brain.data(), w.size());
        std::vector<float> y(static_cast<std::size_t>(M * N));
        // One multiply and one add per term. For example, 1500 x 1280 x 1280 gives 4.9152e9 flop,
        // so a best time of 0.05 s prints 98.3 GFLOP/s.
        const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
        const double f32 =
            bestTime([&] { sgemm(false, true, M, N, K, 1.0f, x.data(), K, w.data(), K, 0.0f, y.data(), N); });
        const double f16 = bestTime([&] {
            // Both `linear` calls pass the same Products::bf16 choice, so the two columns differ
            // only in the type of the weights they read.
            linear(x.data(), M, K, K, half.data(), DType::f16, N, K, nullptr, y.data(), N, &pool,
                   Products::bf16);
        });
        const double bf16 = bestTime([&] {
            linear(x.data(), M, K, K, brain.data(), DType::bf16, N, K, nullptr, y.data(), N, &pool,
                   Products::bf16);
        });
        char label[64];
        std::snprintf(label, sizeof label, "%lld x %lld x %lld", static_cast<long long>(M),
                      static_cast<long long>(N), static_cast<long long>(K));
        std::printf("  %-22s %12.1f %12.1f %12.1f\n", label, flops / f32 / 1e9, flops / f16 / 1e9,
                    flops / bf16 / 1e9);
    }
}

// Each case is a stack of `count` matrices run one after another, so that the weights come from
// memory rather than the caches.
void quantizedGemv(ThreadPool& pool, vantaro::bench::ReadBandwidthProbe& probe) {
    std::printf(
        "\nQuantized GEMV, y[N] = W[N,K] * x (bf16 scales; a stack of matrices far larger than the caches,\n"
        "walked like the layers of one decoding step), beside the memory read bandwidth measured in turns\n"
        "with it\n");
    std::printf("  %-30s %10s %12s %12s %10s\n", "bits/group  N x K (x count)", "us/matrix", "GB/s read",
                "memory GB/s", "of memory");
    struct Case {
        int bits, group;
        std::int64_t N, K, count;
    };
    // The counts put each case at a few hundred MB. For example, 8192 x 3072 at 4 bits is 8192
    // rows of 384 four-byte words, about 12.6 MB, and 24 of them come to about 302 MB.
    const Case cases[] = {{4, 64, 3072, 3072, 48}, {4, 64, 8192, 3072, 24},  {4, 64, 3072, 8192, 24},
                          {4, 32, 8192, 3072, 24}, {4, 128, 8192, 3072, 24}, {8, 64, 8192, 3072, 12},
                          {4, 64, 128256, 3072, 2}};
    for (const Case& c : cases) {
        std::vector<QuantizedWeights> stack;
        for (std::int64_t i = 0; i < c.count; ++i)
            stack.push_back(randomQuantized(c.N, c.K, c.bits, c.group, static_cast<std::uint32_t>(i + 7)));
        const std::vector<float> x = randomFloats(static_cast<std::size_t>(c.K), 3);
        std::vector<float> y(static_cast<std::size_t>(c.N));
        // All matrices in a case share one shape, so the first matrix's byte count times `count`
        // is what one pass over the stack reads.
        const double bytes =
            static_cast<double>(stack.front().matrix().weightBytes()) * static_cast<double>(c.count);
        // Makes 10 rounds, each of which is one bandwidth reading and then a short bestTime over
        // the whole stack (a 0.05 s budget, but always 3 runs). Both figures therefore cover the
        // same stretch of time.
        const auto rates = vantaro::bench::measureInterleaved(probe, 10, [&] {
            const double t = bestTime(
                [&] {
                    for (const QuantizedWeights& q : stack)
                        quantizedMatVec(q.matrix(), x.data(), y.data(), &pool);
                },
                0.05);
            return bytes / t / 1e9;
        });
        const double gbps = rates.rate;
        // measureInterleaved returns rates, not times, so the time of one pass is recovered from
        // the best rate. For example, 302 MB at 20 GB/s is 0.0151 s, and over 24 matrices that is
        // 629 µs each.
        const double t = bytes / gbps / 1e9;
        char label[64];
        std::snprintf(label, sizeof label, "%d/%d  %lld x %lld (x%lld)", c.bits, c.group,
                      static_cast<long long>(c.N), static_cast<long long>(c.K),
                      static_cast<long long>(c.count));
        // The last column, the kernel's read rate as a share of the measured bandwidth, is the
        // ratio the heading calls the tracked figure.
        std::printf("  %-30s %10.1f %12.1f %12.1f %9.0f %%\n", label, t / static_cast<double>(c.count) * 1e6,
                    gbps, rates.bandwidth, 100.0 * gbps / rates.bandwidth);
    }
}

// The speech decoder's products: f16 weights, one activation row (a decoding step of Whisper large-v3 reads
// 1.6 GB of them), in turns with the memory's read bandwidth.
void halfGemv(ThreadPool& pool, vantaro::bench::ReadBandwidthProbe& probe) {
    std::printf(
        "\nf16 GEMV, y[N] = W[N,K] * x (a stack of matrices far larger than the caches), beside the memory\n"
        "read bandwidth measured in turns with it\n");
    std::printf("  %-30s %10s %12s %12s %10s\n", "N x K (x count)", "us/matrix", "GB/s read", "memory GB/s",
                "of memory");
    const std::int64_t cases[][3] = {{1280, 1280, 96}, {5120, 1280, 24}, {1280, 5120, 24}, {51866, 1280, 2}};
    for (const auto& c : cases) {
        const std::int64_t N = c[0], K = c[1], count = c[2];
        std::vector<std::vector<std::uint16_t>> stack;
        for (std::int64_t i = 0; i < count; ++i) {
            // Each float matrix lives only until it is converted, so only the 2-byte f16 copies
            // stay resident for the timed loop.
            const std::vector<float> w =
                randomFloats(static_cast<std::size_t>(N * K), static_cast<std::uint32_t>(i + 7));
            stack.emplace_back(w.size());
            convertFromFloat(w.data(), DType::f16, stack.back().data(), w.size());
        }
        const std::vector<float> x = randomFloats(static_cast<std::size_t>(K), 3);
        std::vector<float> y(static_cast<std::size_t>(N));
        // Two bytes per f16 weight. For example, 5120 x 1280 x 24 matrices reads 314.6 MB per
        // pass.
        const double bytes = 2.0 * static_cast<double>(N * K) * static_cast<double>(count);
        const auto rates = vantaro::bench::measureInterleaved(probe, 10, [&] {
            const double t = bestTime(
                [&] {
                    for (const auto& w : stack)
                        linear(x.data(), 1, K, K, w.data(), DType::f16, N, K, nullptr, y.data(), N, &pool);
                },
                0.05);
            return bytes / t / 1e9;
        });
        char label[64];
        std::snprintf(label, sizeof label, "%lld x %lld (x%lld)", static_cast<long long>(N),
                      static_cast<long long>(K), static_cast<long long>(count));
        // Microseconds per matrix come straight from the rate: bytes / rate is the time of one
        // pass, which is then divided by `count`.
        std::printf("  %-30s %10.1f %12.1f %12.1f %9.0f %%\n", label,
                    bytes / rates.rate / 1e9 / static_cast<double>(count) * 1e6, rates.rate, rates.bandwidth,
                    100.0 * rates.rate / rates.bandwidth);
    }
}

void quantizedGemm(ThreadPool& pool) {
    std::printf("\nQuantized GEMM on prompt-sized shapes, y[M,N] = x[M,K] * W[N,K]^T (GFLOP/s)\n");
    std::printf("  %-24s %14s %12s %8s\n", "bits/group  M x N x K", "quantized", "sgemm f32", "ratio");
    struct Case {
        int bits, group;
        std::int64_t M, N, K;
    };
    // Rows of 512 stand for a prompt, and the last case, with 64 rows, stands for a short one.
    const Case cases[] = {{4, 64, 512, 3072, 3072},
                          {4, 64, 512, 8192, 3072},
                          {8, 64, 512, 3072, 3072},
                          {4, 64, 64, 3072, 3072}};
    for (const Case& c : cases) {
        // The quantized matrix and the f32 matrix `w` hold unrelated values. Only the time on a
        // shared shape and flop count is compared.
        const QuantizedWeights q = randomQuantized(c.N, c.K, c.bits, c.group, 11);
        const std::vector<float> x = randomFloats(static_cast<std::size_t>(c.M * c.K), 4);
        const std::vector<float> w = randomFloats(static_cast<std::size_t>(c.N * c.K), 5);
        std::vector<float> y(static_cast<std::size_t>(c.M * c.N));
        const double flops =
            2.0 * static_cast<double>(c.M) * static_cast<double>(c.N) * static_cast<double>(c.K);
        const double tq =
            bestTime([&] { quantizedMatMul(q.matrix(), x.data(), c.M, c.K, y.data(), c.N, &pool); });
        const double tf = bestTime([&] {
            sgemm(false, true, c.M, c.N, c.K, 1.0f, x.data(), c.K, w.data(), c.K, 0.0f, y.data(), c.N);
        });
        char label[64];
        std::snprintf(label, sizeof label, "%d/%d  %lld x %lld x %lld", c.bits, c.group,
                      static_cast<long long>(c.M), static_cast<long long>(c.N), static_cast<long long>(c.K));
        // The ratio is the sgemm time over the quantized time, so above 1 means the quantized
        // kernel is faster. For example, 0.02 s against 0.016 s prints 1.25x.
        std::printf("  %-24s %14.1f %12.1f %7.2fx\n", label, flops / tq / 1e9, flops / tf / 1e9, tf / tq);
    }
}

} // namespace

int main(int argc, char** argv) {
    int threads = 0;
    std::string path;
    std::string only; // one section of the figures (gemv, gemm, dense, half), all when empty
    const char* usage = "usage: vantaro_bench_kernels [--path portable|avx2|avx512|avx512bf16] [--threads N] "
                        "[--only gemv|gemm|dense|half]\n";
    // The callback claims the options it knows and returns false for any other name. When the
    // returned status holds a value, main exits with it before any work starts.
    const auto status =
        vantaro::bench::readOptions(argc, argv, usage, [&](const char* name, const char* value) {
            if (std::strcmp(name, "--threads") == 0)
                threads = std::atoi(value);
            else if (std::strcmp(name, "--path") == 0)
                path = value;
            else if (std::strcmp(name, "--only") == 0)
                only = value;
            else
                return false;
            return true;
        });
    if (status)
        return *status;
    // Only the candidate whose name equals --path is acted on, so a value that matches no name
    // leaves the current path in place. A path the processor cannot run ends the program.
    for (KernelPath candidate :
         {KernelPath::portable, KernelPath::avx2, KernelPath::avx512, KernelPath::avx512bf16}) {
        if (path == kernelPathName(candidate) && !setKernelPath(candidate)) {
            std::fprintf(stderr, "This processor cannot run the %s path\n", kernelPathName(candidate));
            return 1;
        }
    }
    ThreadPool pool(threads);
    // Prints the path actually in use after the selection, and the pool's real thread count.
    std::printf("Kernel path: %s, threads: %d\n", kernelPathName(kernelPath()), pool.threadCount());
    // A single probe, and so a single large buffer, serves every section that reads bandwidth.
    vantaro::bench::ReadBandwidthProbe probe(pool);
    // An --only value that names no section runs nothing.
    if (only.empty() || only == "gemv")
        quantizedGemv(pool, probe);
    if (only.empty() || only == "gemm")
        quantizedGemm(pool);
    if (only.empty() || only == "dense")
        denseGemm(pool);
    if (only.empty() || only == "half")
        halfGemv(pool, probe);
    return 0;
}
