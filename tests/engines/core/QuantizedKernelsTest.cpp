#include "engines/core/Kernels.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/ThreadPool.h"

#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vantaro::engines::core {
namespace {

using testing::PerKernelPath;
using testing::randomFloats;

QuantizedWeights fromWords(std::vector<std::uint32_t> words, std::int64_t rows, int bits, int groupSize,
                           std::vector<float> scales, std::vector<float> biases) {
    QuantizedWeights q;
    q.bits = bits;
    q.groupSize = groupSize;
    const auto wordsPerRow = static_cast<std::int64_t>(words.size()) / rows;
    q.weight = Tensor::zeros(DType::u32, {rows, wordsPerRow});
    std::copy(words.begin(), words.end(), q.weight.data<std::uint32_t>());
    const auto groups = static_cast<std::int64_t>(scales.size()) / rows;
    q.scales = Tensor::fromFloats(scales, {rows, groups});
    q.biases = Tensor::fromFloats(biases, {rows, groups});
    return q;
}

TEST(QuantizedMatrix, ValuesArePackedLowestBitsFirst) {
    // 4 bits: word 0x76543210 holds 0, 1, ..., 7.
    QuantizedWeights four = fromWords({0x76543210u, 0xFEDCBA98u, 0u, 0x11111111u}, 1, 4, 32, {0.5f}, {-1.0f});
    std::vector<float> row(32);
    dequantizeRows(four.matrix(), 0, 1, row.data());
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(row[k], 0.5f * k - 1.0f) << k;
    EXPECT_EQ(row[16], -1.0f);
    EXPECT_EQ(row[31], -0.5f);

    // 8 bits: word 0x04030201 holds 1, 2, 3, 4.
    std::vector<std::uint32_t> words8(8, 0);
    words8[0] = 0x04030201u;
    QuantizedWeights eight = fromWords(words8, 1, 8, 32, {1.0f}, {0.0f});
    dequantizeRows(eight.matrix(), 0, 1, row.data());
    EXPECT_EQ((std::vector<float>(row.begin(), row.begin() + 5)), (std::vector<float>{1, 2, 3, 4, 0}));

    // 3 bits: value 10 straddles the first two words (bits 30, 31 and 32).
    std::vector<std::uint32_t> words3(3, 0);
    words3[0] = 0xC0000000u;
    words3[1] = 0x1u;
    QuantizedWeights three = fromWords(words3, 1, 3, 32, {1.0f}, {0.0f});
    dequantizeRows(three.matrix(), 0, 1, row.data());
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(row[k], k == 10 ? 7.0f : 0.0f) << k;
}

TEST(QuantizedMatrix, FromTensorsChecksTheLayout) {
    QuantizedWeights q = quantizeAffine(randomFloats(4 * 128, 1).data(), 4, 128, 4, 64).value();
    Result<QuantizedMatrix> good = QuantizedMatrix::fromTensors(q.weight, q.scales, q.biases, 4, 64);
    ASSERT_TRUE(good.ok()) << good.error().message;
    EXPECT_EQ(good->rows, 4);
    EXPECT_EQ(good->cols, 128);
    EXPECT_EQ(good->weightBytes(), 4 * 64 + 2 * 4 * 2 * 2);

    EXPECT_FALSE(QuantizedMatrix::fromTensors(q.weight, q.scales, q.biases, 4, 32).ok()); // groups differ
    EXPECT_FALSE(QuantizedMatrix::fromTensors(q.weight, q.scales, q.biases, 8, 64).ok()); // columns differ
    EXPECT_FALSE(QuantizedMatrix::fromTensors(q.weight, q.scales, q.biases, 7, 64).ok()); // bits
    EXPECT_FALSE(QuantizedMatrix::fromTensors(q.weight.to(DType::f32), q.scales, q.biases, 4, 64).ok());
    EXPECT_FALSE(QuantizedMatrix::fromTensors(q.weight, q.scales, q.biases.to(DType::f32), 4, 64).ok());
    const Result<QuantizedMatrix> bad =
        QuantizedMatrix::fromTensors(q.weight, q.scales.slice(0, 0, 3), q.biases, 4, 64);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().domain, "QuantizedMatrix");
    EXPECT_NE(bad.error().message.find("f16[3, 2]"), std::string::npos) << bad.error().message;
}

