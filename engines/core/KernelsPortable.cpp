// The portable code path: plain C++ that any processor runs, and the reference the vector paths must match.

#include "engines/core/ActivationRows.h"
#include "engines/core/Float16.h"
#include "engines/core/KernelPaths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vantaro::engines::core::detail {

namespace {

// Widens n half values one by one through core::halfToFloat; the next three converters follow the
// same per-element loop.
void halfToFloatPortable(const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = core::halfToFloat(in[i]);
}

void bf16ToFloatPortable(const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = core::bf16ToFloat(in[i]);
}

void floatToHalfPortable(const float* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = core::floatToHalf(in[i]);
}

void floatToBf16Portable(const float* in, std::uint16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = core::floatToBf16(in[i]);
}

// Decodes element k of a weight row to float; f16 and bf16 go through the core converters, and any
// other type is read as f32.
float weightAt(const void* row, DType type, std::int64_t k) {
    switch (type) {
    case DType::f16:
        return core::halfToFloat(static_cast<const std::uint16_t*>(row)[k]);
    case DType::bf16:
        return core::bf16ToFloat(static_cast<const std::uint16_t*>(row)[k]);
    default:
        return static_cast<const float*>(row)[k];
    }
}

// For every activation row m below M and each weight row n in [nBegin, nEnd), writes the dot
// product of x row m with weight row n to y[m * ldy + n], overwriting y and summing k in order.
void linearSmallMPortable(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w,
                          DType wType, std::int64_t ldw, std::int64_t nBegin, std::int64_t nEnd, float* y,
                          std::int64_t ldy) {
    const std::size_t elementSize = dtypeSize(wType);
    for (std::int64_t n = nBegin; n < nEnd; ++n) {
        // Rows are addressed in bytes because w is untyped: bf16 with ldw 4096 puts row 3 at 3 *
        // 4096 * 2 = 24576 bytes.
        const void* row = static_cast<const std::byte*>(w) + static_cast<std::size_t>(n * ldw) * elementSize;
        for (std::int64_t m = 0; m < M; ++m) {
            const float* xm = x + m * ldx;
            float sum = 0.0f;
            for (std::int64_t k = 0; k < K; ++k)
                sum += weightAt(row, wType, k) * xm[k];
            y[m * ldy + n] = sum;
        }
    }
}

// Value j of a packed row: `bits` bits starting at bit j * bits of the little-endian word stream.
std::uint32_t extractBits(const std::uint32_t* row, std::int64_t j, int bits) {
    // With bits 3 and j 10, bit 30 lies in word 0 at shift 30, and 30 + 3 exceeds 32, so word 1
    // joins as the high half of the pair and supplies the value's top bit.
    const std::int64_t bit = j * bits;
    const std::int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    std::uint64_t pair = row[word];
    if (shift + bits > 32)
        pair |= static_cast<std::uint64_t>(row[word + 1]) << 32;
    return static_cast<std::uint32_t>((pair >> shift) & ((1u << bits) - 1u));
}

// Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow; the sum
// is then at least 1 from the maximum's own exp(0), and the call returns that maximum and the
// unnormalized sum.
SoftmaxStats softmaxRowPortable(float* x, std::int64_t n) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i)
        maximum = std::max(maximum, x[i]);
    // An empty or all minus-infinity row would give exp(-inf - -inf) = NaN, so it is zeroed
    // instead and reports a sum of 0.
    if (maximum == -std::numeric_limits<float>::infinity()) {
        std::fill(x, x + n, 0.0f);
        return {maximum, 0.0f};
    }
    float sum = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - maximum);
        sum += x[i];
    }
    const float inverse = 1.0f / sum;
    for (std::int64_t i = 0; i < n; ++i)
        x[i] *= inverse;
    return {maximum, sum};
}

// g / (1 + e^-g) is g times the logistic sigmoid; a null up yields plain SiLU, otherwise the
// result is scaled by up elementwise.
void siluMulPortable(const float* gate, const float* up, float* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float g = gate[i];
        const float s = g / (1.0f + std::exp(-g));
        out[i] = up ? s * up[i] : s;
    }
}

// Exact erf-based GELU; the constant is 1/sqrt(2), and 0 maps to 0.
void geluPortable(float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

} // namespace

// Widens count scale or bias values to float; any type other than f16 or bf16 is copied as f32
// unchanged.
void scalesToFloat(DType type, const void* in, float* out, std::int64_t count) {
    switch (type) {
    case DType::f16:
        halfToFloatPortable(static_cast<const std::uint16_t*>(in), out, static_cast<std::size_t>(count));
        break;
    case DType::bf16:
        bf16ToFloatPortable(static_cast<const std::uint16_t*>(in), out, static_cast<std::size_t>(count));
        break;
    default:
        std::copy_n(static_cast<const float*>(in), count, out);
        break;
    }
}

