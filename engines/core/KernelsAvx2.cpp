// The AVX2 code path (with FMA and F16C): Haswell-class and later x86-64 processors. Compiled with those
// instruction sets enabled and only called when the processor reports them.

#include "engines/core/ActivationRows.h"
#include "engines/core/Float16.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/QuantizedTiles.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vantaro::engines::core::detail {

namespace {

// Prefetch distance in bytes: with 64-byte chunks, each row's weights are requested 16 chunks
// ahead of the chunk being multiplied.
constexpr std::int64_t quantizedPrefetchDistance = 1024;

// Adds the upper 128-bit half onto the lower, then the upper pair onto the lower pair, then lane 1
// onto lane 0, leaving the sum of all 8 lanes in lane 0.
float horizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 two = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

// e^x with a relative error of a few ulp (the Cephes polynomial); exactly 0 below -87.3 (so that a masked
// -infinity score vanishes) and clamped to the largest finite range above 88.3.
__m256 exp256(__m256 x) {
    // The mask is taken from the unclamped input, because after the clamp below a -infinity lane
    // would look like -87.33654 and yield a tiny nonzero value instead of 0.
    const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33654f), _CMP_LT_OQ);
    x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.33654f));
    // fx = floor(x·log2(e) + 0.5) is the integer n nearest x/ln2, so that x = n·ln2 + r with |r|
    // at most about ln2/2. For example, x = 1 gives floor(1.9427) = 1.
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    // n·ln2 is subtracted in two parts, a short constant and a small correction, so that r keeps
    // the low bits that a single product with ln2 would lose.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    // e^r ≈ 1 + r + r²·p(r), with p a degree-5 polynomial in Horner form; z = r² is used only in
    // the last step.
    const __m256 z = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, z, _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // 2^n is built by writing n + 127 into the float's exponent field. For example, n = 3 gives
    // 130 << 23, which are the bits of 8.0.
    const __m256i exponent =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
    return _mm256_andnot_ps(underflow, result);
}

// The other seven lanes are zero and ignored; going through exp256 gives scalar tails the same
// clamping, underflow and rounding as the vector lanes.
float expScalar(float x) {
    alignas(32) float lanes[8] = {x};
    _mm256_store_ps(lanes, exp256(_mm256_load_ps(lanes)));
    return lanes[0];
}

// Converts 8 halves per F16C instruction; the last n mod 8 go through the scalar converter.
void halfToFloatAvx2(const std::uint16_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    for (; i < n; ++i)
        out[i] = core::halfToFloat(in[i]);
}

// A bf16 value is the upper 16 bits of an f32, so zero-extending to 32 bits and shifting left by
// 16 widens it exactly. For example, 0x3F80 becomes 0x3F800000, which is 1.0.
__m256 bf16x8(const std::uint16_t* in) {
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

void bf16ToFloatAvx2(const std::uint16_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, bf16x8(in + i));
    for (; i < n; ++i)
        out[i] = core::bf16ToFloat(in[i]);
}

void floatToHalfAvx2(const float* in, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + i),
            _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = core::floatToHalf(in[i]);
}

// Rounds to nearest even on the integer bits. It adds 0x7FFF plus the lowest kept bit (bit 16),
// then keeps the upper half. A tie such as 0x3F808000 has bit 16 = 0 and gives 0x3F80FFFF >> 16 =
// 0x3F80. The tie 0x3F818000 has bit 16 = 1 and gives 0x3F820000 >> 16 = 0x3F82.
void floatToBf16Avx2(const float* in, std::uint16_t* out, std::size_t n) {
    std::size_t i = 0;
    const __m256i absMask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i infinity = _mm256_set1_epi32(0x7F800000);
    for (; i + 8 <= n; i += 8) {
        const __m256i bits = _mm256_castps_si256(_mm256_loadu_ps(in + i));
        // The lane is a NaN exactly when its bits without the sign exceed those of infinity. The
        // signed compare is correct because the masked value is below 2^31.
        const __m256i isNan = _mm256_cmpgt_epi32(_mm256_and_si256(bits, absMask), infinity);
        const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
        const __m256i rounded =
            _mm256_srli_epi32(_mm256_add_epi32(bits, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF))), 16);
        // For NaN lanes, the result keeps the upper half and sets its top mantissa bit (0x40).
        // Rounding could carry a NaN into another value, and plain truncation could turn a NaN
        // with only low mantissa bits into infinity.
        const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(0x40));
        const __m256i result = _mm256_blendv_epi8(rounded, quiet, isNan);
        // packus works within each 128-bit lane and gives the 64-bit blocks [r0..r3, r0..r3,
        // r4..r7, r4..r7]. The selector 0x08 moves blocks 0 and 2 to the bottom, so the low 128
        // bits hold r0..r7 in order. Every value fits 16 bits, so the unsigned saturation never
        // applies.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(result, result), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
    }
    for (; i < n; ++i)
        out[i] = core::floatToBf16(in[i]);
}

