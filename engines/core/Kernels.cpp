#include "engines/core/Kernels.h"

#include "engines/core/Float16.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/ThreadPool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace vantaro::engines::core {

namespace {

using detail::KernelTable;

const KernelTable* tableFor(KernelPath path) {
    switch (path) {
    case KernelPath::avx512:
        return detail::avx512Kernels();
    case KernelPath::avx512bf16:
        return detail::avx512Bf16Kernels() ? detail::avx512Kernels() : nullptr;
    case KernelPath::avx2:
        return detail::avx2Kernels();
    case KernelPath::portable:
        return &detail::portableKernels();
    }
    return nullptr;
}

bool processorSupports(KernelPath path) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (path) {
    case KernelPath::portable:
        return true;
    case KernelPath::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               __builtin_cpu_supports("f16c");
    case KernelPath::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx2") &&
               __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    case KernelPath::avx512bf16:
        return processorSupports(KernelPath::avx512) && __builtin_cpu_supports("avx512bf16");
    }
    return false;
#else
    return path == KernelPath::portable;
#endif
}

// The path VANTARO_KERNEL_PATH names, when this processor supports it.
std::optional<KernelPath> pathFromEnvironment() {
    const char* name = std::getenv("VANTARO_KERNEL_PATH");
    if (!name)
        return std::nullopt;
    for (KernelPath path :
         {KernelPath::portable, KernelPath::avx2, KernelPath::avx512, KernelPath::avx512bf16}) {
        if (std::strcmp(name, kernelPathName(path)) == 0 && kernelPathSupported(path))
            return path;
    }
    return std::nullopt;
}

KernelPath bestPath() {
    if (const std::optional<KernelPath> chosen = pathFromEnvironment())
        return *chosen;
    for (KernelPath path : {KernelPath::avx512bf16, KernelPath::avx512, KernelPath::avx2}) {
        if (kernelPathSupported(path))
            return path;
    }
    return KernelPath::portable;
}

std::atomic<int> selectedPath{-1};

KernelPath currentPath() {
    int value = selectedPath.load(std::memory_order_relaxed);
    if (value < 0) {
        value = static_cast<int>(bestPath());
        selectedPath.store(value, std::memory_order_relaxed);
    }
    return static_cast<KernelPath>(value);
}

const KernelTable& kernels() {
    return *tableFor(currentPath());
}

ThreadPool& poolOr(ThreadPool* pool) {
    return pool ? *pool : ThreadPool::shared();
}

// Scratch that lives for one call; vectors of this type are what the products need.
template <typename T>
using Buffer = std::vector<T>;

// Up to this many activation rows the linear layer multiplies directly instead of through OpenBLAS.
constexpr std::int64_t linearDirectRows = 16;
// Largest block of f16/bf16 weight rows one thread converts at a time, in floats (4 MB).
constexpr std::int64_t linearBlockFloats = std::int64_t{1} << 20;

} // namespace

// ---- Code paths -------------------------------------------------------------------------------------------

KernelPath kernelPath() {
    return currentPath();
}

bool kernelPathSupported(KernelPath path) {
    return tableFor(path) != nullptr && processorSupports(path);
}

bool setKernelPath(KernelPath path) {
    if (!kernelPathSupported(path))
        return false;
    selectedPath.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

const char* kernelPathName(KernelPath path) {
    switch (path) {
    case KernelPath::portable:
        return "portable";
    case KernelPath::avx2:
        return "avx2";
    case KernelPath::avx512:
        return "avx512";
    case KernelPath::avx512bf16:
        return "avx512bf16";
    }
    return "unknown";
}

// ---- Conversions ------------------------------------------------------------------------------------------

void convertToFloat(DType type, const void* in, float* out, std::size_t n) {
    switch (type) {
    case DType::f32:
        std::memmove(out, in, n * sizeof(float));
        return;
    case DType::f16:
        kernels().halfToFloat(static_cast<const std::uint16_t*>(in), out, n);
        return;
    case DType::bf16:
        kernels().bf16ToFloat(static_cast<const std::uint16_t*>(in), out, n);
        return;
    default:
        break;
    }
    const auto convertAll = [&](auto* typed) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(typed[i]);
    };
    switch (type) {
    case DType::f64:
        convertAll(static_cast<const double*>(in));
        break;
    case DType::i8:
        convertAll(static_cast<const std::int8_t*>(in));
        break;
    case DType::u8:
    case DType::boolean:
        convertAll(static_cast<const std::uint8_t*>(in));
        break;
    case DType::i16:
        convertAll(static_cast<const std::int16_t*>(in));
        break;
    case DType::u16:
        convertAll(static_cast<const std::uint16_t*>(in));
        break;
    case DType::i32:
        convertAll(static_cast<const std::int32_t*>(in));
        break;
    case DType::u32:
        convertAll(static_cast<const std::uint32_t*>(in));
        break;
    case DType::i64:
        convertAll(static_cast<const std::int64_t*>(in));
        break;
    case DType::u64:
        convertAll(static_cast<const std::uint64_t*>(in));
        break;
    default:
        assert(false && "convertToFloat: unsupported dtype");
        std::fill_n(out, n, 0.0f);
        break;
    }
}

void convertFromFloat(const float* in, DType type, void* out, std::size_t n) {
    switch (type) {
    case DType::f32:
        std::memmove(out, in, n * sizeof(float));
        break;
    case DType::f16:
        kernels().floatToHalf(in, static_cast<std::uint16_t*>(out), n);
        break;
    case DType::bf16:
        kernels().floatToBf16(in, static_cast<std::uint16_t*>(out), n);
        break;
    default:
        assert(false && "convertFromFloat: unsupported dtype");
        break;
    }
}

