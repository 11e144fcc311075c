// The AVX-512 code path (F, BW, VL, DQ and VNNI): the quantized products run on vpdpbusd, 64 byte products
// per instruction. Compiled with those instruction sets enabled and only called when the processor reports
// them; what gains nothing from wider vectors is taken from the AVX2 path.

#include "engines/core/ActivationRows.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/QuantizedTiles.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantaro::engines::core::detail {

namespace {

constexpr std::int64_t prefetchDistance = 1024;

// The quantized tile for 2-, 4- and 8-bit weights: one 64-byte chunk of each weight row per step, unpacked
// into `planes` vectors of unsigned values that vpdpbusd multiplies with the matching int8 activation runs.
// The 16 int32 lanes of a chunk are the lanes of the shared activation layout.
template <int Bits>
struct QuantizedTileAvx512 {
    template <int RN, int RM>
    static void run(Tile<RN, RM>& tile, const QuantizedActivations& A, std::int64_t rowBytes) {
        constexpr int P = 8 / Bits;
        __m512 acc[RN][RM];
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                acc[i][j] = _mm512_setzero_ps();
        const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << Bits) - 1));
        for (std::int64_t c = 0; c < A.chunks; ++c) {
            const std::int64_t left = rowBytes - c * 64;
            // The last chunk of a row may be partial: a masked load reads only the bytes that exist.
            const __mmask64 present = left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
            const __m512i laneGroup = _mm512_loadu_si512(A.laneGroup + c * 16);
            const std::int32_t firstGroup = A.chunkGroup[c];
            __m512i planes[RN][P];
            __m512 scale[RN];
            for (int i = 0; i < RN; ++i) {
                // A few rows at a time are too few streams for the hardware prefetcher to cover the memory
                // latency: ask for the weights some chunks ahead (past a row's end this only touches the
                // next).
                _mm_prefetch(reinterpret_cast<const char*>(tile.weights[i] + c * 64 + prefetchDistance),
                             _MM_HINT_T0);
                const __m512i raw = _mm512_maskz_loadu_epi8(present, tile.weights[i] + c * 64);
                for (int p = 0; p < P; ++p)
                    planes[i][p] = Bits == 8 ? raw : _mm512_and_si512(_mm512_srli_epi16(raw, Bits * p), mask);
                scale[i] = _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(tile.scales[i] + firstGroup));
            }
            for (int j = 0; j < RM; ++j) {
                const std::int8_t* xq = tile.activations[j] + c * 64 * P;
                const __m512 xScale = _mm512_loadu_ps(tile.laneScales[j] + c * 16);
                __m512i x[P];
                for (int p = 0; p < P; ++p)
                    x[p] = _mm512_loadu_si512(xq + 64 * p);
                for (int i = 0; i < RN; ++i) {
                    __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), planes[i][0], x[0]);
                    for (int p = 1; p < P; ++p)
                        dot = _mm512_dpbusd_epi32(dot, planes[i][p], x[p]);
                    acc[i][j] =
                        _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(scale[i], xScale), acc[i][j]);
                }
            }
        }
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                tile.out[i][j] = _mm512_reduce_add_ps(acc[i][j]);
    }
};

// sum_g values[g] * sums[g] over one row of scales or biases (f16, bf16 or f32), 16 at a time.
inline float dotScalesAvx512(DType type, const void* values, const float* sums, std::int64_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (std::int64_t g = 0; g < n; g += 16) {
        const __mmask16 present = n - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - g)) - 1u);
        __m512 v;
        if (type == DType::f32) {
            v = _mm512_maskz_loadu_ps(present, static_cast<const float*>(values) + g);
        } else {
            const __m256i raw =
                _mm256_maskz_loadu_epi16(present, static_cast<const std::uint16_t*>(values) + g);
            v = type == DType::f16 ? _mm512_cvtph_ps(raw)
                                   : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
        }
        acc = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(present, sums + g), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// One step of matVecRowsAvx512: chunk c of R rows (rowBytes apart from `rows`), accumulated into acc. The
// rows' scales come already multiplied by the activations' group scales (a lane's activation scale is its
// group's), which saves a multiplication per row and chunk.
template <int Bits, int R, bool Partial>
inline void matVecChunkAvx512(const std::uint8_t* rows, std::int64_t rowBytes, std::int64_t c,
                              const QuantizedActivations& A, float* const* scales, __mmask64 present,
                              __m512* acc) {
    constexpr int P = 8 / Bits;
    const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << Bits) - 1));
    const __m512i laneGroup = _mm512_loadu_si512(A.laneGroup + c * 16);
    const std::int32_t firstGroup = A.chunkGroup[c];
    __m512i x[P];
    for (int p = 0; p < P; ++p)
        x[p] = _mm512_loadu_si512(A.q + c * 64 * P + 64 * p);
    for (int i = 0; i < R; ++i) {
        const std::uint8_t* chunk = rows + i * rowBytes + c * 64;
        const __m512i raw = Partial ? _mm512_maskz_loadu_epi8(present, chunk) : _mm512_loadu_si512(chunk);
        __m512i dot = _mm512_setzero_si512();
        for (int p = 0; p < P; ++p) {
            const __m512i plane =
                Bits == 8 ? raw : _mm512_and_si512(p == 0 ? raw : _mm512_srli_epi16(raw, Bits * p), mask);
            dot = _mm512_dpbusd_epi32(dot, plane, x[p]);
        }
        const __m512 scale = _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(scales[i] + firstGroup));
        acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), scale, acc[i]);
    }
}

