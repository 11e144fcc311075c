// The AVX-512 code path (F, BW, VL, DQ and VNNI): the quantized products run on vpdpbusd, 64 byte products
// per instruction. Compiled with those instruction sets enabled and only called when the processor reports
// them; what gains nothing from wider vectors is taken from the AVX2 path.

#include "engines/core/ActivationRows.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/QuantizedTiles.h"

#include <immintrin.h>

#include <cstring>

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

void quantizedProductAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                            std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                            std::int64_t ldy, bool biasDone) {
    switch (W.bits) {
    case 4:
        driveTiles<QuantizedTileAvx512<4>, 4, 4, 8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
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