// ---- Dense matrix products --------------------------------------------------------------------------------

namespace {

// OpenBLAS runs single-threaded, inside the pool's threads: its own thread pool would compete with ours for
// the cores (its idle threads keep polling for a good fraction of a second after every call, which halves
// the speed of whatever the pool runs next), and a product called from inside a pool job must not fan out
// again.
void useSingleThreadedBlas() {
#if defined(OPENBLAS_VERSION)
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
#endif
}

void blasSgemm(bool transposeA, bool transposeB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
               const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C,
               std::int64_t ldc) {
    cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                static_cast<int>(M), static_cast<int>(N), static_cast<int>(K), alpha, A,
                static_cast<int>(lda), B, static_cast<int>(ldb), beta, C, static_cast<int>(ldc));
}

// Below this many multiply-adds a product runs as one call: splitting would cost more than it saves.
constexpr double sgemmSplitWork = 1 << 21;

} // namespace

void sgemm(bool transposeA, bool transposeB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
           const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C,
           std::int64_t ldc, ThreadPool* pool) {
    if (M <= 0 || N <= 0)
        return;
    useSingleThreadedBlas();
    ThreadPool& threads = poolOr(pool);
    const double work = static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
    if (threads.threadCount() == 1 || work < sgemmSplitWork || (M < 32 && N < 32)) {
        blasSgemm(transposeA, transposeB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // One block of C per thread, cut along its longer side (each call packs its own operands: fewer, larger
    // blocks waste the least).
    const std::int64_t parts = threads.threadCount();
    if (N >= M) {
        const std::int64_t grain = std::max<std::int64_t>(16, ((N + parts - 1) / parts + 15) / 16 * 16);
        threads.parallelFor(N, grain, [&](std::int64_t begin, std::int64_t end) {
            blasSgemm(transposeA, transposeB, M, end - begin, K, alpha, A, lda,
                      transposeB ? B + begin * ldb : B + begin, ldb, beta, C + begin, ldc);
        });
    } else {
        const std::int64_t grain = std::max<std::int64_t>(16, (M + parts - 1) / parts);
        threads.parallelFor(M, grain, [&](std::int64_t begin, std::int64_t end) {
            blasSgemm(transposeA, transposeB, end - begin, N, K, alpha,
                      transposeA ? A + begin : A + begin * lda, lda, B, ldb, beta, C + begin * ldc, ldc);
        });
    }
}

namespace {

// The linear layer on bf16 products: the activations are rounded to bf16 once, on all threads, then each
// job packs a panel of 32 weight rows (in the L2 cache from then on) and runs every activation row past it,
// adding the bias as it stores. The panels are few enough per thread (40 for a 1280-wide layer) to even out,
// and a thread's panel, unlike a converted block of f32 rows, is small enough to stay in its cache.
void linearBf16(const detail::Bf16ProductKernels& bf16, const float* x, std::int64_t M, std::int64_t K,
                std::int64_t ldx, const void* w, DType wType, std::int64_t N, std::int64_t ldw,
                const float* bias, float* y, std::int64_t ldy, ThreadPool& threads) {
    const std::int64_t paddedK = K + (K & 1);
    // Kept by the calling thread from call to call: an encoder pass makes 200 products of a few shapes.
    thread_local Buffer<std::uint16_t> activations;
    activations.resize(static_cast<std::size_t>(M * paddedK));
    std::uint16_t* rows = activations.data();
    threads.parallelFor(M, 64, [&](std::int64_t begin, std::int64_t end) {
        bf16.activationsToBf16(x + begin * ldx, end - begin, K, ldx, rows + begin * paddedK, paddedK);
    });
    const std::int64_t panels = (N + detail::bf16PanelColumns - 1) / detail::bf16PanelColumns;
    const std::size_t elementSize = dtypeSize(wType);
    threads.parallelFor(panels, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local Buffer<std::uint16_t> panel, row;
        panel.resize(static_cast<std::size_t>(paddedK * detail::bf16PanelColumns));
        row.resize(static_cast<std::size_t>(paddedK + 32));
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t n0 = i * detail::bf16PanelColumns;
            const std::int64_t cols = std::min(detail::bf16PanelColumns, N - n0);
            bf16.packWeightPanel(static_cast<const std::byte*>(w) +
                                     static_cast<std::size_t>(n0 * ldw) * elementSize,
                                 wType, ldw, cols, K, paddedK, row.data(), panel.data());
            bf16.panelProduct(rows, M, paddedK, panel.data(), cols, bias ? bias + n0 : nullptr, y + n0, ldy);
        }
    });
}

} // namespace