// The weight type is a template argument, so the conversion is chosen at compile time; any type
// other than f16 or bf16 is read as f32.
template <DType type>
__m256 load8(const void* row, std::int64_t k) {
    switch (type) {
    case DType::f16:
        return _mm256_cvtph_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(row) + k)));
    case DType::bf16:
        return bf16x8(static_cast<const std::uint16_t*>(row) + k);
    default:
        return _mm256_loadu_ps(static_cast<const float*>(row) + k);
    }
}

template <DType type>
float loadScalar(const void* row, std::int64_t k) {
    switch (type) {
    case DType::f16:
        return core::halfToFloat(static_cast<const std::uint16_t*>(row)[k]);
    case DType::bf16:
        return core::bf16ToFloat(static_cast<const std::uint16_t*>(row)[k]);
    default:
        return static_cast<const float*>(row)[k];
    }
}

// One weight row against M activation rows: each 16 weights are loaded and converted once and used
// by all M rows. Each row has two accumulators so that consecutive FMAs do not wait on each other.
// results must hold M floats, and the K mod 16 tail is summed in scalar.
template <int M, DType type>
void dotRowsAvx2(const float* x, std::int64_t K, std::int64_t ldx, const void* row, float* results) {
    __m256 acc[M][2];
    for (int m = 0; m < M; ++m)
        acc[m][0] = acc[m][1] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 16 <= K; k += 16) {
        const __m256 w0 = load8<type>(row, k);
        const __m256 w1 = load8<type>(row, k + 8);
        for (int m = 0; m < M; ++m) {
            acc[m][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + m * ldx + k), acc[m][0]);
            acc[m][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + m * ldx + k + 8), acc[m][1]);
        }
    }
    for (int m = 0; m < M; ++m) {
        float sum = horizontalSum(_mm256_add_ps(acc[m][0], acc[m][1]));
        for (std::int64_t j = k; j < K; ++j)
            sum += loadScalar<type>(row, j) * x[m * ldx + j];
        results[m] = sum;
    }
}

template <int M, DType wType>
void linearRowsAvx2(const float* x, std::int64_t K, std::int64_t ldx, const void* w, std::int64_t ldw,
                    std::int64_t nBegin, std::int64_t nEnd, float* y, std::int64_t ldy) {
    // The byte stride between weight rows: for example, ldw = 4096 in f16 gives 8192 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(ldw) * dtypeSize(wType);
    const auto* base = static_cast<const std::byte*>(w);
    float results0[4];
    std::int64_t n = nBegin;
    // Rows nBegin .. nEnd - 1 of W give columns of y, so different workers can take disjoint n
    // ranges and write disjoint columns.
    for (; n < nEnd; ++n) {
        dotRowsAvx2<M, wType>(x, K, ldx, base + static_cast<std::size_t>(n) * rowBytes, results0);
        for (int m = 0; m < M; ++m)
            y[m * ldy + n] = results0[m];
    }
}

template <DType wType>
void linearSmallMTyped(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w,
                       std::int64_t ldw, std::int64_t nBegin, std::int64_t nEnd, float* y, std::int64_t ldy) {
    // The lambda takes the row count as a template argument, so linearRowsAvx2 is instantiated per
    // row count and its loops over m can unroll.
    withRowCount(M,
                 [&]<int Rows>() { linearRowsAvx2<Rows, wType>(x, K, ldx, w, ldw, nBegin, nEnd, y, ldy); });
}

