// The AVX-512 BF16 pieces of the linear layer for many activation rows (the encoder's products): activations
// and weights rounded to bf16 and multiplied by vdpbf16ps, which makes two products and sums them into each
// f32 lane, twice the multiply-adds per instruction of f32 FMA. Compiled with the BF16 instructions enabled
// and only called when the processor reports them (KernelPath::avx512bf16). Raw pointers only: the
// orchestration, the scratch and the thread pool stay in Kernels.cpp, compiled for any processor.

#include "engines/core/KernelPaths.h"

#include <immintrin.h>

#include <cstring>

namespace vantaro::engines::core::detail {

namespace {

// The rows of a microtile: 12 rows of two vectors of 16 columns are 24 accumulators, with the two weight
// vectors and the broadcast activation pair 27 of the 32 vector registers.
constexpr int tileRows = 12;

// 32 values from f32 to bf16, rounded to nearest even.
inline __m512i floatsToBf16(const float* in) {
    return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_loadu_ps(in + 16), _mm512_loadu_ps(in)));
}

// 32 weights from f16 to bf16: widened exactly to f32, then rounded.
inline __m512i halvesToBf16(const std::uint16_t* in) {
    const __m512 low = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    const __m512 high = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16)));
    return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(high, low));
}

// One row of K weights (f16 or bf16) as bf16 into out[0 .. paddedK), the padding zero.
void weightRowToBf16(const std::uint16_t* row, DType type, std::int64_t K, std::int64_t paddedK,
                     std::uint16_t* out) {
    std::int64_t k = 0;
    if (type == DType::f16) {
        for (; k + 32 <= K; k += 32)
            _mm512_storeu_si512(out + k, halvesToBf16(row + k));
        float tail[32] = {};
        for (std::int64_t j = k; j < K; ++j)
            tail[j - k] = _cvtsh_ss(row[j]);
        if (k < K)
            _mm512_storeu_si512(out + k, floatsToBf16(tail)); // room: out holds paddedK rounded up to 32
    } else {
        std::memcpy(out, row, static_cast<std::size_t>(K) * sizeof(std::uint16_t));
    }
    for (std::int64_t j = K; j < paddedK; ++j)
        out[j] = 0;
}

// y[r, 0 .. cols) (+ bias) for R rows of activations: the sums over k of x[r, k] * w[c, k] in two vectors of
// 16 columns. x rows are bf16 pairs (paddedK values, `ldx` apart), the panel holds for each pair of k the 32
// columns' two weights next to each other.
template <int R>
__attribute__((always_inline)) inline void
microtile(const std::uint16_t* x, std::int64_t ldx, const std::uint16_t* panel, std::int64_t pairs,
          std::int64_t cols, const float* bias, float* y, std::int64_t ldy) {
    __m512 acc[R][2];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < pairs; ++p) {
        const __m512bh w0 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(panel + p * 64));
        const __m512bh w1 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(panel + p * 64 + 32));
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            std::int32_t pair;
            std::memcpy(&pair, x + r * ldx + 2 * p, sizeof pair);
            const __m512bh a = reinterpret_cast<__m512bh>(_mm512_set1_epi32(pair));
            acc[r][0] = _mm512_dpbf16_ps(acc[r][0], a, w0);
            acc[r][1] = _mm512_dpbf16_ps(acc[r][1], a, w1);
        }
    }
    const __mmask16 first = static_cast<__mmask16>(cols >= 16 ? 0xFFFF : (1u << cols) - 1u);
    const __mmask16 second = static_cast<__mmask16>(cols >= 32   ? 0xFFFF
                                                    : cols <= 16 ? 0
                                                                 : (1u << (cols - 16)) - 1u);
    const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(first, bias) : _mm512_setzero_ps();
    const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(second, bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(y + r * ldy, first, _mm512_add_ps(acc[r][0], bias0));
        _mm512_mask_storeu_ps(y + r * ldy + 16, second, _mm512_add_ps(acc[r][1], bias1));
    }
}