void linear(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w, DType wType,
            std::int64_t N, std::int64_t ldw, const float* bias, float* y, std::int64_t ldy, ThreadPool* pool,
            Products products) {
    assert(isFloatWeightType(wType));
    if (M <= 0 || N <= 0)
        return;
    if (M <= linearDirectRows) {
        // Few rows (decoding steps, beams): reading the weights once dominates, so they are converted in
        // registers; each block of weight rows stays in cache while groups of up to 4 activation rows pass.
        const KernelTable& table = kernels();
        poolOr(pool).parallelFor(N, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t n0 = begin; n0 < end; n0 += 32) {
                const std::int64_t n1 = std::min(end, n0 + 32);
                for (std::int64_t m0 = 0; m0 < M; m0 += 4)
                    table.linearSmallM(x + m0 * ldx, std::min<std::int64_t>(4, M - m0), K, ldx, w, wType, ldw,
                                       n0, n1, y + m0 * ldy, ldy);
            }
        });
    } else if (wType == DType::f32) {
        sgemm(false, true, M, N, K, 1.0f, x, ldx, static_cast<const float*>(w), ldw, 0.0f, y, ldy, pool);
    } else if (products == Products::bf16 && currentPath() == KernelPath::avx512bf16) {
        linearBf16(*detail::avx512Bf16Kernels(), x, M, K, ldx, w, wType, N, ldw, bias, y, ldy, poolOr(pool));
        return;
    } else {
        // Each thread converts a block of weight rows into its own scratch and multiplies it with OpenBLAS,
        // so that the f16/bf16 weights never exist in f32 as a whole (a block is a few MB at most).
        useSingleThreadedBlas();
        ThreadPool& threads = poolOr(pool);
        const std::int64_t parts = threads.threadCount();
        const std::int64_t byThreads = ((N + parts - 1) / parts + 15) / 16 * 16;
        const std::int64_t bySize =
            std::max<std::int64_t>(16, linearBlockFloats / std::max<std::int64_t>(K, 1) / 16 * 16);
        const std::int64_t blockRows = std::max<std::int64_t>(16, std::min(byThreads, bySize));
        const auto* base = static_cast<const std::uint16_t*>(w);
        threads.parallelFor(N, blockRows, [&](std::int64_t begin, std::int64_t end) {
            thread_local Buffer<float> scratch;
            for (std::int64_t n0 = begin; n0 < end; n0 += blockRows) {
                const std::int64_t rows = std::min(blockRows, end - n0);
                scratch.resize(static_cast<std::size_t>(rows * K));
                for (std::int64_t r = 0; r < rows; ++r)
                    convertToFloat(wType, base + (n0 + r) * ldw, scratch.data() + r * K,
                                   static_cast<std::size_t>(K));
                blasSgemm(false, true, M, rows, K, 1.0f, x, ldx, scratch.data(), K, 0.0f, y + n0, ldy);
            }
        });
    }
    if (bias) {
        for (std::int64_t m = 0; m < M; ++m)
            addInPlace(y + m * ldy, bias, N);
    }
}

Result<void> linear(const Tensor& x, const Tensor& w, const Tensor& bias, Tensor& y, ThreadPool* pool) {
    const auto fail = [&](const std::string& why) -> Result<void> {
        return makeError("Kernels", 1,
                         "linear: " + why + " (x " + x.describe() + ", w " + w.describe() + ", bias " +
                             (bias.valid() ? bias.describe() : std::string("none")) + ", y " + y.describe() +
                             ")");
    };
    if (!x.valid() || !w.valid() || !y.valid())
        return fail("missing tensor");
    if (x.dtype() != DType::f32 || y.dtype() != DType::f32 || !isFloatWeightType(w.dtype()))
        return fail("unsupported dtype");
    if (x.rank() < 1 || w.rank() != 2 || y.rank() != x.rank())
        return fail("wrong rank");
    if (!x.isContiguous() || !y.isContiguous() || !w.isContiguous() || !y.writable())
        return fail("tensors must be contiguous and y writable");
    const std::int64_t K = x.dim(-1);
    const std::int64_t N = w.dim(0);
    if (w.dim(1) != K || y.dim(-1) != N)
        return fail("inner sizes differ");
    for (int d = 0; d + 1 < x.rank(); ++d) {
        if (x.dim(d) != y.dim(d))
            return fail("leading dimensions differ");
    }
    if (bias.valid() && (bias.dtype() != DType::f32 || bias.rank() != 1 || bias.dim(0) != N))
        return fail("bias must be f32 [N]");
    const std::int64_t M = K == 0 ? 0 : x.numel() / K;
    if (K == 0) {
        std::fill_n(y.data<float>(), y.numel(), 0.0f);
        if (bias.valid()) {
            for (std::int64_t m = 0; m < y.numel() / std::max<std::int64_t>(N, 1); ++m)
                addInPlace(y.data<float>() + m * N, bias.data<float>(), N);
        }
        return {};
    }
    linear(x.data<float>(), M, K, K, w.raw(), w.dtype(), N, K, bias.valid() ? bias.data<float>() : nullptr,
           y.data<float>(), N, pool);
    return {};
}

// ---- Quantized matrix products ----------------------------------------------------------------------------