// The matrix-vector product for 4- and 8-bit weights: y[n] for n in [nBegin, nEnd), R rows at a time, the
// bias term computed per row from the activation group sums. The rows of a range lie one after the other in
// memory; reading R of them side by side makes R short streams that the hardware prefetcher barely learns
// before each ends, so while one block of R rows is multiplied the next block is prefetched in the order it
// will be read, each line a whole block ahead (a prefetch never faults, so running past the weights is
// harmless).
template <int Bits, int R>
void matVecRowsAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                      std::int64_t nEnd, float* y) {
    const std::int64_t rowBytes = W.packedRowWords() * 4;
    const std::int64_t groups = A.groups;
    const std::int64_t fullChunks = rowBytes / 64;
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    // The lane permutation reads 16 scales from a chunk's first group: room past the last one.
    const std::int64_t stride = groups + 16;
    thread_local std::vector<float> scaleRows;
    if (scaleRows.size() < static_cast<std::size_t>(R * stride))
        scaleRows.resize(static_cast<std::size_t>(R * stride));
    const auto* base = reinterpret_cast<const std::uint8_t*>(W.packed);
    const auto* scaleBase = static_cast<const std::byte*>(W.scales);
    const auto* biasBase = static_cast<const std::byte*>(W.biases);

    for (std::int64_t n0 = nBegin; n0 < nEnd; n0 += R) {
        const int rn = static_cast<int>(std::min<std::int64_t>(R, nEnd - n0));
        if (rn < R) {
            // The last few rows: one at a time.
            for (std::int64_t n = n0; n < nEnd; ++n)
                matVecRowsAvx512<Bits, 1>(W, A, n, n + 1, y);
            return;
        }
        {
            // The scales and biases are arrays of their own, read a few bytes per row: without a request
            // ahead each block would start with two misses that the weights' prefetching does not cover.
            const std::int64_t blockScaleBytes = R * groups * static_cast<std::int64_t>(scaleSize);
            const std::int64_t next = (n0 + R) * groups * static_cast<std::int64_t>(scaleSize);
            for (std::int64_t b = 0; b < blockScaleBytes; b += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(scaleBase + next + b), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(biasBase + next + b), _MM_HINT_T0);
            }
        }
        float* scales[R];
        for (int i = 0; i < R; ++i) {
            scales[i] = scaleRows.data() + i * stride;
            rowToFloat(W.scaleType, scaleBase + (n0 + i) * groups * static_cast<std::int64_t>(scaleSize),
                       scales[i], groups);
            for (std::int64_t g = 0; g < groups; g += 16) {
                const __mmask16 present =
                    groups - g >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g)) - 1u);
                _mm512_mask_storeu_ps(scales[i] + g, present,
                                      _mm512_mul_ps(_mm512_maskz_loadu_ps(present, scales[i] + g),
                                                    _mm512_maskz_loadu_ps(present, A.groupScale + g)));
            }
        }
        const std::uint8_t* rows = base + n0 * rowBytes;
        const char* ahead = reinterpret_cast<const char*>(rows + R * rowBytes);
        __m512 acc[R];
        for (int i = 0; i < R; ++i)
            acc[i] = _mm512_setzero_ps();
        for (std::int64_t c = 0; c < fullChunks; ++c) {
            for (int i = 0; i < R; ++i)
                _mm_prefetch(ahead + i * rowBytes + c * 64, _MM_HINT_T0);
            matVecChunkAvx512<Bits, R, false>(rows, rowBytes, c, A, scales, 0, acc);
        }
        if (fullChunks < A.chunks) {
            const __mmask64 present = (__mmask64{1} << (rowBytes - fullChunks * 64)) - 1;
            matVecChunkAvx512<Bits, R, true>(rows, rowBytes, fullChunks, A, scales, present, acc);
        }
        for (int i = 0; i < R; ++i) {
            const std::int64_t n = n0 + i;
            y[n] = _mm512_reduce_add_ps(acc[i]) +
                   dotScalesAvx512(W.scaleType, biasBase + n * groups * static_cast<std::int64_t>(scaleSize),
                                   A.groupSum, groups);
        }
    }
}

void quantizedProductAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                            std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                            std::int64_t ldy, bool biasDone) {
    if (mEnd - mBegin == 1 && !biasDone && (W.bits == 4 || W.bits == 8)) {
        float* row = y + mBegin * ldy;
        const QuantizedActivations one = A.row(mBegin);
        if (W.bits == 4)
            matVecRowsAvx512<4, 4>(W, one, nBegin, nEnd, row);
        else
            matVecRowsAvx512<8, 4>(W, one, nBegin, nEnd, row);
        return;
    }
    switch (W.bits) {
    case 4:
        driveTiles<QuantizedTileAvx512<4>, 4, 3, 8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 8:
        driveTiles<QuantizedTileAvx512<8>, 4, 4, 8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 2:
        driveTiles<QuantizedTileAvx512<2>, 4, 2, 4>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    default:
        portableQuantizedProduct(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    }
}

} // namespace

const KernelTable* avx512Kernels() {
    const KernelTable* base = avx2Kernels();
    if (!base)
        return nullptr;
    static const KernelTable table = [base] {
        KernelTable t = *base;
        t.quantizedProduct = quantizedProductAvx512;
        t.quantizeActivationRow = quantizeActivationRowImpl;
        return t;
    }();
    return &table;
}

} // namespace vantaro::engines::core::detail