TEST(QuantizedMatrix, QuantizeAffineRoundTripsWithinHalfAStep) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        for (DType type : {DType::f32, DType::f16, DType::bf16}) {
            const std::vector<float> w = randomFloats(3 * 256, static_cast<std::uint32_t>(bits), -2.0f, 3.0f);
            QuantizedWeights q = quantizeAffine(w.data(), 3, 256, bits, 64, type).value();
            std::vector<float> back(w.size());
            dequantizeRows(q.matrix(), 0, 3, back.data());
            for (std::size_t i = 0; i < w.size(); ++i) {
                const double step = 5.0 / ((1 << bits) - 1);
                ASSERT_NEAR(back[i], w[i], step * 0.51 + 0.02) << bits << " bits, " << dtypeName(type);
            }
        }
    }
    EXPECT_FALSE(quantizeAffine(randomFloats(100, 1).data(), 1, 100, 4, 64).ok());
}

struct ProductCase {
    int bits;
    int groupSize;
    std::int64_t N, K, M;
    DType scaleType;
};

class QuantizedProduct : public PerKernelPath {};

TEST_P(QuantizedProduct, MatchesDequantizeThenMultiplyAndThePortablePath) {
    const ProductCase cases[] = {
        {4, 64, 67, 256, 1, DType::f16},
        {4, 32, 33, 96, 5, DType::bf16},
        {4, 128, 130, 384, 9, DType::f32},
        {4, 64, 1, 64, 70, DType::f16},
        {8, 64, 35, 192, 1, DType::bf16},
        {8, 128, 17, 128, 6, DType::f16},
        {8, 32, 9, 32, 3, DType::f32},
        {2, 64, 21, 320, 4, DType::f16},
        {2, 128, 5, 256, 1, DType::bf16},
        {3, 32, 11, 96, 3, DType::f16},
        {5, 64, 7, 128, 2, DType::bf16},
        {6, 128, 6, 256, 5, DType::f32},
        {4, 64, 257, 3072, 3, DType::bf16},
        // Row counts a multiple of 64: one-row products read ranges of the rows side by side.
        {4, 64, 256, 192, 1, DType::bf16},
        {8, 32, 192, 64, 2, DType::f16},
        {2, 64, 64, 128, 1, DType::f16},
        // One-row products whose chunks hold exactly one or two whole groups take their scales by broadcast.
        {4, 128, 96, 640, 1, DType::bf16},
        {8, 32, 35, 96, 1, DType::f16},
        {8, 64, 64, 320, 1, DType::f32},
        // Prompt-sized 4-bit products: weight rows laid out across the lanes in panels of 32 rows, taken six
        // activation rows at a time (row counts that end inside a panel, activation counts past a multiple
        // of six).
        {4, 64, 83, 1024, 13, DType::bf16},
        {4, 32, 40, 256, 8, DType::f16},
        {4, 128, 64, 512, 21, DType::f32},
    };
    ThreadPool pool(3);
    std::uint32_t seed = 100;
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, group " << c.groupSize << ", N " << c.N
                                          << " K " << c.K << " M " << c.M << " " << dtypeName(c.scaleType));
        const std::vector<float> weights = randomFloats(c.N * c.K, seed++, -0.5f, 0.7f);
        const QuantizedWeights q =
            quantizeAffine(weights.data(), c.N, c.K, c.bits, c.groupSize, c.scaleType).value();
        const QuantizedMatrix W = q.matrix();
        const std::int64_t ldx = c.K + 5, ldy = c.N + 2;
        std::vector<float> x = randomFloats(c.M * ldx, seed++, -2.0f, 2.0f);
        if (c.K > 64)
            std::fill(x.begin() + 32, x.begin() + 64, 0.0f); // an all-zero activation group
        std::vector<float> y(c.M * ldy, 42.0f);
        quantizedMatMul(W, x.data(), c.M, ldx, y.data(), ldy, &pool);

        std::vector<float> dense(c.N * c.K);
        dequantizeRows(W, 0, c.N, dense.data());
        std::vector<float> biases(c.N * (c.K / c.groupSize));
        convertToFloat(c.scaleType, W.biases, biases.data(), biases.size());
        std::vector<double> magnitudes(c.M * c.N);
        for (std::int64_t m = 0; m < c.M; ++m) {
            const float* xm = x.data() + m * ldx;
            for (std::int64_t n = 0; n < c.N; ++n) {
                double expected = 0, magnitude = 0, bound = 0;
                for (std::int64_t k = 0; k < c.K; ++k) {
                    const std::int64_t g = k / c.groupSize;
                    float groupMax = 0;
                    for (std::int64_t i = g * c.groupSize; i < (g + 1) * c.groupSize; ++i)
                        groupMax = std::max(groupMax, std::fabs(xm[i]));
                    const float w = dense[n * c.K + k];
                    expected += static_cast<double>(w) * xm[k];
                    magnitude += std::fabs(w * xm[k]);
                    // Rounding the activations to int8 moves each by at most half a step.
                    bound += std::fabs(w - biases[n * (c.K / c.groupSize) + g]) * groupMax / 254.0;
                }
                magnitudes[m * c.N + n] = magnitude;
                ASSERT_NEAR(y[m * ldy + n], expected, bound * 1.01 + 1e-5 * magnitude + 1e-6)
                    << "m " << m << " n " << n;
            }
            EXPECT_EQ(y[m * ldy + c.N], 42.0f) << "wrote past the row";
        }

        // The same arithmetic row by row, and on the portable path.
        std::vector<float> single(c.N);
        quantizedMatVec(W, x.data() + (c.M - 1) * ldx, single.data(), &pool);
        const KernelPath path = kernelPath();
        ASSERT_TRUE(setKernelPath(KernelPath::portable));
        std::vector<float> portable(c.M * ldy, 42.0f);
        quantizedMatMul(W, x.data(), c.M, ldx, portable.data(), ldy, &pool);
        ASSERT_TRUE(setKernelPath(path));
        for (std::int64_t n = 0; n < c.N; ++n) {
            const float last = y[(c.M - 1) * ldy + n];
            EXPECT_NEAR(single[n], last, 1e-5 * magnitudes[(c.M - 1) * c.N + n] + 1e-6) << "n " << n;
            for (std::int64_t m = 0; m < c.M; ++m)
                ASSERT_NEAR(portable[m * ldy + n], y[m * ldy + n], 1e-5 * magnitudes[m * c.N + n] + 1e-6)
                    << "m " << m << " n " << n;
        }
    }
}