namespace {

// Which group each lane and each chunk of a row of activations belongs to (detail::QuantizedActivations), for
// one (cols, group size, bits).
struct LaneTables {
    std::int64_t cols = -1;
    std::int64_t groupSize = -1;
    int bits = -1;
    Buffer<std::int32_t> laneGroup;
    Buffer<std::int32_t> chunkGroup;
};

// The int8 activations and their scales, laid out for detail::QuantizedActivations.
struct ActivationBuffers {
    Buffer<std::int8_t> q;
    Buffer<float> laneScale;
    Buffer<float> groupScale;
    Buffer<float> groupSum;
    Buffer<float> biases; // the weights' biases as float, for the bias term of a block of rows
    // The lane tables of the last few shapes, replaced in turn: a decoding step goes round a few shapes
    // (a layer's input width, its feed-forward width), and making a table takes microseconds.
    std::array<LaneTables, 4> tables;
    std::size_t nextTable = 0;
    detail::QuantizedActivations view;
};

// One set per thread, reused from call to call: a decoding step makes a few hundred products with the same
// few shapes, and fresh buffers for each would cost allocations and page faults on the calling thread while
// the pool waits.
ActivationBuffers& threadActivationBuffers() {
    thread_local ActivationBuffers buffers;
    return buffers;
}

// Gives back buffers beyond what the products of a prompt step need (an output layer over a whole vocabulary
// for every position, say), so that a thread does not hold on to them once the model is gone.
void releaseLargeBuffers(ActivationBuffers& buffers) {
    constexpr std::size_t keptBytes = std::size_t{8} << 20;
    const auto release = [&](auto& buffer) {
        if (buffer.capacity() * sizeof(buffer[0]) > keptBytes)
            std::decay_t<decltype(buffer)>().swap(buffer);
    };
    release(buffers.q);
    release(buffers.laneScale);
    release(buffers.biases);
}

void prepareActivations(const QuantizedMatrix& W, const float* x, std::int64_t M, std::int64_t ldx,
                        ActivationBuffers& buffers, ThreadPool& pool) {
    const std::int64_t K = W.cols;
    const std::int64_t G = W.groupSize;
    const std::int64_t groups = W.groupsPerRow();
    const int planes = detail::planesForBits(W.bits);
    const std::int64_t valuesPerChunk = 64 * planes;
    const std::int64_t rowBytes = W.packedRowWords() * 4;
    const std::int64_t chunks = planes > 1 || W.bits == 8 ? (rowBytes + 63) / 64 : (K + 63) / 64;
    const std::int64_t rowValues = chunks * valuesPerChunk;

    const auto atLeast = [](auto& buffer, std::int64_t n) {
        if (buffer.size() < static_cast<std::size_t>(n))
            buffer.resize(static_cast<std::size_t>(n));
    };
    atLeast(buffers.q, M * rowValues);
    atLeast(buffers.laneScale, M * chunks * 16);
    atLeast(buffers.groupScale, M * groups);
    atLeast(buffers.groupSum, M * groups);

    auto tables = std::find_if(buffers.tables.begin(), buffers.tables.end(), [&](const LaneTables& t) {
        return t.cols == K && t.groupSize == G && t.bits == W.bits;
    });
    if (tables == buffers.tables.end()) {
        tables = buffers.tables.begin() + static_cast<std::ptrdiff_t>(buffers.nextTable);
        buffers.nextTable = (buffers.nextTable + 1) % buffers.tables.size();
        // Which group each lane (4 bytes: 4 * planes values) belongs to, relative to its chunk's first group.
        tables->laneGroup.assign(static_cast<std::size_t>(chunks * 16), 0);
        tables->chunkGroup.assign(static_cast<std::size_t>(chunks), 0);
        for (std::int64_t c = 0; c < chunks; ++c) {
            const std::int64_t first = std::min(c * valuesPerChunk / G, groups - 1);
            tables->chunkGroup[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(first);
            for (std::int64_t lane = 0; lane < 16; ++lane) {
                const std::int64_t group = std::min((c * valuesPerChunk + lane * 4 * planes) / G, groups - 1);
                tables->laneGroup[static_cast<std::size_t>(c * 16 + lane)] =
                    static_cast<std::int32_t>(group - first);
            }
        }
        tables->cols = K;
        tables->groupSize = G;
        tables->bits = W.bits;
    }

    const KernelTable& table = kernels();
    const auto quantizeRows = [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t m = begin; m < end; ++m)
            table.quantizeActivationRow(x + m * ldx, K, G, planes, chunks, buffers.q.data() + m * rowValues,
                                        buffers.groupScale.data() + m * groups,
                                        buffers.groupSum.data() + m * groups,
                                        buffers.laneScale.data() + m * chunks * 16);
    };
    if (M == 1)
        quantizeRows(0, 1);
    else
        pool.parallelFor(M, 4, quantizeRows);

    buffers.view = detail::QuantizedActivations{M,
                                                K,
                                                planes,
                                                chunks,
                                                groups,
                                                buffers.q.data(),
                                                buffers.laneScale.data(),
                                                buffers.groupScale.data(),
                                                buffers.groupSum.data(),
                                                tables->laneGroup.data(),
                                                tables->chunkGroup.data()};
}

// Rows per work item of a matrix-vector product. Each thread reads its own contiguous part of the rows
// (ThreadPool::parallelForParts), one item after the other, so items can be short without breaking the
// linear run the kernels prefetch along; short items let the threads that finish early share out the rest
// evenly. But each item restarts the kernel (its first rows asked for at once, its scale rows set up): 64
// rows rather than 32 make decoding steps 1-2 % faster (paired runs in one process), and 128 no
// faster again. The rows also keep each thread's outputs apart from other threads' cache lines.
constexpr std::int64_t matVecBlockRows = 64;
// Products one job of quantizedMatVecs takes at most (more run as further jobs).
constexpr std::size_t maxTargets = 8;

// Work items of quantizedMatVecs for a matrix of `rows` rows.
std::int64_t matVecBlocks(std::int64_t rows) {
    return (rows + matVecBlockRows - 1) / matVecBlockRows;
}

// Whether quantizedMatVecs reads W as detail::matVecRanges equal ranges side by side (block b = the b-th run
// of matVecBlockRows / matVecRanges rows of each range) rather than as blocks of neighbouring rows.
bool readsRanges(const KernelTable& table, const QuantizedMatrix& W) {
    return table.quantizedMatVecStreams && W.rows % matVecBlockRows == 0;
}
static_assert(matVecBlockRows % detail::matVecRanges == 0);

// The products after a quantizedMatVecs job, as its workers keep them between that job and the next: plain
// values, since the caller's matrices may be gone by the time a worker looks.
struct NextProducts {
    struct Matrix {
        const char* weights;
        const char* scales;
        const char* biases;
        std::int64_t rows;
        std::int32_t rowBytes;
        std::int32_t scaleRowBytes;
        bool ranges; // read as ranges side by side (readsRanges)

