#pragma once

// Internal to the kernels: quantizes one row of activations into the layout of QuantizedActivations. Included
// by each code path's source and compiled with its instruction set (hence the unnamed namespace), so that the
// compiler vectorises the loops as wide as the path allows.
//
// Fidelity: each activation is rounded to int8 with its weight group's scale max|x| / 127 (round to nearest
// even), so that the quantized products run on integer dot products; the group's float sum stays exact for
// the weights' bias term. The rounding moves a value by at most max|x| / 254. Against the double product of
// the same 4-bit weights (groups of 64) it adds a relative RMS error of 0.8-1.25 % to the outputs on normally
// distributed activations, 1.7-2.2 % when one value in a thousand is a 20-sigma outlier, identically on every
// code path (QuantizedKernelsTest's ActivationRounding holds these figures; LlamaTest compares a model's
// logits with a double forward pass).

#include "engines/core/KernelPaths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vantaro::engines::core::detail {
namespace {

// The activation scale of every lane of every chunk: the scale of the group its first value belongs to (zero
// past the end of the row).
template <int Planes>
void fillLaneScales(std::int64_t K, std::int64_t G, std::int64_t chunks, const float* groupScale,
                    float* laneScale) {
    constexpr std::int64_t valuesPerChunk = 64 * Planes;
    const int groupShift = __builtin_ctzll(static_cast<unsigned long long>(G));
    for (std::int64_t c = 0; c < chunks; ++c) {
        for (std::int64_t lane = 0; lane < 16; ++lane) {
            const std::int64_t value = c * valuesPerChunk + lane * 4 * Planes;
            laneScale[c * 16 + lane] = value < K ? groupScale[value >> groupShift] : 0.0f;
        }
    }
}

template <int Planes>
void quantizeActivationRowFor(const float* x, std::int64_t K, std::int64_t G, std::int64_t chunks,
                              std::int8_t* q, float* groupScale, float* groupSum, float* laneScale) {
    const std::int64_t groups = K / G;
    constexpr std::int64_t valuesPerChunk = 64 * Planes;
    thread_local std::vector<float> inverse;
    thread_local std::vector<std::int8_t> natural;
    inverse.resize(static_cast<std::size_t>(groups));
    natural.assign(static_cast<std::size_t>(chunks * valuesPerChunk), 0);
    for (std::int64_t g = 0; g < groups; ++g) {
        // Independent partial results, so that the loop runs in vector lanes.
        float maxima[16] = {};
        float sums[16] = {};
        for (std::int64_t k = g * G; k < (g + 1) * G; k += 16)
            for (int l = 0; l < 16; ++l) {
                maxima[l] = std::max(maxima[l], std::fabs(x[k + l]));
                sums[l] += x[k + l];
            }
        for (int width = 8; width > 0; width /= 2)
            for (int l = 0; l < width; ++l) {
                maxima[l] = std::max(maxima[l], maxima[l + width]);
                sums[l] += sums[l + width];
            }
        groupScale[g] = maxima[0] / 127.0f;
        groupSum[g] = sums[0];
        inverse[static_cast<std::size_t>(g)] = maxima[0] > 0.0f ? 127.0f / maxima[0] : 0.0f;
    }
    std::int8_t* values = natural.data();
    for (std::int64_t g = 0; g < groups; ++g) {
        const float scale = inverse[static_cast<std::size_t>(g)];
        for (std::int64_t k = g * G; k < (g + 1) * G; ++k) {
            // Round to nearest even by the float trick (|value| <= 127 here): no libm call per element.
            const float rounded = (x[k] * scale + 12582912.0f) - 12582912.0f;
            values[k] = static_cast<std::int8_t>(std::clamp(rounded, -127.0f, 127.0f));
        }
    }
    // Regroup each chunk into its planes: plane j takes values j, j + Planes, j + 2 * Planes, ...
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::int8_t* from = values + c * valuesPerChunk;
        std::int8_t* to = q + c * valuesPerChunk;
        if constexpr (Planes == 1) {
            std::memcpy(to, from, 64);
        } else {
            for (int j = 0; j < Planes; ++j)
                for (int i = 0; i < 64; ++i)
                    to[j * 64 + i] = from[i * Planes + j];
        }
    }
    fillLaneScales<Planes>(K, G, chunks, groupScale, laneScale);
}

void quantizeActivationRowImpl(const float* x, std::int64_t K, std::int64_t groupSize, int planes,
                               std::int64_t chunks, std::int8_t* q, float* groupScale, float* groupSum,
                               float* laneScale) {
    switch (planes) {
    case 4:
        quantizeActivationRowFor<4>(x, K, groupSize, chunks, q, groupScale, groupSum, laneScale);
        break;
    case 2:
        quantizeActivationRowFor<2>(x, K, groupSize, chunks, q, groupScale, groupSum, laneScale);
        break;
    default:
        quantizeActivationRowFor<1>(x, K, groupSize, chunks, q, groupScale, groupSum, laneScale);
        break;
    }
}

} // namespace
} // namespace vantaro::engines::core::detail
