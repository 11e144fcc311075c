#pragma once

// Internal to the kernels: the functions each code path (portable, AVX2, AVX-512) provides, and the layout of
// the quantized activations they share. Not part of the public interface.

#include "engines/core/DType.h"
#include "engines/core/Kernels.h"
#include "engines/core/QuantizedMatrix.h"

#include <cstddef>
#include <cstdint>

namespace vantaro::engines::core::detail {

// The weights' packed bytes are processed in chunks of 64 bytes. For 2-, 4- and 8-bit weights a byte holds
// planes = 8 / bits values (plane j in bits j*bits ..), so a chunk holds 64 * planes values; the activations
// are stored per chunk as `planes` runs of 64 int8 values, run j holding the values that meet plane j of each
// byte: value chunkStart + planes * i + j sits at chunk * 64 * planes + j * 64 + i. Other bit widths use
// planes = 1 (natural order, 64 values per chunk) and extract each value from the bit stream.
// The int32 lanes of a chunk (16 lanes of 4 bytes) never straddle a weight group, so a lane's integer dot
// product is scaled by one weight scale and one activation scale.
struct QuantizedActivations {
    std::int64_t rows = 0; // M
    std::int64_t cols = 0; // K
    int planes = 1;
    std::int64_t chunks = 0;                  // per row
    std::int64_t groups = 0;                  // per row
    const std::int8_t* q = nullptr;           // [rows][chunks * 64 * planes]
    const float* laneScale = nullptr;         // [rows][chunks * 16]: activation scale of each lane
    const float* groupScale = nullptr;        // [rows][groups]: activation scale of each group
    const float* groupSum = nullptr;          // [rows][groups]: float sum of x over each group
    const std::int32_t* laneGroup = nullptr;  // [chunks * 16]: group of each lane relative to chunkGroup
    const std::int32_t* chunkGroup = nullptr; // [chunks]: first group of each chunk

    std::int64_t rowValues() const { return chunks * 64 * planes; }

    // The same layout restricted to activation row m (as a one-row block).
    QuantizedActivations row(std::int64_t m) const {
        QuantizedActivations one = *this;
        one.rows = 1;
        one.q = q + m * rowValues();
        one.laneScale = laneScale + m * chunks * 16;
        one.groupScale = groupScale + m * groups;
        one.groupSum = groupSum + m * groups;
        return one;
    }
};

// Planes per byte for a bit width (1 when values do not align with bytes).
inline int planesForBits(int bits) {
    return (bits == 2 || bits == 4 || bits == 8) ? 8 / bits : 1;
}

// How many ranges of rows quantizedMatVecStreams reads side by side. Two rather than four: with its scales
// and biases each range is three streams, and with half as many streams in flight a decoding step on eight
// threads takes 3-9 % less time (paired runs in one process; 2 % on four threads, the same on two).
inline constexpr int matVecRanges = 2;

// One code path's kernels.
struct KernelTable {
    // out[i] = float(in[i]) for f16 / bf16 input.
    void (*halfToFloat)(const std::uint16_t* in, float* out, std::size_t n);
    void (*bf16ToFloat)(const std::uint16_t* in, float* out, std::size_t n);
    void (*floatToHalf)(const float* in, std::uint16_t* out, std::size_t n);
    void (*floatToBf16)(const float* in, std::uint16_t* out, std::size_t n);

    // y[m, n] = sum_k x[m, k] * w[n, k] for m < M (M <= 4), n in [nBegin, nEnd), w of type f32/f16/bf16.
    void (*linearSmallM)(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w,
                         DType wType, std::int64_t ldw, std::int64_t nBegin, std::int64_t nEnd, float* y,
                         std::int64_t ldy);

    // Quantizes one activation row x[K] (groups of groupSize) into the layout above: q (chunks * 64 * planes
    // values), the group scales and float sums, and the lane scales (chunks * 16).
    void (*quantizeActivationRow)(const float* x, std::int64_t K, std::int64_t groupSize, int planes,
                                  std::int64_t chunks, std::int8_t* q, float* groupScale, float* groupSum,
                                  float* laneScale);

    // y[m, n] = row n of W times activation row m, for n in [nBegin, nEnd), m in [mBegin, mEnd). With
    // `biasDone` y already holds the bias term sum_g bias[n, g] * groupSum[m, g] and the scaled integer dot
    // products are added to it; otherwise the kernel adds the bias term itself.
    void (*quantizedProduct)(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                             std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                             std::int64_t ldy, bool biasDone);