// For each weight row n the group scales and biases are widened once and reused for every
// activation row m. Activations come in chunks of 64 values, 16 lanes of 4, each lane with its own
// scale; a lane's integer dot is scaled by its group scale times its lane scale and added to a
// float sum.
void portableQuantizedProduct(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                              std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                              std::int64_t ldy, bool biasDone) {
    const std::int64_t groups = W.groupsPerRow();
    const std::int64_t words = W.packedRowWords();
    const std::int64_t rowBytes = words * 4;
    const int planes = A.planes;
    const int bits = W.bits;
    const std::uint32_t mask = (1u << bits) - 1u;
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    std::vector<float> scales(static_cast<std::size_t>(groups));
    std::vector<float> biases(static_cast<std::size_t>(groups));
    for (std::int64_t n = nBegin; n < nEnd; ++n) {
        const std::uint32_t* row = W.packed + n * words;
        const auto* rowBytesPtr = reinterpret_cast<const std::uint8_t*>(row);
        scalesToFloat(W.scaleType, static_cast<const std::byte*>(W.scales) + n * groups * scaleSize,
                      scales.data(), groups);
        scalesToFloat(W.scaleType, static_cast<const std::byte*>(W.biases) + n * groups * scaleSize,
                      biases.data(), groups);
        for (std::int64_t m = mBegin; m < mEnd; ++m) {
            const std::int8_t* xq = A.q + m * A.rowValues();
            const float* laneScale = A.laneScale + m * A.chunks * 16;
            float sum = 0.0f;
            for (std::int64_t c = 0; c < A.chunks; ++c) {
                for (int lane = 0; lane < 16; ++lane) {
                    std::int32_t dot = 0;
                    // Byte-wise path: each packed byte holds planes fields of bits bits, field j
                    // at shift j * bits and paired with activation plane j; the other path reads
                    // values one at a time from the packed bit stream.
                    if (planes > 1 || bits == 8) {
                        for (int b = 0; b < 4; ++b) {
                            const std::int64_t byte = c * 64 + lane * 4 + b;
                            if (byte >= rowBytes)
                                break;
                            const std::uint32_t packed = rowBytesPtr[byte];
                            for (int j = 0; j < planes; ++j) {
                                const auto q = static_cast<std::int32_t>((packed >> (j * bits)) & mask);
                                // Planes of one chunk lie 64 values apart: with planes 2, byte 5
                                // of chunk 0 pairs its two fields with xq[5] and xq[69].
                                dot += q * xq[c * 64 * planes + j * 64 + lane * 4 + b];
                            }
                        }
                    } else {
                        for (int b = 0; b < 4; ++b) {
                            const std::int64_t value = c * 64 + lane * 4 + b;
                            if (value >= W.cols)
                                break;
                            dot += static_cast<std::int32_t>(extractBits(row, value, bits)) * xq[value];
                        }
                    }
                    // A zero dot adds nothing, so the group lookup and the float multiply are
                    // skipped.
                    if (dot != 0) {
                        const std::int64_t group = A.chunkGroup[c] + A.laneGroup[c * 16 + lane];
                        sum += static_cast<float>(dot) *
                               (scales[static_cast<std::size_t>(group)] * laneScale[c * 16 + lane]);
                    }
                }
            }
            // With biasDone the bias part is taken to be in y already, so only the scaled products
            // are added to it.
            if (biasDone) {
                y[m * ldy + n] += sum;
                continue;
            }
            // Dequantized weights are q * scale + bias, so each group's bias contributes bias
            // times that group's activation sum, taken here from A.groupSum; the result then
            // overwrites y.
            const float* groupSum = A.groupSum + m * groups;
            for (std::int64_t g = 0; g < groups; ++g)
                sum += biases[static_cast<std::size_t>(g)] * groupSum[g];
            y[m * ldy + n] = sum;
        }
    }
}

void weightedRowSumPortable(const float* p, std::int64_t M, std::int64_t ldp, std::int64_t T, const float* v,
                            std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout) {
    for (std::int64_t m = 0; m < M; ++m) {
        float* row = out + m * ldout;
        std::fill(row, row + n, 0.0f);
        for (std::int64_t t = 0; t < T; ++t) {
            const float weight = p[m * ldp + t];
            const float* values = v + t * ldv;
            for (std::int64_t j = 0; j < n; ++j)
                row[j] += weight * values[j];
        }
    }
}

// Built once on first call as a function-local static and returned by reference; the aggregate
// initializer is positional, so entries must follow the order of KernelTable's members.
const KernelTable& portableKernels() {
    static const KernelTable table{
        halfToFloatPortable,      bf16ToFloatPortable,
        floatToHalfPortable,      floatToBf16Portable,
        linearSmallMPortable,     quantizeActivationRowImpl,
        portableQuantizedProduct, softmaxRowPortable,
        siluMulPortable,          geluPortable,
        weightedRowSumPortable,
    };
    return table;
}

} // namespace vantaro::engines::core::detail
