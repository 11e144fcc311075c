#pragma once

#include "engines/core/DType.h"
#include "engines/core/Result.h"
#include "engines/core/Tensor.h"

#include <cstdint>

namespace vantaro::engines::core {

// A read-only view on a weight matrix in the model hub's affine group quantization, as its converter stores a
// linear layer `NAME` in safetensors: `NAME.weight` u32 [rows, cols * bits / 32], `NAME.scales` and
// `NAME.biases` [rows, cols / groupSize] in f16, bf16 or f32. Each row of `weight` is a bit stream of
// `bits`-bit unsigned values q, lowest bits first (value j of the row starts at bit j * bits of the row's
// little-endian words), and element (r, c) is  w = scales[r, c / groupSize] * q + biases[r, c / groupSize].
// rows is the layer's output size (N), cols its input size (K). The view does not own the bytes: keep the
// tensors (or the file they were mapped from) alive while it is used.
struct QuantizedMatrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    int bits = 4;                          // 2, 3, 4, 5, 6 or 8
    int groupSize = 64;                    // 32, 64 or 128
    const std::uint32_t* packed = nullptr; // rows * packedRowWords() words
    DType scaleType = DType::f16;          // type of scales and biases: f16, bf16 or f32
    const void* scales = nullptr;          // rows * groupsPerRow() values
    const void* biases = nullptr;          // rows * groupsPerRow() values

    std::int64_t packedRowWords() const { return cols * bits / 32; }
    std::int64_t groupsPerRow() const { return cols / groupSize; }
    // Bytes read by one product with a vector: packed weights + scales + biases.
    std::int64_t weightBytes() const;

    // Checks the three tensors against each other and against bits and groupSize (from the model's
    // configuration) and returns a view on them. Fails (domain "QuantizedMatrix", code 1) naming the
    // mismatch: wrong dtypes, ranks or shapes, non-contiguous tensors, unsupported bits or group size, or
    // cols not a multiple of the group size.
    static Result<QuantizedMatrix> fromTensors(const Tensor& weight, const Tensor& scales,
                                               const Tensor& biases, int bits, int groupSize);
};

// Owned quantized weights: what quantizeAffine produces (tests, tiny generated models, benchmarks).
struct QuantizedWeights {
    Tensor weight; // u32 [rows, cols * bits / 32]
    Tensor scales; // scaleType [rows, cols / groupSize]
    Tensor biases; // scaleType [rows, cols / groupSize]
    int bits = 4;
    int groupSize = 64;

    // A view on the tensors above (valid while this object lives).
    QuantizedMatrix matrix() const;
};

// Quantizes a row-major f32 matrix [rows, cols] group by group the way the hub's converter does: per group
// scale = (max - min) / (2^bits - 1), bias = min, q = round((w - bias) / scale) clamped to [0, 2^bits - 1]
// (a constant group gets a tiny positive scale, so every value stays finite). Scales and biases are rounded
// to scaleType. Fails for unsupported bits/groupSize/scaleType or cols not a multiple of groupSize.
Result<QuantizedWeights> quantizeAffine(const float* w, std::int64_t rows, std::int64_t cols, int bits,
                                        int groupSize, DType scaleType = DType::f16);

} // namespace vantaro::engines::core