        static Matrix of(const KernelTable& table, const QuantizedMatrix& W) {
            return {reinterpret_cast<const char*>(W.packed),
                    static_cast<const char*>(W.scales),
                    static_cast<const char*>(W.biases),
                    W.rows,
                    static_cast<std::int32_t>(W.packedRowWords() * 4),
                    static_cast<std::int32_t>(W.groupsPerRow() *
                                              static_cast<std::int64_t>(dtypeSize(W.scaleType))),
                    readsRanges(table, W)};
        }
    };
    Matrix matrices[4];
    int count = 0;
};
static_assert(sizeof(NextProducts) <= ThreadPool::Afterwards::payloadSize);
static_assert(std::is_trivially_copyable_v<NextProducts>);

// Requests the first rows (about 128 KB of weights, with their scales and biases) that `part` of `parts` will
// read in the next products, into the second-level cache, so that memory stays busy through the caller's
// serial steps before that job. A worker still asking when the job starts joins it a little later, with its
// first rows on the way (decoding steps 1-3 % faster than with 32 KB in paired runs).
void prefetchPartStart(const void* payload, int part, int parts) {
    NextProducts next;
    std::memcpy(&next, payload, sizeof next);
    std::int64_t blocks = 0;
    for (int t = 0; t < next.count; ++t)
        blocks += matVecBlocks(next.matrices[t].rows);
    // The start of this part, as ThreadPool::parallelForParts splits the blocks.
    std::int64_t block = blocks * part / parts;
    int t = 0;
    while (t + 1 < next.count && block >= matVecBlocks(next.matrices[t].rows))
        block -= matVecBlocks(next.matrices[t++].rows);
    const NextProducts::Matrix& W = next.matrices[t];
    const int runs = W.ranges ? detail::matVecRanges : 1;
    const std::int64_t rowsPerRun = std::max<std::int64_t>(1, (128 << 10) / (runs * W.rowBytes));
    const auto prefetch = [](const char* start, std::int64_t bytes) {
        for (std::int64_t b = 0; b < bytes; b += 64)
            __builtin_prefetch(start + b, 0, 2);
    };
    for (int run = 0; run < runs; ++run) {
        const std::int64_t first =
            W.ranges ? block * (matVecBlockRows / runs) + run * (W.rows / runs) : block * matVecBlockRows;
        const std::int64_t rows = std::min(rowsPerRun, W.rows - first);
        if (rows <= 0)
            break;
        prefetch(W.weights + first * W.rowBytes, rows * W.rowBytes);
        prefetch(W.scales + first * W.scaleRowBytes, rows * W.scaleRowBytes);
        prefetch(W.biases + first * W.scaleRowBytes, rows * W.scaleRowBytes);
    }
}

} // namespace

void quantizedMatVec(const QuantizedMatrix& W, const float* x, float* y, ThreadPool* pool) {
    const QuantizedTarget target{&W, y};
    quantizedMatVecs(std::span<const QuantizedTarget>(&target, 1), x, pool);
}

void quantizedMatVecs(std::span<const QuantizedTarget> targets, const float* x, ThreadPool* pool,
                      std::span<const QuantizedMatrix* const> next) {
    if (targets.empty())
        return;
    if (targets.size() > maxTargets) {
        quantizedMatVecs(targets.first(maxTargets), x, pool);
        quantizedMatVecs(targets.subspan(maxTargets), x, pool, next);
        return;
    }
    const QuantizedMatrix& first = *targets.front().weights;
    ThreadPool& threads = poolOr(pool);
    ActivationBuffers& buffers = threadActivationBuffers();
    prepareActivations(first, x, 1, first.cols, buffers, threads);
    const detail::QuantizedActivations& A = buffers.view;
    const KernelTable& table = kernels();

    // The rows of all matrices form one range of blocks, so that one job covers every product.
    std::int64_t blocks = 0;
    std::int64_t firstBlock[maxTargets] = {};
    const std::size_t count = targets.size();
    for (std::size_t t = 0; t < count; ++t) {
        const QuantizedMatrix& W = *targets[t].weights;
        assert(W.cols == first.cols && W.bits == first.bits && W.groupSize == first.groupSize);
        firstBlock[t] = blocks;
        blocks += matVecBlocks(W.rows);
    }
    ThreadPool::Afterwards afterwards;
    if (!next.empty() && next.size() <= std::size(NextProducts{}.matrices)) {
        NextProducts products;
        for (const QuantizedMatrix* W : next)
            products.matrices[products.count++] = NextProducts::Matrix::of(table, *W);
        afterwards.fn = prefetchPartStart;
        std::memcpy(afterwards.payload, &products, sizeof products);
    }
    threads.parallelForParts(
        blocks, 1,
        [&](std::int64_t begin, std::int64_t end) {
            std::size_t t = 0;
            for (std::int64_t block = begin; block < end;) {
                while (t + 1 < count && block >= firstBlock[t + 1])
                    ++t;
                const QuantizedMatrix& W = *targets[t].weights;
                const std::int64_t last = t + 1 < count ? std::min(end, firstBlock[t + 1]) : end;
                // Consecutive blocks of one matrix form one range: fewer edges, longer linear reads.
                const std::int64_t b0 = block - firstBlock[t], b1 = last - firstBlock[t];
                if (readsRanges(table, W)) {
                    // Block b is the b-th run of rows of each range of the matrix: a thread reads a few
                    // linear runs side by side, which the processor streams faster than neighbouring rows.
                    constexpr std::int64_t runRows = matVecBlockRows / detail::matVecRanges;
                    table.quantizedMatVecStreams(W, A, b0 * runRows, b1 * runRows,
                                                 W.rows / detail::matVecRanges, targets[t].y);
                } else {
                    table.quantizedProduct(W, A, b0 * matVecBlockRows, std::min(W.rows, b1 * matVecBlockRows),
                                           0, 1, targets[t].y, W.rows, false);
                }
                block = last;
            }
        },
        afterwards);
}