// Several matrices with one input, as a layer's query, key and value projections run: the same outputs as
// separate products, each written only within its own rows (row counts that end inside a block of rows).
class QuantizedProducts : public PerKernelPath {};

TEST_P(QuantizedProducts, EqualSeparateProductsWithTheSameInput) {
    struct Case {
        int bits, groupSize;
        std::int64_t K;
        std::vector<std::int64_t> rows;
    };
    const Case cases[] = {{4, 64, 192, {130, 3, 67}},
                          {4, 64, 192, {128, 3, 96}},
                          {8, 32, 96, {1, 70}},
                          {3, 32, 64, {9, 5}},
                          {4, 32, 64, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}; // more than one job takes
    ThreadPool pool(4);
    std::uint32_t seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, K " << c.K);
        std::vector<QuantizedWeights> weights;
        for (std::int64_t n : c.rows) {
            const std::vector<float> w = randomFloats(n * c.K, seed++, -0.5f, 0.7f);
            weights.push_back(quantizeAffine(w.data(), n, c.K, c.bits, c.groupSize, DType::bf16).value());
        }
        const std::vector<float> x = randomFloats(c.K, seed++, -2.0f, 2.0f);
        std::vector<QuantizedMatrix> matrices;
        std::vector<std::vector<float>> together, separate;
        std::vector<QuantizedTarget> targets;
        for (const QuantizedWeights& w : weights) {
            matrices.push_back(w.matrix());
            together.emplace_back(matrices.back().rows + 1, 42.0f);
            separate.emplace_back(matrices.back().rows);
        }
        for (std::size_t i = 0; i < matrices.size(); ++i)
            targets.push_back({&matrices[i], together[i].data()});
        // With the same matrices named as the next products: the workers' requests for them change nothing.
        std::vector<const QuantizedMatrix*> next;
        for (std::size_t i = 0; i < std::min<std::size_t>(4, matrices.size()); ++i)
            next.push_back(&matrices[i]);
        quantizedMatVecs(targets, x.data(), &pool, next);
        for (std::size_t i = 0; i < matrices.size(); ++i) {
            quantizedMatVec(matrices[i], x.data(), separate[i].data(), &pool);
            for (std::int64_t n = 0; n < matrices[i].rows; ++n)
                ASSERT_FLOAT_EQ(together[i][n], separate[i][n]) << "matrix " << i << " row " << n;
            EXPECT_EQ(together[i].back(), 42.0f) << "matrix " << i << " written past its rows";
        }
    }
}