void linearSmallMAvx2(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w,
                      DType wType, std::int64_t ldw, std::int64_t nBegin, std::int64_t nEnd, float* y,
                      std::int64_t ldy) {
    switch (wType) {
    case DType::f16:
        linearSmallMTyped<DType::f16>(x, M, K, ldx, w, ldw, nBegin, nEnd, y, ldy);
        break;
    case DType::bf16:
        linearSmallMTyped<DType::bf16>(x, M, K, ldx, w, ldw, nBegin, nEnd, y, ldy);
        break;
    default:
        linearSmallMTyped<DType::f32>(x, M, K, ldx, w, ldw, nBegin, nEnd, y, ldy);
        break;
    }
}

// The quantized tile for 2-, 4- and 8-bit weights. Each 64-byte chunk is taken as two 32-byte halves; a
// half's 8 int32 lanes match lanes 8h .. 8h + 7 of the shared activation layout.
template <int Bits>
struct QuantizedTileAvx2 {
    // One tile: RN weight rows against RM quantized activation rows, walking the rows in 64-byte
    // chunks. Each output is the sum over lanes of int32 dot · weight scale · activation scale.
    template <int RN, int RM>
    static void run(Tile<RN, RM>& tile, const QuantizedActivations& A, std::int64_t rowBytes) {
        // P is the number of values packed per byte (1, 2 or 4 for 8-, 4- or 2-bit weights). The
        // activations of a chunk are stored as P planes of 64 int8 values, matching the planes
        // extracted from the weights.
        constexpr int P = 8 / Bits;
        __m256 acc[RN][RM];
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                acc[i][j] = _mm256_setzero_ps();
        // srli_epi16 shifts 16-bit lanes, so bits of the neighbouring byte move in; this mask of
        // the low Bits of each byte removes them. For example, with Bits = 4 and p = 1, the byte
        // 0xAB yields 0xA.
        const __m256i mask = _mm256_set1_epi8(static_cast<char>((1 << Bits) - 1));
        const __m256i ones = _mm256_set1_epi16(1);
        alignas(32) std::uint8_t tail[RN][64];
        for (std::int64_t c = 0; c < A.chunks; ++c) {
            const std::uint8_t* source[RN];
            // The bytes of the row not yet read; this falls below 64 only on a row's last chunk.
            const std::int64_t left = rowBytes - c * 64;
            for (int i = 0; i < RN; ++i) {
                source[i] = tile.weights[i] + c * 64;
                // A few rows at a time are too few streams for the hardware prefetcher to hide the memory
                // latency: ask for the weights some chunks ahead (past a row's end this only touches the
                // next).
                _mm_prefetch(reinterpret_cast<const char*>(source[i] + quantizedPrefetchDistance),
                             _MM_HINT_T0);
                if (left < 64) {
                    // The last chunk of a row: copy what there is, so no load reads past the weights.
                    std::memset(tail[i], 0, 64);
                    std::memcpy(tail[i], source[i], static_cast<std::size_t>(left));
                    source[i] = tail[i];
                }
            }
            const float* groupBase[RN];
            for (int i = 0; i < RN; ++i)
                groupBase[i] = tile.scales[i] + A.chunkGroup[c];
            for (int h = 0; h < 2; ++h) {
                const __m256i laneGroup =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(A.laneGroup + c * 16 + 8 * h));
                __m256i planes[RN][P];
                __m256 scale[RN];
                for (int i = 0; i < RN; ++i) {
                    const __m256i raw =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source[i] + 32 * h));
                    for (int p = 0; p < P; ++p)
                        planes[i][p] =
                            Bits == 8 ? raw : _mm256_and_si256(_mm256_srli_epi16(raw, Bits * p), mask);
                    scale[i] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(groupBase[i]), laneGroup);
                }
                for (int j = 0; j < RM; ++j) {
                    // The activation bytes of this chunk and half: chunk c starts at c·64·P, and
                    // plane p lies 64·p further on.
                    const std::int8_t* xq = tile.activations[j] + c * 64 * P + 32 * h;
                    const __m256 xScale = _mm256_loadu_ps(tile.laneScales[j] + c * 16 + 8 * h);
                    __m256i x[P];
                    for (int p = 0; p < P; ++p)
                        x[p] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 64 * p));
                    for (int i = 0; i < RN; ++i) {
                        __m256i dot;
                        if constexpr (Bits == 8) {
                            // 8-bit values overflow maddubs' 16-bit pairs: widen both sides instead. A half
                            // is one group, so the lanes' order does not matter here.
                            const __m256i wLow = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(planes[i][0]));
                            const __m256i wHigh =
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(planes[i][0], 1));
                            const __m256i xLow = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(x[0]));
                            const __m256i xHigh = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(x[0], 1));
                            dot = _mm256_add_epi32(_mm256_madd_epi16(wLow, xLow),
                                                   _mm256_madd_epi16(wHigh, xHigh));
                        } else {
                            // Values up to 15 times |x| <= 127, two per 16-bit pair and at most 4 planes: no
                            // saturation.
                            __m256i pairs = _mm256_maddubs_epi16(planes[i][0], x[0]);
                            for (int p = 1; p < P; ++p)
                                pairs = _mm256_add_epi16(pairs, _mm256_maddubs_epi16(planes[i][p], x[p]));
                            // madd against ones adds adjacent int16 sums into int32, so each of
                            // the 8 lanes holds its 4 bytes' integer dot product.
                            dot = _mm256_madd_epi16(pairs, ones);
                        }
                        // The scales differ by group and by lane, so the integer dot is converted
                        // to float and scaled per lane before it is accumulated.
                        acc[i][j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_mul_ps(scale[i], xScale),
                                                    acc[i][j]);
                    }
                }
            }
        }
        // Each output is the sum of its 8 lanes after all chunks of the row.
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                tile.out[i][j] = horizontalSum(acc[i][j]);
    }
};