void quantizedMatMul(const QuantizedMatrix& W, const float* x, std::int64_t M, std::int64_t ldx, float* y,
                     std::int64_t ldy, ThreadPool* pool) {
    if (M <= 0 || W.rows <= 0)
        return;
    if (M == 1) {
        // One row needs no ldy.
        quantizedMatVec(W, x, y, pool);
        return;
    }
    ThreadPool& threads = poolOr(pool);
    ActivationBuffers& buffers = threadActivationBuffers();
    prepareActivations(W, x, M, ldx, buffers, threads);
    const detail::QuantizedActivations& A = buffers.view;
    const KernelTable& table = kernels();

    // Blocks of activation rows that stay in the second-level cache while every weight row passes over them.
    // With many activation rows the bias term sum_g bias[n, g] * groupSum[m, g] is itself a matrix product
    // (one value per group instead of per weight): OpenBLAS computes it up front, the kernels add to it.
    const bool biasDone = M >= 8;
    if (biasDone) {
        const std::int64_t groups = W.groupsPerRow();
        const std::size_t scaleSize = dtypeSize(W.scaleType);
        Buffer<float>& biases = buffers.biases;
        if (biases.size() < static_cast<std::size_t>(W.rows * groups))
            biases.resize(static_cast<std::size_t>(W.rows * groups));
        threads.parallelFor(W.rows, 64, [&](std::int64_t begin, std::int64_t end) {
            convertToFloat(W.scaleType, static_cast<const std::byte*>(W.biases) + begin * groups * scaleSize,
                           biases.data() + begin * groups, static_cast<std::size_t>((end - begin) * groups));
        });
        sgemm(false, true, M, W.rows, groups, 1.0f, A.groupSum, groups, biases.data(), groups, 0.0f, y, ldy,
              &threads);
    }
    // Blocks of activation rows of nearly equal size (no short block at the end that pays the path's set-up
    // per block of weight rows for a few rows), each a multiple of 12 rows (every tile height) and at most
    // the path's longest.
    const std::int64_t longest = table.quantizedActivationBlock;
    const std::int64_t evenParts = (M + longest - 1) / longest;
    const std::int64_t mBlock = std::min(longest, ((M + evenParts - 1) / evenParts + 11) / 12 * 12);
    const std::int64_t mBlocks = (M + mBlock - 1) / mBlock;
    const std::int64_t nBlock = 64;
    const std::int64_t nBlocks = (W.rows + nBlock - 1) / nBlock;
    threads.parallelFor(mBlocks * nBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t nb = item % nBlocks;
            const std::int64_t mb = item / nBlocks;
            table.quantizedProduct(W, A, nb * nBlock, std::min(W.rows, (nb + 1) * nBlock), mb * mBlock,
                                   std::min(M, (mb + 1) * mBlock), y, ldy, biasDone);
        }
    });
    releaseLargeBuffers(buffers);
}

void dequantizeRows(const QuantizedMatrix& W, std::int64_t firstRow, std::int64_t count, float* out) {
    const std::int64_t groups = W.groupsPerRow();
    const std::int64_t words = W.packedRowWords();
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    Buffer<float> scales(static_cast<std::size_t>(groups));
    Buffer<float> biases(static_cast<std::size_t>(groups));
    const std::uint32_t mask = (1u << W.bits) - 1u;
    for (std::int64_t r = 0; r < count; ++r) {
        const std::int64_t n = firstRow + r;
        const std::uint32_t* row = W.packed + n * words;
        detail::scalesToFloat(W.scaleType, static_cast<const std::byte*>(W.scales) + n * groups * scaleSize,
                              scales.data(), groups);
        detail::scalesToFloat(W.scaleType, static_cast<const std::byte*>(W.biases) + n * groups * scaleSize,
                              biases.data(), groups);
        float* o = out + r * W.cols;
        for (std::int64_t k = 0; k < W.cols; ++k) {
            const std::int64_t bit = k * W.bits;
            std::uint64_t pair = row[bit >> 5];
            if ((bit & 31) + W.bits > 32)
                pair |= static_cast<std::uint64_t>(row[(bit >> 5) + 1]) << 32;
            const auto q = static_cast<float>((pair >> (bit & 31)) & mask);
            const std::int64_t g = k / W.groupSize;
            o[k] = scales[static_cast<std::size_t>(g)] * q + biases[static_cast<std::size_t>(g)];
        }
    }
}

// ---- Attention --------------------------------------------------------------------------------------------

