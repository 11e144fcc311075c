#pragma once

// Internal to the vector code paths (compiled with AVX2 and F16C at least): walks a block of a quantized
// product in register tiles of RN weight rows by RM activation rows and hands each tile to the path's kernel.
// Included by each vector path's source, so every path compiles its own copy for its own instruction set
// (hence the unnamed namespace).

#include "engines/core/KernelPaths.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace vantaro::engines::core::detail {
namespace {

// sum_g a[g] * b[g] with independent partial sums summed as a tree, so that the compiler keeps them in vector
// lanes (a single running float sum is a chain of dependent additions).
inline float dotFloats(const float* a, const float* b, std::int64_t n) {
    float partial[16] = {};
    std::int64_t g = 0;
    for (; g + 16 <= n; g += 16)
        for (int l = 0; l < 16; ++l)
            partial[l] += a[g + l] * b[g + l];
    for (; g < n; ++g)
        partial[g & 15] += a[g] * b[g];
    for (int width = 8; width > 0; width /= 2)
        for (int l = 0; l < width; ++l)
            partial[l] += partial[l + width];
    return partial[0];
}

// Scales or biases of one row to float, with the vector conversions of the path's instruction set (F16C for
// f16, a shift for bf16).
inline void rowToFloat(DType type, const void* in, float* out, std::int64_t n) {
    std::int64_t i = 0;
    if (type == DType::f16) {
        const auto* h = static_cast<const std::uint16_t*>(in);
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(out + i,
                             _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
        for (; i < n; ++i)
            out[i] = _cvtsh_ss(h[i]);
    } else if (type == DType::bf16) {
        const auto* b = static_cast<const std::uint16_t*>(in);
        for (; i + 8 <= n; i += 8) {
            const __m256i wide =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16)));
        }
        for (; i < n; ++i) {
            const std::uint32_t bits = static_cast<std::uint32_t>(b[i]) << 16;
            std::memcpy(out + i, &bits, sizeof(float));
        }
    } else {
        std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(float));
    }
}

// What one tile kernel reads: RN weight rows (packed bytes, scales as float) and RM activation rows.
template <int RN, int RM>
struct Tile {
    const std::uint8_t* weights[RN];
    const float* scales[RN]; // groups of the row, then at least 16 zeros
    const std::int8_t* activations[RM];
    const float* laneScales[RM];
    float out[RN][RM];
};

// Kernel::template run<RN, RM>(Tile<RN, RM>&, const QuantizedActivations&, std::int64_t rowBytes) fills
// tile.out with the scaled integer dot products (without the bias term).
template <typename Kernel, int RN, int RM>
void runTiles(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t n0, int rn,
              const float* scaleRows, const float* biasRows, std::int64_t stride, std::int64_t mBegin,
              std::int64_t mEnd, float* y, std::int64_t ldy, bool biasDone) {
    const std::int64_t rowBytes = W.packedRowWords() * 4;
    const std::int64_t groups = A.groups;
    Tile<RN, RM> tile;
    for (int i = 0; i < RN; ++i) {
        // Rows past the end repeat the last one: the edge costs a little work instead of more code.
        const std::int64_t row = n0 + std::min(i, rn - 1);
        tile.weights[i] = reinterpret_cast<const std::uint8_t*>(W.packed + row * W.packedRowWords());
        tile.scales[i] = scaleRows + std::min(i, rn - 1) * stride;
    }
    for (std::int64_t m0 = mBegin; m0 < mEnd; m0 += RM) {
        const int rm = static_cast<int>(std::min<std::int64_t>(RM, mEnd - m0));
        for (int j = 0; j < RM; ++j) {
            const std::int64_t m = m0 + std::min(j, rm - 1);
            tile.activations[j] = A.q + m * A.rowValues();
            tile.laneScales[j] = A.laneScale + m * A.chunks * 16;
        }
        Kernel::template run<RN, RM>(tile, A, rowBytes);
        for (int i = 0; i < rn; ++i) {
            for (int j = 0; j < rm; ++j) {
                float& target = y[(m0 + j) * ldy + n0 + i];
                if (biasDone) {
                    target += tile.out[i][j];
                } else {
                    target = tile.out[i][j] +
                             dotFloats(biasRows + i * stride, A.groupSum + (m0 + j) * groups, groups);
                }
            }
        }
    }
}

template <typename Kernel, int RN, int RM>
void driveBlock(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y, std::int64_t ldy,
                bool biasDone) {
    const std::int64_t groups = A.groups;
    const std::int64_t stride = groups + 16;
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    thread_local std::vector<float> scaleRows;
    thread_local std::vector<float> biasRows;
    scaleRows.assign(static_cast<std::size_t>(RN * stride), 0.0f);
    biasRows.assign(static_cast<std::size_t>(RN * stride), 0.0f);
    for (std::int64_t n0 = nBegin; n0 < nEnd; n0 += RN) {
        const int rn = static_cast<int>(std::min<std::int64_t>(RN, nEnd - n0));
        for (int i = 0; i < rn; ++i) {
            const std::int64_t offset = (n0 + i) * groups * static_cast<std::int64_t>(scaleSize);
            rowToFloat(W.scaleType, static_cast<const std::byte*>(W.scales) + offset,
                       scaleRows.data() + i * stride, groups);
            if (!biasDone)
                rowToFloat(W.scaleType, static_cast<const std::byte*>(W.biases) + offset,
                           biasRows.data() + i * stride, groups);
        }
        runTiles<Kernel, RN, RM>(W, A, n0, rn, scaleRows.data(), biasRows.data(), stride, mBegin, mEnd, y,
                                 ldy, biasDone);
    }
}

// A block of the product: RNVector weight rows at a time for a single activation row (a matrix-vector
// product, where the weights stream once and a taller tile amortises the per-chunk work), RN x RM tiles
// otherwise.
template <typename Kernel, int RN, int RM, int RNVector>
void driveTiles(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y, std::int64_t ldy,
                bool biasDone) {
    if (mEnd - mBegin == 1)
        driveBlock<Kernel, RNVector, 1>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
    else
        driveBlock<Kernel, RN, RM>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
}

} // namespace
} // namespace vantaro::engines::core::detail