template <int R>
void microtileRows(const std::uint16_t* x, std::int64_t ldx, const std::uint16_t* panel, std::int64_t pairs,
                   std::int64_t cols, const float* bias, float* y, std::int64_t ldy) {
    microtile<R>(x, ldx, panel, pairs, cols, bias, y, ldy);
}

// The microtile for the last rows of a panel, fewer than tileRows.
void remainderTile(int rows, const std::uint16_t* x, std::int64_t ldx, const std::uint16_t* panel,
                   std::int64_t pairs, std::int64_t cols, const float* bias, float* y, std::int64_t ldy) {
    using Tile = void (*)(const std::uint16_t*, std::int64_t, const std::uint16_t*, std::int64_t,
                          std::int64_t, const float*, float*, std::int64_t);
    static constexpr Tile tiles[tileRows] = {
        nullptr,          microtileRows<1>, microtileRows<2>,  microtileRows<3>,
        microtileRows<4>, microtileRows<5>, microtileRows<6>,  microtileRows<7>,
        microtileRows<8>, microtileRows<9>, microtileRows<10>, microtileRows<11>,
    };
    tiles[rows](x, ldx, panel, pairs, cols, bias, y, ldy);
}

void activationsToBf16(const float* x, std::int64_t rows, std::int64_t K, std::int64_t ldx,
                       std::uint16_t* out, std::int64_t paddedK) {
    for (std::int64_t m = 0; m < rows; ++m) {
        const float* row = x + m * ldx;
        std::uint16_t* to = out + m * paddedK;
        std::int64_t k = 0;
        for (; k + 32 <= K; k += 32)
            _mm512_storeu_si512(to + k, floatsToBf16(row + k));
        if (k < K) {
            float tail[32] = {};
            std::memcpy(tail, row + k, static_cast<std::size_t>(K - k) * sizeof(float));
            alignas(64) std::uint16_t packed[32];
            _mm512_store_si512(packed, floatsToBf16(tail));
            std::memcpy(to + k, packed, static_cast<std::size_t>(paddedK - k) * sizeof(std::uint16_t));
        }
    }
}

void packWeightPanel(const void* w, DType type, std::int64_t ldw, std::int64_t cols, std::int64_t K,
                     std::int64_t paddedK, std::uint16_t* row, std::uint16_t* panel) {
    const std::int64_t pairs = paddedK / 2;
    auto* panelPairs = reinterpret_cast<std::uint32_t*>(panel);
    for (std::int64_t c = 0; c < bf16PanelColumns; ++c) {
        if (c < cols) {
            weightRowToBf16(static_cast<const std::uint16_t*>(w) + c * ldw, type, K, paddedK, row);
            const auto* rowPairs = reinterpret_cast<const std::uint32_t*>(row);
            for (std::int64_t p = 0; p < pairs; ++p)
                panelPairs[p * bf16PanelColumns + c] = rowPairs[p];
        } else {
            for (std::int64_t p = 0; p < pairs; ++p)
                panelPairs[p * bf16PanelColumns + c] = 0;
        }
    }
}

void panelProduct(const std::uint16_t* x, std::int64_t rows, std::int64_t paddedK, const std::uint16_t* panel,
                  std::int64_t cols, const float* bias, float* y, std::int64_t ldy) {
    const std::int64_t pairs = paddedK / 2;
    std::int64_t m = 0;
    for (; m + tileRows <= rows; m += tileRows)
        microtile<tileRows>(x + m * paddedK, paddedK, panel, pairs, cols, bias, y + m * ldy, ldy);
    if (m < rows)
        remainderTile(static_cast<int>(rows - m), x + m * paddedK, paddedK, panel, pairs, cols, bias,
                      y + m * ldy, ldy);
}

} // namespace

const Bf16ProductKernels* avx512Bf16Kernels() {
    static const Bf16ProductKernels kernels{activationsToBf16, packWeightPanel, panelProduct};
    return &kernels;
}

} // namespace vantaro::engines::core::detail