// Dispatches on the weights' bit width; widths other than 2, 4 and 8 take the portable product.
void quantizedProductAvx2(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                          std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                          std::int64_t ldy, bool biasDone) {
    switch (W.bits) {
    case 4:
        driveTiles<QuantizedTileAvx2<4>, 4, 2, 4>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 8:
        driveTiles<QuantizedTileAvx2<8>, 4, 2, 4>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 2:
        driveTiles<QuantizedTileAvx2<2>, 2, 2, 2>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    default:
        portableQuantizedProduct(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    }
}

// Three passes: the row's maximum, then exp(x - max) stored in place and summed, then scaling by
// the reciprocal of the sum. For example, [0, -inf] gives max 0, exponentials [1, 0] (exp256
// returns 0 for -inf) and sum 1.
SoftmaxStats softmaxRowAvx2(float* x, std::int64_t n) {
    __m256 maxima = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        maxima = _mm256_max_ps(maxima, _mm256_loadu_ps(x + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maxima);
    float maximum = *std::max_element(lanes, lanes + 8);
    for (std::int64_t j = i; j < n; ++j)
        maximum = std::max(maximum, x[j]);
    // A fully masked row, and also n = 0, ends here with the stats {-infinity, 0} and no division
    // by a zero sum.
    if (maximum == -std::numeric_limits<float>::infinity()) {
        std::fill(x, x + n, 0.0f);
        return {maximum, 0.0f};
    }
    const __m256 shift = _mm256_set1_ps(maximum);
    __m256 sums = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
        _mm256_storeu_ps(x + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    float sum = horizontalSum(sums);
    for (std::int64_t j = i; j < n; ++j) {
        x[j] = expScalar(x[j] - maximum);
        sum += x[j];
    }
    // One reciprocal multiplied into each element replaces n divisions.
    const __m256 inverse = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inverse));
    for (std::int64_t j = i; j < n; ++j)
        x[j] *= 1.0f / sum;
    return {maximum, sum};
}

// out = gate·sigmoid(gate), times up when up is not null; with up null the result is silu(gate)
// alone.
void siluMulAvx2(const float* gate, const float* up, float* out, std::int64_t n) {
    std::int64_t i = 0;
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        const __m256 g = _mm256_loadu_ps(gate + i);
        // g / (1 + e^-g): for example, g = 0 gives 0 / 2 = 0.
        __m256 s = _mm256_div_ps(g, _mm256_add_ps(one, exp256(_mm256_sub_ps(_mm256_setzero_ps(), g))));
        if (up)
            s = _mm256_mul_ps(s, _mm256_loadu_ps(up + i));
        _mm256_storeu_ps(out + i, s);
    }
    for (; i < n; ++i) {
        const float s = gate[i] / (1.0f + expScalar(-gate[i]));
        out[i] = up ? s * up[i] : s;
    }
}