// The error the int8 rounding of the activations adds to a 4-bit product (groups of 64), as ActivationRows.h
// states it: the relative RMS error of the outputs against the double product of the same 4-bit weights,
// measured 0.8 % (one row) and 1.25 % (20 rows) on normally distributed activations, 1.7 % and 2.2 % when
// one value in a thousand is a 20-sigma outlier (as a transformer layer's inputs have them), the same on
// every path. The bounds leave room for other random draws, not for a second rounding or a lost scale.
class ActivationRounding : public PerKernelPath {};

TEST_P(ActivationRounding, AddsTheDocumentedErrorToA4BitProduct) {
    constexpr std::int64_t N = 96, K = 3072, G = 64;
    std::mt19937 generator(500);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> weights(N * K);
    for (float& w : weights)
        w = 0.02f * normal(generator);
    const QuantizedWeights q = quantizeAffine(weights.data(), N, K, 4, G, DType::bf16).value();
    const QuantizedMatrix W = q.matrix();
    std::vector<float> dense(N * K);
    dequantizeRows(W, 0, N, dense.data());
    ThreadPool pool(2);
    for (const std::int64_t M : {std::int64_t{1}, std::int64_t{20}})
        for (const bool outliers : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "M " << M << (outliers ? ", outliers" : ""));
            std::vector<float> x(M * K);
            for (float& v : x)
                v = normal(generator);
            for (std::int64_t i = 0; outliers && i < M * K; i += 997)
                x[i] *= 20.0f;
            std::vector<float> y(M * N);
            quantizedMatMul(W, x.data(), M, K, y.data(), N, &pool);
            double squaredError = 0, squaredReference = 0;
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t n = 0; n < N; ++n) {
                    double reference = 0;
                    for (std::int64_t k = 0; k < K; ++k)
                        reference += static_cast<double>(dense[n * K + k]) * x[m * K + k];
                    squaredError += (y[m * N + n] - reference) * (y[m * N + n] - reference);
                    squaredReference += reference * reference;
                }
            const double relative = std::sqrt(squaredError / squaredReference);
            RecordProperty("relativeRmsError", std::to_string(relative));
            EXPECT_LT(relative, outliers ? 0.03 : 0.016);
            EXPECT_GT(relative, 1e-4); // the rounding is there: the test measures it, not a float product
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, ActivationRounding, ::testing::ValuesIn(testing::allKernelPaths()),
                         testing::pathName);

INSTANTIATE_TEST_SUITE_P(Paths, QuantizedProducts, ::testing::ValuesIn(testing::allKernelPaths()),
                         testing::pathName);

INSTANTIATE_TEST_SUITE_P(Paths, QuantizedProduct, ::testing::ValuesIn(testing::allKernelPaths()),
                         testing::pathName);

} // namespace
} // namespace vantaro::engines::core