    // In place over n values: x = exp(x - max) / sum (a row of only -infinity becomes zeros).
    SoftmaxStats (*softmaxRow)(float* x, std::int64_t n);
    // out = gate / (1 + exp(-gate)) * up, or without the factor when up is null; out may equal gate or up.
    void (*siluMul)(const float* gate, const float* up, float* out, std::int64_t n);
    // In place: x = x * Phi(x) (the exact GELU, erf to within a few 1e-7).
    void (*gelu)(float* x, std::int64_t n);
    // out[m * ldout + j] = sum_t p[m * ldp + t] * v[t * ldv + j] for m < M (M <= 4), j < n, t < T: the
    // attention weights of M query rows applied to T value rows.
    void (*weightedRowSum)(const float* p, std::int64_t M, std::int64_t ldp, std::int64_t T, const float* v,
                           std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout);

    // y[n + i * rowStride] = row n + i * rowStride of W times the one activation row of A, for n in
    // [nBegin, nEnd) and i < matVecRanges, rowStride >= nEnd - nBegin: ranges of rows read side by side, each
    // as one linear run. Null where the path has nothing better than quantizedProduct on each range.
    void (*quantizedMatVecStreams)(const QuantizedMatrix& W, const QuantizedActivations& A,
                                   std::int64_t nBegin, std::int64_t nEnd, std::int64_t rowStride,
                                   float* y) = nullptr;

    // Most activation rows one work item of a many-row quantized product hands to quantizedProduct: small
    // enough that they stay in the second-level cache while the item's weight rows pass over them, large
    // enough to repay what the path does once per block of weight rows (the AVX-512 path lays each block out
    // across the lanes first). A multiple of every tile height (2, 3, 4 and 6 rows).
    std::int64_t quantizedActivationBlock = 60;
};

// Calls fn.template operator()<Rows>() with Rows = rows for 1 to 3 and Rows = 4 otherwise: the kernels for a
// few activation rows (at most four) take the count as a template parameter.
template <typename Fn>
inline void withRowCount(std::int64_t rows, Fn&& fn) {
    switch (rows) {
    case 1:
        fn.template operator()<1>();
        break;
    case 2:
        fn.template operator()<2>();
        break;
    case 3:
        fn.template operator()<3>();
        break;
    default:
        fn.template operator()<4>();
        break;
    }
}

const KernelTable& portableKernels();
const KernelTable* avx2Kernels();   // nullptr when not compiled in
const KernelTable* avx512Kernels(); // nullptr when not compiled in

// The pieces of the linear layer with bf16 products (KernelPath::avx512bf16), for many activation rows. The
// weights are packed a panel of bf16PanelColumns rows at a time: for each pair of k, the panel's columns'
// two weights side by side, which is what vdpbf16ps multiplies with a broadcast pair of activations.
inline constexpr std::int64_t bf16PanelColumns = 32;

struct Bf16ProductKernels {
    // out[m * paddedK + k] = bf16(x[m * ldx + k]) rounded to nearest even, for m < rows and k < K; zero for
    // K <= k < paddedK (K rounded up to even).
    void (*activationsToBf16)(const float* x, std::int64_t rows, std::int64_t K, std::int64_t ldx,
                              std::uint16_t* out, std::int64_t paddedK);
    // panel[(p * bf16PanelColumns + c) * 2 + e] = bf16(w[c * ldw + 2p + e]) for c < cols (<= 32) of f16 or
    // bf16 weights, zero past cols and K; paddedK / 2 pairs. row: scratch of paddedK + 32 values.
    void (*packWeightPanel)(const void* w, DType type, std::int64_t ldw, std::int64_t cols, std::int64_t K,
                            std::int64_t paddedK, std::uint16_t* row, std::uint16_t* panel);
    // y[m * ldy + c] = sum over k of x[m, k] * w[c, k] (+ bias[c] when bias is not null), for m < rows and
    // c < cols, from activationsToBf16's rows and one packed panel: f32 sums of exact bf16 products.
    void (*panelProduct)(const std::uint16_t* x, std::int64_t rows, std::int64_t paddedK,
                         const std::uint16_t* panel, std::int64_t cols, const float* bias, float* y,
                         std::int64_t ldy);
};

const Bf16ProductKernels* avx512Bf16Kernels(); // nullptr when not compiled in

// The portable quantized product, which also serves the other paths for bit widths they do not vectorise.
void portableQuantizedProduct(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                              std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                              std::int64_t ldy, bool biasDone);

// Converts `count` scales or biases (f16, bf16, f32) to float.
void scalesToFloat(DType type, const void* in, float* out, std::int64_t count);

} // namespace vantaro::engines::core::detail