void attendOneQuery(const float* q, std::int64_t heads, std::int64_t headDim, const float* keys,
                    const float* values, std::int64_t ld, std::int64_t positions, float scale, float* scores,
                    float* out, float* maxima, float* sums) {
    if (heads <= 0 || headDim <= 0)
        return;
    if (positions <= 0) {
        std::fill(out, out + heads * headDim, 0.0f);
        return;
    }
    const KernelTable& table = kernels();
    // The scale goes on the (few) query values rather than on the (many) scores.
    thread_local std::vector<float> scaled;
    scaled.resize(static_cast<std::size_t>(heads * headDim));
    for (std::int64_t i = 0; i < heads * headDim; ++i)
        scaled[static_cast<std::size_t>(i)] = q[i] * scale;
    // Up to four heads at a time: every key and value row is read once for all of them.
    for (std::int64_t h0 = 0; h0 < heads; h0 += 4) {
        const std::int64_t M = std::min<std::int64_t>(4, heads - h0);
        float* s = scores + h0 * positions;
        table.linearSmallM(scaled.data() + h0 * headDim, M, headDim, headDim, keys, DType::f32, ld, 0,
                           positions, s, positions);
        for (std::int64_t m = 0; m < M; ++m) {
            const SoftmaxStats stats = table.softmaxRow(s + m * positions, positions);
            if (maxima)
                maxima[h0 + m] = stats.largest;
            if (sums)
                sums[h0 + m] = stats.sum;
        }
        table.weightedRowSum(s, M, positions, positions, values, ld, headDim, out + h0 * headDim, headDim);
    }
}

void mergeAttentionSpans(const float* outs, const float* maxima, const float* sums, std::int64_t spans,
                         std::int64_t heads, std::int64_t headDim, float* out) {
    for (std::int64_t h = 0; h < heads; ++h) {
        float highest = maxima[h];
        for (std::int64_t s = 1; s < spans; ++s)
            highest = std::max(highest, maxima[s * heads + h]);
        float* o = out + h * headDim;
        std::fill_n(o, headDim, 0.0f);
        float total = 0.0f;
        for (std::int64_t s = 0; s < spans; ++s) {
            const float weight = sums[s * heads + h] * std::exp(maxima[s * heads + h] - highest);
            total += weight;
            const float* part = outs + (s * heads + h) * headDim;
            for (std::int64_t i = 0; i < headDim; ++i)
                o[i] += weight * part[i];
        }
        const float inverse = total > 0.0f ? 1.0f / total : 0.0f;
        for (std::int64_t i = 0; i < headDim; ++i)
            o[i] *= inverse;
    }
}

// ---- Normalisation and activations ------------------------------------------------------------------------

void softmax(float* x, std::int64_t rows, std::int64_t n, std::int64_t ld) {
    const KernelTable& table = kernels();
    for (std::int64_t r = 0; r < rows; ++r)
        table.softmaxRow(x + r * ld, n);
}

SoftmaxStats softmaxRow(float* x, std::int64_t n) {
    return kernels().softmaxRow(x, n);
}

void layerNorm(const float* x, std::int64_t ldx, float* y, std::int64_t ldy, std::int64_t rows,
               std::int64_t n, const float* gamma, const float* beta, float eps) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float* yr = y + r * ldy;
        // Two passes in double: the mean is removed before squaring, so large offsets do not cancel.
        double sum = 0.0;
        for (std::int64_t i = 0; i < n; ++i)
            sum += xr[i];
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double d = xr[i] - mean;
            squares += d * d;
        }
        const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
        const auto meanF = static_cast<float>(mean);
        for (std::int64_t i = 0; i < n; ++i) {
            float v = (xr[i] - meanF) * inverse;
            if (gamma)
                v *= gamma[i];
            if (beta)
                v += beta[i];
            yr[i] = v;
        }
    }
}

void rmsNorm(const float* x, std::int64_t ldx, float* y, std::int64_t ldy, std::int64_t rows, std::int64_t n,
             const float* weight, float eps) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float* yr = y + r * ldy;
        // Eight independent partial sums: one running sum is a chain of dependent additions (microseconds
        // for a hidden state of a few thousand values, twice a layer in every decoding step), eight run side
        // by side in vector lanes.
        constexpr std::int64_t lanes = 8;
        double partial[lanes] = {};
        std::int64_t i = 0;
        for (; i + lanes <= n; i += lanes)
            for (std::int64_t l = 0; l < lanes; ++l)
                partial[l] += static_cast<double>(xr[i + l]) * xr[i + l];
        for (; i < n; ++i)
            partial[0] += static_cast<double>(xr[i]) * xr[i];
        double squares = 0.0;
        for (const double p : partial)
            squares += p;
        const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
        for (std::int64_t i = 0; i < n; ++i)
            yr[i] = weight ? xr[i] * inverse * weight[i] : xr[i] * inverse;
    }
}

void gelu(float* x, std::int64_t n) {
    kernels().gelu(x, n);
}

void geluTanh(float* x, std::int64_t n) {
    constexpr float c = 0.7978845608028654f; // sqrt(2 / pi)
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
    }
}

void silu(float* x, std::int64_t n) {
    kernels().siluMul(x, nullptr, x, n);
}

void siluMul(const float* gate, const float* up, float* out, std::int64_t n) {
    kernels().siluMul(gate, up, out, n);
}

void addInPlace(float* y, const float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        y[i] += x[i];
}

float largest(const float* x, std::int64_t n) {
    // Sixteen partial maxima in vector lanes: one running maximum is a chain of dependent comparisons. A
    // comparison with NaN is false, so NaN never replaces a maximum.
    constexpr std::int64_t lanes = 16;
    float partial[lanes];
    std::fill_n(partial, lanes, -std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::int64_t l = 0; l < lanes; ++l)
            partial[l] = x[i + l] > partial[l] ? x[i + l] : partial[l];
    for (; i < n; ++i)
        partial[0] = x[i] > partial[0] ? x[i] : partial[0];
    float result = partial[0];
    for (std::int64_t l = 1; l < lanes; ++l)
        result = partial[l] > result ? partial[l] : result;
    return result;
}

// ---- Rotary position embeddings ---------------------------------------------------------------------------

