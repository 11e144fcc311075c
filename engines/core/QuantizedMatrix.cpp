/*
 * Validates packed affine-quantized weights and quantizes float matrices into that form.
 * fromTensors checks a packed u32 weight and its per-group scales and biases against each other
 * and returns a view holding their pointers; matrix() builds the same view without checks.
 * quantizeAffine goes the other way: per group of columns it picks a scale and offset, rounds each
 * value to an integer level and packs the levels bit by bit.
 */
#include "engines/core/QuantizedMatrix.h"

#include "engines/core/Kernels.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vantaro::engines::core {

namespace {

constexpr const char* domain = "QuantizedMatrix";

bool supportedBits(int bits) {
    return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

bool supportedGroupSize(int groupSize) {
    return groupSize == 32 || groupSize == 64 || groupSize == 128;
}

bool supportedScaleType(DType type) {
    return isFloatWeightType(type);
}

} // namespace

// Packed words are 4 bytes each, and scales and biases share one type: 4096 x 4096 at 4 bits in
// groups of 64 with f16 gives 8388608 + 2 * 4096 * 64 * 2 = 9437184 bytes.
std::int64_t QuantizedMatrix::weightBytes() const {
    return rows * packedRowWords() * 4 +
           2 * rows * groupsPerRow() * static_cast<std::int64_t>(dtypeSize(scaleType));
}

Result<QuantizedMatrix> QuantizedMatrix::fromTensors(const Tensor& weight, const Tensor& scales,
                                                     const Tensor& biases, int bits, int groupSize) {
    const auto fail = [&](const std::string& why) -> Result<QuantizedMatrix> {
        return makeError(domain, 1,
                         "Quantized weight does not fit (" + why + "): weight " + weight.describe() +
                             ", scales " + scales.describe() + ", biases " + biases.describe() + ", " +
                             std::to_string(bits) + " bits, group size " + std::to_string(groupSize));
    };
    if (!supportedBits(bits))
        return fail("unsupported bit width");
    if (!supportedGroupSize(groupSize))
        return fail("unsupported group size");
    if (!weight.valid() || !scales.valid() || !biases.valid())
        return fail("missing tensor");
    if (weight.dtype() != DType::u32)
        return fail("weight must be u32");
    if (!supportedScaleType(scales.dtype()) || biases.dtype() != scales.dtype())
        return fail("scales and biases must share one of f16, bf16, f32");
    if (weight.rank() != 2 || scales.rank() != 2 || biases.rank() != 2)
        return fail("all three must be matrices");
    if (!weight.isContiguous() || !scales.isContiguous() || !biases.isContiguous())
        return fail("tensors must be contiguous");
    const std::int64_t rows = weight.dim(0);
    if (scales.dim(0) != rows || biases.dim(0) != rows || scales.dim(1) != biases.dim(1))
        return fail("row counts differ");
    if ((weight.dim(1) * 32) % bits != 0)
        return fail("packed width is not a whole number of values");
    // The column count comes from the packed width: 12 words at 3 bits hold 384 bits, that is 128
    // values, which with group size 64 needs 2 scale columns.
    const std::int64_t cols = weight.dim(1) * 32 / bits;
    if (cols % groupSize != 0 || scales.dim(1) != cols / groupSize)
        return fail("columns do not match the scales' groups");
    // The matrix keeps the pointers the tensors hand out, not copies of the values.
    QuantizedMatrix matrix;
    matrix.rows = rows;
    matrix.cols = cols;
    matrix.bits = bits;
    matrix.groupSize = groupSize;
    matrix.packed = weight.data<std::uint32_t>();
    matrix.scaleType = scales.dtype();
    matrix.scales = scales.raw();
    matrix.biases = biases.raw();
    return matrix;
}

// Builds the same view as fromTensors without re-checking shapes, dtypes or supported widths.
QuantizedMatrix QuantizedWeights::matrix() const {
    QuantizedMatrix view;
    view.rows = weight.dim(0);
    view.cols = weight.dim(1) * 32 / bits;
    view.bits = bits;
    view.groupSize = groupSize;
    view.packed = weight.data<std::uint32_t>();
    view.scaleType = scales.dtype();
    view.scales = scales.raw();
    view.biases = biases.raw();
    return view;
}

Result<QuantizedWeights> quantizeAffine(const float* w, std::int64_t rows, std::int64_t cols, int bits,
                                        int groupSize, DType scaleType) {
    if (!supportedBits(bits) || !supportedGroupSize(groupSize) || !supportedScaleType(scaleType) ||
        rows < 0 || cols <= 0 || cols % groupSize != 0)
        return makeError(domain, 1,
                         "Cannot quantize a " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " matrix to " + std::to_string(bits) + " bits in groups of " +
                             std::to_string(groupSize));
    const std::int64_t groups = cols / groupSize;
    // Every supported group size is a multiple of 32, so cols * bits is a whole number of 32-bit
    // words.
    const std::int64_t words = cols * bits / 32;
    QuantizedWeights result;
    result.bits = bits;
    result.groupSize = groupSize;
    result.weight = Tensor::zeros(DType::u32, {rows, words});
    std::vector<float> scales(static_cast<std::size_t>(rows * groups));
    std::vector<float> biases(static_cast<std::size_t>(rows * groups));
    const auto levels = static_cast<float>((1 << bits) - 1);
    auto* packed = result.weight.data<std::uint32_t>();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* values = w + r * cols + g * groupSize;
            const auto [lowest, highest] = std::minmax_element(values, values + groupSize);
            // The scale spreads the group's range over 2^bits - 1 levels with the bias at the
            // minimum; a constant group would give scale 0, so 1e-7 is the floor. At 4 bits a
            // group from -1.5 to 1.5 gets scale 0.2.
            float scale = std::max((*highest - *lowest) / levels, 1e-7f);
            float bias = *lowest;
            // Quantize against the scale and bias as they will be stored, so that rounding them to 16 bits
            // does not shift every value of the group.
            const std::size_t at = static_cast<std::size_t>(r * groups + g);
            if (scaleType != DType::f32) {
                std::uint16_t stored[2];
                const float pair[2] = {scale, bias};
                convertFromFloat(pair, scaleType, stored, 2);
                float back[2];
                convertToFloat(scaleType, stored, back, 2);
                // A scale that rounds to zero in 16 bits keeps its float value, so the division
                // below stays finite.
                scale = back[0] > 0.0f ? back[0] : scale;
                bias = back[1];
            }
            scales[at] = scale;
            biases[at] = bias;
            for (std::int64_t k = 0; k < groupSize; ++k) {
                // With scale 0.2 and bias -1.5, the value 0.3 becomes (0.3 + 1.5) / 0.2 = 9, then
                // clamped to 0 through levels.
                const float q = std::clamp(std::nearbyint((values[k] - bias) / scale), 0.0f, levels);
                const std::int64_t j = g * groupSize + k;
                const std::int64_t bit = j * bits;
                // Levels are shifted into a 64-bit value so a level that crosses a word boundary
                // keeps its high bits for the next word; the words start zeroed, so OR-ing places
                // them, in the layout extractBits reads.
                const auto value = static_cast<std::uint64_t>(q) << (bit & 31);
                std::uint32_t* word = packed + r * words + (bit >> 5);
                word[0] |= static_cast<std::uint32_t>(value);
                if ((bit & 31) + bits > 32)
                    word[1] |= static_cast<std::uint32_t>(value >> 32);
            }
        }
    }
    // Scales and biases are converted to their stored type only after all groups are packed.
    result.scales = Tensor::zeros(scaleType, {rows, groups});
    result.biases = Tensor::zeros(scaleType, {rows, groups});
    convertFromFloat(scales.data(), scaleType, result.scales.raw(), scales.size());
    convertFromFloat(biases.data(), scaleType, result.biases.raw(), biases.size());
    return result;
}

} // namespace vantaro::engines::core