// erf(x) by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), odd in x.
__m256 erf256(__m256 x) {
    // erf is computed on |x| and the sign bit is put back by the final or, which makes the result
    // odd.
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 sign = _mm256_and_ps(x, signMask);
    const __m256 a = _mm256_andnot_ps(signMask, x);
    // t = 1 / (1 + 0.3275911·|x|), and erf ≈ 1 - t·(a1 + t·(a2 + …))·e^(-x²). At x = 0, t = 1 and
    // the coefficients sum to 0.999999999, so erf(0) is about 1e-9.
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                   _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    const __m256 r = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    return _mm256_or_ps(r, sign);
}

void geluAvx2(float* x, std::int64_t n) {
    std::int64_t i = 0;
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 invSqrt2 = _mm256_set1_ps(0.70710678118654752f);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // Φ(x) = (1 + erf(x/√2)) / 2, with the half applied together with v in the product below.
        const __m256 phi = _mm256_add_ps(one, erf256(_mm256_mul_ps(v, invSqrt2)));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), phi));
    }
    if (i < n) {
        // The tail through the same formula, so every element gets the same rounding.
        alignas(32) float lanes[8] = {};
        std::memcpy(lanes, x + i, static_cast<std::size_t>(n - i) * sizeof(float));
        geluAvx2(lanes, 8);
        std::memcpy(x + i, lanes, static_cast<std::size_t>(n - i) * sizeof(float));
    }
}

// weightedRowSum for M query rows: 16 output columns at a time (8 accumulators at most, within the 16
// registers), every value row of the block read once per column block from the first-level cache.
template <int M>
void weightedRowSumRowsAvx2(const float* p, std::int64_t ldp, std::int64_t T, const float* v,
                            std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout) {
    // out[m, j] = sum over t of p[m, t]·v[t, j]; out is overwritten, not accumulated into.
    std::int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        __m256 low[M], high[M];
        for (int m = 0; m < M; ++m)
            low[m] = high[m] = _mm256_setzero_ps();
        // Each value row is loaded once per 16-column block and used for all M weight rows, with a
        // broadcast weight per row.
        for (std::int64_t t = 0; t < T; ++t) {
            const __m256 a = _mm256_loadu_ps(v + t * ldv + j);
            const __m256 b = _mm256_loadu_ps(v + t * ldv + j + 8);
            for (int m = 0; m < M; ++m) {
                const __m256 weight = _mm256_broadcast_ss(p + m * ldp + t);
                low[m] = _mm256_fmadd_ps(weight, a, low[m]);
                high[m] = _mm256_fmadd_ps(weight, b, high[m]);
            }
        }
        for (int m = 0; m < M; ++m) {
            _mm256_storeu_ps(out + m * ldout + j, low[m]);
            _mm256_storeu_ps(out + m * ldout + j + 8, high[m]);
        }
    }
    // The n mod 16 remaining columns are summed in scalar, in the same order over t.
    for (; j < n; ++j) {
        for (int m = 0; m < M; ++m) {
            float sum = 0.0f;
            for (std::int64_t t = 0; t < T; ++t)
                sum += p[m * ldp + t] * v[t * ldv + j];
            out[m * ldout + j] = sum;
        }
    }
}

// The same row-count dispatch as linearSmallMTyped.
void weightedRowSumAvx2(const float* p, std::int64_t M, std::int64_t ldp, std::int64_t T, const float* v,
                        std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout) {
    withRowCount(M, [&]<int Rows>() { weightedRowSumRowsAvx2<Rows>(p, ldp, T, v, ldv, n, out, ldout); });
}

} // namespace

// Aggregate initialization is positional, so the entries must stay in the order of KernelTable's
// members. The function-local static is built once, on first call.
const KernelTable* avx2Kernels() {
    static const KernelTable table{
        halfToFloatAvx2,           bf16ToFloatAvx2,      floatToHalfAvx2, floatToBf16Avx2, linearSmallMAvx2,
        quantizeActivationRowImpl, quantizedProductAvx2, softmaxRowAvx2,  siluMulAvx2,     geluAvx2,
        weightedRowSumAvx2,
    };
    return &table;
}

} // namespace vantaro::engines::core::detail