std::vector<float> ropeInverseFrequencies(std::int64_t headDim, float theta) {
    std::vector<float> frequencies(static_cast<std::size_t>(headDim / 2));
    for (std::int64_t i = 0; i < headDim / 2; ++i)
        frequencies[static_cast<std::size_t>(i)] =
            static_cast<float>(1.0 / std::pow(static_cast<double>(theta),
                                              2.0 * static_cast<double>(i) / static_cast<double>(headDim)));
    return frequencies;
}

std::vector<float> llama3RopeInverseFrequencies(std::int64_t headDim, float theta, float factor,
                                                float lowFreqFactor, float highFreqFactor,
                                                std::int64_t originalMaxPositions) {
    std::vector<float> frequencies = ropeInverseFrequencies(headDim, theta);
    const double lowFreqWavelength = static_cast<double>(originalMaxPositions) / lowFreqFactor;
    const double highFreqWavelength = static_cast<double>(originalMaxPositions) / highFreqFactor;
    constexpr double pi = 3.14159265358979323846;
    for (float& frequency : frequencies) {
        const double wavelength = 2.0 * pi / frequency;
        if (wavelength < highFreqWavelength)
            continue; // high frequencies are kept
        if (wavelength > lowFreqWavelength) {
            frequency = static_cast<float>(frequency / factor);
        } else {
            const double smooth = (static_cast<double>(originalMaxPositions) / wavelength - lowFreqFactor) /
                                  (highFreqFactor - lowFreqFactor);
            frequency = static_cast<float>((1.0 - smooth) * frequency / factor + smooth * frequency);
        }
    }
    return frequencies;
}

void rotaryAngles(std::int64_t tokens, std::int64_t headDim, std::int64_t firstPosition, const float* invFreq,
                  float* cosines, float* sines) {
    const std::int64_t half = headDim / 2;
    for (std::int64_t t = 0; t < tokens; ++t) {
        const auto position = static_cast<double>(firstPosition + t);
        for (std::int64_t i = 0; i < half; ++i) {
            // The angle in double: positions in the tens of thousands lose digits in float.
            const double angle = position * static_cast<double>(invFreq[i]);
            cosines[t * half + i] = static_cast<float>(std::cos(angle));
            sines[t * half + i] = static_cast<float>(std::sin(angle));
        }
    }
}

void applyRotaryAngles(float* x, std::int64_t tokens, std::int64_t heads, std::int64_t headDim,
                       std::int64_t ld, const float* cosines, const float* sines, bool interleaved) {
    const std::int64_t half = headDim / 2;
    for (std::int64_t t = 0; t < tokens; ++t) {
        const float* cosRow = cosines + t * half;
        const float* sinRow = sines + t * half;
        for (std::int64_t h = 0; h < heads; ++h) {
            float* v = x + t * ld + h * headDim;
            if (interleaved) {
                for (std::int64_t i = 0; i < half; ++i) {
                    const float va = v[2 * i];
                    const float vb = v[2 * i + 1];
                    v[2 * i] = va * cosRow[i] - vb * sinRow[i];
                    v[2 * i + 1] = vb * cosRow[i] + va * sinRow[i];
                }
            } else {
                // Two separate halves: a loop the compiler turns into vector code.
                float* __restrict first = v;
                float* __restrict second = v + half;
                for (std::int64_t i = 0; i < half; ++i) {
                    const float va = first[i];
                    const float vb = second[i];
                    first[i] = va * cosRow[i] - vb * sinRow[i];
                    second[i] = vb * cosRow[i] + va * sinRow[i];
                }
            }
        }
    }
}

void applyRotary(float* x, std::int64_t tokens, std::int64_t heads, std::int64_t headDim, std::int64_t ld,
                 std::int64_t firstPosition, const float* invFreq, bool interleaved) {
    std::vector<float> cosines(static_cast<std::size_t>(tokens * (headDim / 2)));
    std::vector<float> sines(cosines.size());
    rotaryAngles(tokens, headDim, firstPosition, invFreq, cosines.data(), sines.data());
    applyRotaryAngles(x, tokens, heads, headDim, ld, cosines.data(), sines.data(), interleaved);
}

// ---- Convolution ------------------------------------------------------------------------------------------

std::int64_t convOutputLength(std::int64_t T, std::int64_t kernel, std::int64_t stride,
                              std::int64_t padding) {
    const std::int64_t span = T + 2 * padding - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

void conv1d(const float* x, std::int64_t T, std::int64_t cin, bool channelsFirst, const void* w, DType wType,
            std::int64_t cout, std::int64_t kernel, const float* bias, std::int64_t stride,
            std::int64_t padding, float* y, ThreadPool* pool, Products products) {
    const std::int64_t tOut = convOutputLength(T, kernel, stride, padding);
    if (tOut == 0)
        return;
    // im2col: row t holds the cin * kernel inputs that output step t sees, in the weight's (c, k) order.
    const std::int64_t width = cin * kernel;
    Buffer<float> columns(static_cast<std::size_t>(tOut * width));
    poolOr(pool).parallelFor(tOut, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            float* row = columns.data() + t * width;
            for (std::int64_t c = 0; c < cin; ++c) {
                for (std::int64_t k = 0; k < kernel; ++k) {
                    const std::int64_t source = t * stride + k - padding;
                    float value = 0.0f;
                    if (source >= 0 && source < T)
                        value = channelsFirst ? x[c * T + source] : x[source * cin + c];
                    row[c * kernel + k] = value;
                }
            }
        }
    });
    linear(columns.data(), tOut, width, width, w, wType, cout, width, bias, y, cout, pool, products);
}

} // namespace vantaro::engines::core
