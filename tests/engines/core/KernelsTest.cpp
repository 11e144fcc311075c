/*
 * Checks the compute kernels against straightforward reference loops evaluated in double. The
 * Linear, Elementwise and Conv1d suites derive from PerKernelPath, so each of their tests runs
 * once per kernel path, and a path the processor cannot run is skipped; the other suites run on
 * whatever path is current. Output buffers are prefilled with a marker value and given spare
 * columns past each row, so a kernel that writes outside its range is caught. Tolerances grow with
 * the square root of the reduction length and, where bf16 products are allowed, with the summed
 * magnitude of the products times 2^-8.
 */
#include "engines/core/Kernels.h"
#include "engines/core/Float16.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/ThreadPool.h"

#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vantaro::engines::core {
namespace {

using testing::PerKernelPath;
using testing::randomFloats;

// Weights in the requested type, and the floats they stand for (what a reference must use).
struct TypedWeights {
    // bytes holds the weights encoded in the requested type; values holds those same weights
    // decoded back to float, so references see exactly the rounded numbers the kernel reads.
    std::vector<std::uint8_t> bytes;
    std::vector<float> values;
};

// Draws n floats in [-1, 1) from seed. f32 is copied byte for byte. For f16 and bf16 the buffer is
// treated as 16-bit words: each value is encoded, then replaced by its decoded form.
TypedWeights makeWeights(std::size_t n, DType type, std::uint32_t seed) {
    TypedWeights result;
    result.values = randomFloats(n, seed);
    result.bytes.resize(n * dtypeSize(type));
    if (type == DType::f32) {
        std::memcpy(result.bytes.data(), result.values.data(), n * sizeof(float));
    } else {
        auto* out = reinterpret_cast<std::uint16_t*>(result.bytes.data());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = type == DType::f16 ? floatToHalf(result.values[i]) : floatToBf16(result.values[i]);
            // Replacing each float with its round trip keeps conversion error out of the
            // comparison, so only the kernel's arithmetic has to fit the tolerance.
            result.values[i] = type == DType::f16 ? halfToFloat(out[i]) : bf16ToFloat(out[i]);
        }
    }
    return result;
}

// One linear shape: M rows of x, N outputs, K inputs, the weight storage type, and whether a bias
// is passed.
struct LinearCase {
    std::int64_t M, N, K;
    DType type;
    bool bias;
};

class Linear : public PerKernelPath {};

TEST_P(Linear, MatchesReferenceLoopsForEveryShapeAndWeightType) {
    // Many sizes are one past a power of two (33, 65, 129, 257, 1027), which leaves a remainder
    // after any power-of-two block. M values fall on both sides of 16, the row count that decides
    // whether bf16 products are allowed.
    const LinearCase cases[] = {
        {1, 1, 1, DType::f32, false},      {1, 37, 65, DType::f16, true},
        {2, 70, 33, DType::bf16, false},   {3, 5, 100, DType::f16, false},
        {4, 129, 257, DType::bf16, true},  {5, 70, 33, DType::f16, true},
        {17, 300, 31, DType::bf16, false}, {33, 1100, 70, DType::f16, true},
        {9, 64, 64, DType::f32, true},     {1, 3, 1027, DType::f32, false},
        {25, 70, 100, DType::f16, true},   {40, 33, 1027, DType::bf16, true},
    };
    // Three threads, so each linear call can split its work over the pool.
    ThreadPool pool(3);
    // Incremented after each buffer, so every buffer draws a different sequence while runs stay
    // reproducible.
    std::uint32_t seed = 1;
    for (const LinearCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "M " << c.M << " N " << c.N << " K " << c.K << " " << dtypeName(c.type));
        // The three floats after each row hold random data that must be ignored; a kernel that
        // treated x as contiguous would read them as inputs.
        const std::int64_t ldx = c.K + 3; // rows with a stride
        const std::vector<float> x = randomFloats(static_cast<std::size_t>(c.M * ldx), seed++);
        const TypedWeights w = makeWeights(static_cast<std::size_t>(c.N * c.K), c.type, seed++);
        const std::vector<float> bias = randomFloats(static_cast<std::size_t>(c.N), seed++);
        // One spare float per output row that linear must leave alone; it is checked below.
        const std::int64_t ldy = c.N + 1;
        // Products::f32 keeps f32 products on every path; Products::bf16 rounds x and w to 8 significant
        // bits on the bf16 path (many rows, 16-bit weights): each product is then within 2^-8 of its exact
        // value, on top of the f32 sums.
        for (Products products : {Products::f32, Products::bf16}) {
            SCOPED_TRACE(products == Products::bf16 ? "bf16 products allowed" : "f32 products");
            // 99.0 marks every element, so an element linear never writes stays visibly wrong.
            std::vector<float> y(static_cast<std::size_t>(c.M * ldy), 99.0f);
            // The weights are N rows of K values, so row n of w produces output column n. A null
            // bias pointer means no bias.
            linear(x.data(), c.M, c.K, ldx, w.bytes.data(), c.type, c.N, c.K, c.bias ? bias.data() : nullptr,
                   y.data(), ldy, &pool, products);
            // Matches the conditions in the comment above: bf16 allowed, the avx512bf16 path, more
            // than 16 rows, and 16-bit weights. In every other case the plain f32 tolerance must
            // hold.
            const bool bf16Products = products == Products::bf16 && GetParam() == KernelPath::avx512bf16 &&
                                      c.M > 16 && c.type != DType::f32;
            for (std::int64_t m = 0; m < c.M; ++m) {
                for (std::int64_t n = 0; n < c.N; ++n) {
                    double expected = c.bias ? bias[static_cast<std::size_t>(n)] : 0.0;
                    double magnitude = 0.0;
                    for (std::int64_t k = 0; k < c.K; ++k) {
                        const double product = static_cast<double>(x[static_cast<std::size_t>(m * ldx + k)]) *
                                               w.values[static_cast<std::size_t>(n * c.K + k)];
                        expected += product;
                        // The sum of absolute products bounds the bf16 rounding error even when
                        // the signed products cancel.
                        magnitude += std::abs(product);
                    }
                    // For example, K = 1027 gives 1e-4 × (1 + 32.05), about 3.3e-3; the bf16 term
                    // adds magnitude / 256 on top.
                    const double tolerance =
                        1e-4 * (1.0 + std::sqrt(c.K)) + (bf16Products ? std::ldexp(magnitude, -8) : 0.0);
                    ASSERT_NEAR(y[static_cast<std::size_t>(m * ldy + n)], expected, tolerance)
                        << "m " << m << " n " << n;
                }
                // Exact comparison with the marker: the column at index N must be untouched.
                EXPECT_EQ(y[static_cast<std::size_t>(m * ldy + c.N)], 99.0f) << "wrote past the row";
            }
        }
    }
}

// The tensor form takes a 2×3 input and a 4×3 f16 weight. An empty Tensor stands for no bias. The
// reference converts w back to f32, so it shares the f16 rounding.
TEST_P(Linear, TensorOverloadChecksShapes) {
    Tensor x = Tensor::fromFloats(randomFloats(6, 3), {2, 3});
    Tensor w = Tensor::fromFloats(randomFloats(12, 4), {4, 3}).to(DType::f16);
    Tensor y = Tensor::zeros(DType::f32, {2, 4});
    ASSERT_TRUE(linear(x, w, Tensor(), y).ok());
    const float* out = y.data<float>();
    const Tensor wf = w.to(DType::f32);
    for (int m = 0; m < 2; ++m)
        for (int n = 0; n < 4; ++n) {
            float expected = 0.0f;
            for (int k = 0; k < 3; ++k)
                expected += x.data<float>()[m * 3 + k] * wf.data<float>()[n * 3 + k];
            EXPECT_NEAR(out[m * 4 + n], expected, 1e-5f);
        }
    // An output of shape [2, 5] does not fit 2 rows × 4 outputs. The call must fail in the
    // "Kernels" domain with a message that names the bad tensor.
    Tensor wrong = Tensor::zeros(DType::f32, {2, 5});
    const Result<void> result = linear(x, w, Tensor(), wrong);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "Kernels");
    EXPECT_NE(result.error().message.find("f32[2, 5]"), std::string::npos) << result.error().message;
}

// Runs each Linear test once for every path, named by pathName.
INSTANTIATE_TEST_SUITE_P(Paths, Linear, ::testing::ValuesIn(testing::allKernelPaths()), testing::pathName);

// A null table is skipped. Every non-null table must have all of its function pointers set. The
// portable path and the currently selected path must both report support.
TEST(KernelPaths, EveryCompiledPathFillsEveryKernel) {
    for (const detail::KernelTable* table :
         {&detail::portableKernels(), detail::avx2Kernels(), detail::avx512Kernels()}) {
        if (!table)
            continue;
        EXPECT_TRUE(table->halfToFloat && table->bf16ToFloat && table->floatToHalf && table->floatToBf16);
        EXPECT_TRUE(table->linearSmallM && table->quantizeActivationRow && table->quantizedProduct);
        EXPECT_TRUE(table->softmaxRow && table->siluMul && table->gelu && table->weightedRowSum);
    }
    if (const detail::Bf16ProductKernels* bf16 = detail::avx512Bf16Kernels())
        EXPECT_TRUE(bf16->activationsToBf16 && bf16->packWeightPanel && bf16->panelProduct);
    EXPECT_TRUE(kernelPathSupported(KernelPath::portable));
    EXPECT_TRUE(kernelPathSupported(kernelPath()));
}

// Computes C = 2·op(A)·op(B) + 0.5·C. C starts at 1.0, so each reference value starts at 0.5. A
// transposed operand is stored with its dimensions swapped, so its leading dimension is the other
// side (M for A, K for B).
TEST(Sgemm, HandlesEveryTransposeCombinationWholeAndSplitOverThePool) {
    // Small products run as one call; larger ones are cut along their longer side of C.
    const std::int64_t shapes[][3] = {{7, 5, 9}, {300, 40, 200}, {40, 310, 200}};
    ThreadPool pool(3);
    std::uint32_t seed = 11;
    for (const auto& shape : shapes) {
        const std::int64_t M = shape[0], N = shape[1], K = shape[2];
        const std::vector<float> a = randomFloats(M * K, seed++);
        const std::vector<float> b = randomFloats(K * N, seed++);
        for (bool ta : {false, true}) {
            for (bool tb : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << M << " x " << N << " x " << K << " transposed " << ta << tb);
                const std::int64_t ldc = N + 3;
                // ldc = N + 3 leaves three spare floats per row. They hold 1.0, and the first of
                // them must still read 1.0 afterwards.
                std::vector<float> c(M * ldc, 1.0f);
                sgemm(ta, tb, M, N, K, 2.0f, a.data(), ta ? M : K, b.data(), tb ? K : N, 0.5f, c.data(), ldc,
                      &pool);
                for (std::int64_t i = 0; i < M; ++i) {
                    for (std::int64_t j = 0; j < N; ++j) {
                        double expected = 0.5;
                        for (std::int64_t k = 0; k < K; ++k)
                            expected += 2.0 * a[ta ? k * M + i : i * K + k] * b[tb ? j * K + k : k * N + j];
                        ASSERT_NEAR(c[i * ldc + j], expected, 1e-4 * (1 + std::sqrt(K)));
                    }
                    ASSERT_EQ(c[i * ldc + N], 1.0f) << "wrote past the row";
                }
            }
        }
    }
}

class Elementwise : public PerKernelPath {};

// Two rows of n values in [-30, 30] are normalised in place. The reference subtracts each row's
// maximum and computes in double.
TEST_P(Elementwise, SoftmaxIsStableAndHandlesMaskedRows) {
    const float inf = std::numeric_limits<float>::infinity();
    // n is also the seed. The lengths range from a single element up to long rows.
    for (std::int64_t n : {1, 7, 16, 33, 1500}) {
        std::vector<float> x =
            randomFloats(static_cast<std::size_t>(2 * n), static_cast<std::uint32_t>(n), -30, 30);
        x[0] = 1000.0f; // would overflow without subtracting the maximum
        if (n > 3)
            x[3] = -inf;
        std::vector<float> expected = x;
        softmax(x.data(), 2, n, n);
        for (int r = 0; r < 2; ++r) {
            double maximum = -inf;
            for (std::int64_t i = 0; i < n; ++i)
                maximum = std::max<double>(maximum, expected[r * n + i]);
            double sum = 0;
            for (std::int64_t i = 0; i < n; ++i)
                sum += std::exp(expected[r * n + i] - maximum);
            for (std::int64_t i = 0; i < n; ++i)
                ASSERT_NEAR(x[r * n + i], std::exp(expected[r * n + i] - maximum) / sum, 2e-6);
        }
    }
    // In a row that is entirely -inf, subtracting the maximum gives -inf − (-inf), which is NaN.
    // The kernel must return zeros instead.
    std::vector<float> masked = {-inf, -inf, -inf};
    softmax(masked.data(), 1, 3, 3);
    for (float v : masked)
        EXPECT_EQ(v, 0.0f);
}

TEST_P(Elementwise, ActivationsMatchTheirDefinitions) {
    // Zero and ±100 are forced in. At -100, exp(-v) overflows float, so silu must still return a
    // finite result near zero.
    std::vector<float> x = randomFloats(1003, 5, -12.0f, 12.0f);
    x[0] = 0.0f;
    x[1] = -100.0f;
    x[2] = 100.0f;
    std::vector<float> up = randomFloats(1003, 6);
    // s, g and gt are transformed in place; siluMul writes its result into sm, separate from both
    // inputs.
    std::vector<float> s = x, g = x, gt = x, sm(x.size());
    silu(s.data(), static_cast<std::int64_t>(s.size()));
    gelu(g.data(), static_cast<std::int64_t>(g.size()));
    geluTanh(gt.data(), static_cast<std::int64_t>(gt.size()));
    siluMul(x.data(), up.data(), sm.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double siluRef = v / (1.0 + std::exp(-v));
        // The tolerance is relative: 1e-5 × (1 + |reference|).
        EXPECT_NEAR(s[i], siluRef, 1e-5 * (1 + std::fabs(siluRef)));
        EXPECT_NEAR(sm[i], siluRef * up[i], 1e-5 * (1 + std::fabs(siluRef)));
        EXPECT_NEAR(g[i], 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))), 1e-5 * (1 + std::fabs(v)));
        // geluTanh is checked against the tanh approximation of GELU, with coefficient 0.044715.
        EXPECT_NEAR(gt[i], 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))),
                    1e-5 * (1 + std::fabs(v)));
    }
    float one = 1.0f;
    gelu(&one, 1);
    // gelu(1) equals the standard normal CDF at 1, about 0.8413447.
    EXPECT_NEAR(one, 0.8413447f, 1e-6f);
}

// Attention of one query over a cache whose rows are wider than a head (ld > headDim), against the
// definition in double: head counts around the four-at-a-time split, head sizes with and without a partial
// vector, a single position, position counts below and above the lengths the keys are read in halves and in
// quarters (with rows left over), and masked-off positions far below the rest (scores that underflow to
// zero).
TEST_P(Elementwise, AttendOneQueryMatchesSoftmaxOfScoresTimesValues) {
    struct Case {
        std::int64_t heads, headDim, positions;
    };
    const Case cases[] = {{1, 128, 1},  {3, 128, 600}, {4, 64, 33}, {5, 20, 17},
                          {8, 128, 70}, {2, 200, 9},   {2, 72, 130}};
    std::uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.heads << " heads of " << c.headDim << ", " << c.positions << " positions");
        // Each cache row is ld floats. All heads read the same first headDim floats of each row,
        // as the reference's keys[t·ld + i] shows, and the 24 extra floats must be ignored.
        const std::int64_t ld = c.headDim + 24;
        const std::vector<float> q = randomFloats(static_cast<std::size_t>(c.heads * c.headDim), seed++);
        std::vector<float> keys = randomFloats(static_cast<std::size_t>(c.positions * ld), seed++);
        const std::vector<float> values = randomFloats(static_cast<std::size_t>(c.positions * ld), seed++);
        // Position 1's key is set to -500 times the sign of head 0's query. Head 0's score there
        // is then -500 × scale × Σ|q|, so its exponential underflows to zero.
        if (c.positions > 2)
            for (std::int64_t i = 0; i < c.headDim; ++i)
                keys[static_cast<std::size_t>(ld + i)] =
                    q[static_cast<std::size_t>(i)] >= 0 ? -500.0f : 500.0f;
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.headDim));
        // Scratch space for heads × positions scores.
        std::vector<float> scores(static_cast<std::size_t>(c.heads * c.positions));
        // One extra float set to 7.0, checked after the call to catch writes past the last head.
        std::vector<float> out(static_cast<std::size_t>(c.heads * c.headDim + 1), 7.0f);
        attendOneQuery(q.data(), c.heads, c.headDim, keys.data(), values.data(), ld, c.positions, scale,
                       scores.data(), out.data());
        for (std::int64_t h = 0; h < c.heads; ++h) {
            std::vector<double> weights(static_cast<std::size_t>(c.positions));
            // The reference softmax subtracts the maximum score per head, the same way the softmax
            // test does.
            double maximum = -1e300, sum = 0;
            for (std::int64_t t = 0; t < c.positions; ++t) {
                double dot = 0;
                for (std::int64_t i = 0; i < c.headDim; ++i)
                    dot += static_cast<double>(q[h * c.headDim + i]) * keys[t * ld + i];
                weights[t] = dot * scale;
                maximum = std::max(maximum, weights[t]);
            }
            for (double& w : weights)
                sum += (w = std::exp(w - maximum));
            for (std::int64_t i = 0; i < c.headDim; ++i) {
                double expected = 0;
                for (std::int64_t t = 0; t < c.positions; ++t)
                    expected += weights[t] / sum * values[t * ld + i];
                ASSERT_NEAR(out[h * c.headDim + i], expected, 1e-5) << "head " << h << " value " << i;
            }
        }
        EXPECT_EQ(out.back(), 7.0f) << "wrote past the last head";
    }
}

// A run of positions attended span by span (spans of unequal length, one of them short) and merged equals
// the run attended whole.
TEST_P(Elementwise, AttentionSpansMergeIntoTheWholeRun) {
    // Here ld equals headDim, so the cache rows are packed.
    const std::int64_t heads = 3, headDim = 128, positions = 700;
    const std::vector<float> q = randomFloats(static_cast<std::size_t>(heads * headDim), 60, -2, 2);
    const std::vector<float> keys = randomFloats(static_cast<std::size_t>(positions * headDim), 61, -2, 2);
    const std::vector<float> values = randomFloats(static_cast<std::size_t>(positions * headDim), 62);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    std::vector<float> scores(static_cast<std::size_t>(heads * positions));
    std::vector<float> whole(static_cast<std::size_t>(heads * headDim));
    attendOneQuery(q.data(), heads, headDim, keys.data(), values.data(), headDim, positions, scale,
                   scores.data(), whole.data());
    // Each adjacent pair of bounds is one span. {0, 5, 300, 700} includes a five-position span;
    // {0, 700} is a single span and must reproduce the whole run.
    for (const std::vector<std::int64_t>& bounds : std::vector<std::vector<std::int64_t>>{
             {0, 700}, {0, 233, 466, 700}, {0, 5, 300, 700}, {0, 100, 200, 300, 400, 500, 600, 700}}) {
        const auto spans = static_cast<std::int64_t>(bounds.size()) - 1;
        SCOPED_TRACE(::testing::Message() << spans << " spans");
        std::vector<float> outs(static_cast<std::size_t>(spans * heads * headDim));
        // This overload also returns each head's maximum score and its sum of exponentials for
        // every span. mergeAttentionSpans uses them to rescale the partial outputs onto a common
        // maximum.
        std::vector<float> maxima(static_cast<std::size_t>(spans * heads)), sums(maxima.size());
        for (std::int64_t s = 0; s < spans; ++s) {
            const std::int64_t first = bounds[static_cast<std::size_t>(s)];
            const std::int64_t count = bounds[static_cast<std::size_t>(s + 1)] - first;
            // Offsetting keys and values by first·headDim shows each call only its own span. The
            // scores scratch buffer is reused for every span.
            attendOneQuery(q.data(), heads, headDim, keys.data() + first * headDim,
                           values.data() + first * headDim, headDim, count, scale, scores.data(),
                           outs.data() + s * heads * headDim, maxima.data() + s * heads,
                           sums.data() + s * heads);
        }
        std::vector<float> merged(whole.size());
        // outs is span-major: spans × heads × headDim, with maxima and sums laid out as spans ×
        // heads.
        mergeAttentionSpans(outs.data(), maxima.data(), sums.data(), spans, heads, headDim, merged.data());
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(merged[i], whole[i], 1e-5) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Elementwise, ::testing::ValuesIn(testing::allKernelPaths()),
                         testing::pathName);

// Not parameterised: this runs on the current kernel path only.
TEST(Normalisation, LayerNormAndRmsNormMatchDefinitions) {
    const std::int64_t rows = 3, n = 37;
    std::vector<float> x = randomFloats(rows * n, 21, -3, 3);
    // Row 0 is shifted by 1000. Computing the variance as E[x²] − E[x]² in float would lose most
    // of it, which is also why the layerNorm tolerance is looser.
    for (std::int64_t i = 0; i < n; ++i)
        x[i] += 1000.0f; // a large common offset must not cancel the variance away
    const std::vector<float> gamma = randomFloats(n, 22), beta = randomFloats(n, 23);
    std::vector<float> y(rows * n), r(rows * n);
    // The arguments are input and stride, output and stride, rows, width, gamma, beta and epsilon.
    layerNorm(x.data(), n, y.data(), n, rows, n, gamma.data(), beta.data(), 1e-5f);
    rmsNorm(x.data(), n, r.data(), n, rows, n, gamma.data(), 1e-6f);
    for (std::int64_t row = 0; row < rows; ++row) {
        double mean = 0, squares = 0, meanSquare = 0;
        for (std::int64_t i = 0; i < n; ++i)
            mean += x[row * n + i];
        mean /= n;
        for (std::int64_t i = 0; i < n; ++i) {
            squares += (x[row * n + i] - mean) * (x[row * n + i] - mean);
            meanSquare += static_cast<double>(x[row * n + i]) * x[row * n + i];
        }
        // The variance is divided by n (population variance) before epsilon is added.
        const double inv = 1.0 / std::sqrt(squares / n + 1e-5);
        // rmsNorm uses the mean of squares without subtracting the mean.
        const double rms = 1.0 / std::sqrt(meanSquare / n + 1e-6);
        for (std::int64_t i = 0; i < n; ++i) {
            EXPECT_NEAR(y[row * n + i], (x[row * n + i] - mean) * inv * gamma[i] + beta[i], 2e-3);
            EXPECT_NEAR(r[row * n + i], x[row * n + i] * rms * gamma[i], 1e-5);
        }
    }
    // In place, without weights.
    std::vector<float> z = {1.0f, 2.0f, 3.0f};
    // In place, with null gamma and beta and epsilon 0. For 1, 2, 3 the mean is 2 and the variance
    // 2/3, so 3 maps to 1/√(2/3) ≈ 1.2247449.
    layerNorm(z.data(), 3, z.data(), 3, 1, 3, nullptr, nullptr, 0.0f);
    EXPECT_NEAR(z[0], -1.2247449f, 1e-5f);
    EXPECT_NEAR(z[2], 1.2247449f, 1e-5f);
}

TEST(Rotary, RotatesPairsByPositionTimesFrequency) {
    // Each token row has 5 floats past the heads, which must come back unchanged.
    const std::int64_t tokens = 3, heads = 2, headDim = 8, ld = heads * headDim + 5;
    // headDim 8 gives 4 frequencies, base^(-2i/headDim). For i = 1 that is 10000^(-0.25).
    const std::vector<float> invFreq = ropeInverseFrequencies(headDim, 10000.0f);
    ASSERT_EQ(invFreq.size(), 4u);
    EXPECT_FLOAT_EQ(invFreq[0], 1.0f);
    EXPECT_NEAR(invFreq[1], std::pow(10000.0, -0.25), 1e-7);
    for (bool interleaved : {false, true}) {
        std::vector<float> x = randomFloats(tokens * ld, 31);
        const std::vector<float> original = x;
        // The starting position is 40, so token t rotates pair i by (40 + t) × invFreq[i].
        applyRotary(x.data(), tokens, heads, headDim, ld, 40, invFreq.data(), interleaved);
        for (std::int64_t t = 0; t < tokens; ++t)
            for (std::int64_t h = 0; h < heads; ++h)
                for (std::int64_t i = 0; i < headDim / 2; ++i) {
                    // Interleaved pairs are neighbours (2i, 2i+1); otherwise element i pairs with
                    // i + headDim/2.
                    const std::int64_t a = t * ld + h * headDim + (interleaved ? 2 * i : i);
                    const std::int64_t b = t * ld + h * headDim + (interleaved ? 2 * i + 1 : i + headDim / 2);
                    const double angle = (40.0 + t) * invFreq[i];
                    EXPECT_NEAR(x[a], original[a] * std::cos(angle) - original[b] * std::sin(angle), 1e-5);
                    EXPECT_NEAR(x[b], original[b] * std::cos(angle) + original[a] * std::sin(angle), 1e-5);
                }
        for (std::int64_t t = 0; t < tokens; ++t)
            for (std::int64_t i = heads * headDim; i < ld; ++i)
                EXPECT_EQ(x[t * ld + i], original[t * ld + i]) << "padding touched";
    }
}

// The highest frequency must stay the same, the lowest must be divided by the factor 32, and each
// one in between must fall within that range.
TEST(Rotary, Llama3ScalingKeepsHighAndDividesLowFrequencies) {
    const std::vector<float> plain = ropeInverseFrequencies(128, 500000.0f);
    const std::vector<float> scaled = llama3RopeInverseFrequencies(128, 500000.0f, 32.0f, 1.0f, 4.0f, 8192);
    ASSERT_EQ(plain.size(), scaled.size());
    EXPECT_EQ(scaled[0], plain[0]);
    EXPECT_NEAR(scaled.back(), plain.back() / 32.0f, 1e-12);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_LE(scaled[i], plain[i]);
        // The 1e-6 slack absorbs float rounding in the division by 32.
        EXPECT_GE(scaled[i], plain[i] / 32.0f * (1 - 1e-6f));
    }
}

class Conv1d : public PerKernelPath {};

TEST_P(Conv1d, MatchesDirectConvolutionInBothLayouts) {
    struct Case {
        std::int64_t T, cin, cout, kernel, stride, padding;
        DType type;
    };
    // The last case is short: T = 3, kernel 3, stride 2, padding 1 gives (3 + 2 − 3) / 2 + 1 = 2
    // output steps.
    const Case cases[] = {{50, 3, 4, 3, 1, 1, DType::f32},
                          {51, 5, 7, 3, 2, 1, DType::f16},
                          {8, 2, 3, 5, 1, 0, DType::bf16},
                          {3, 2, 2, 3, 2, 1, DType::f32}};
    std::uint32_t seed = 40;
    for (const Case& c : cases) {
        // x is time-major, T × cin. It is copied into input in the layout under test, while the
        // reference keeps reading x.
        const std::vector<float> x = randomFloats(c.T * c.cin, seed++);
        const TypedWeights w = makeWeights(c.cout * c.cin * c.kernel, c.type, seed++);
        const std::vector<float> bias = randomFloats(c.cout, seed++);
        // For example, T = 51, kernel 3, stride 2, padding 1 gives (51 + 2 − 3) / 2 + 1 = 26.
        const std::int64_t tOut = convOutputLength(c.T, c.kernel, c.stride, c.padding);
        ASSERT_EQ(tOut, (c.T + 2 * c.padding - c.kernel) / c.stride + 1);
        for (bool channelsFirst : {true, false}) {
            std::vector<float> input(x.size());
            for (std::int64_t t = 0; t < c.T; ++t)
                for (std::int64_t ch = 0; ch < c.cin; ++ch)
                    input[channelsFirst ? ch * c.T + t : t * c.cin + ch] = x[t * c.cin + ch];
            // The output is time-major, tOut × cout, for both input layouts.
            std::vector<float> y(tOut * c.cout);
            // No pool is passed, and bf16 products are always allowed; the tolerance below decides
            // whether they apply.
            conv1d(input.data(), c.T, c.cin, channelsFirst, w.bytes.data(), c.type, c.cout, c.kernel,
                   bias.data(), c.stride, c.padding, y.data(), nullptr, Products::bf16);
            for (std::int64_t t = 0; t < tOut; ++t)
                for (std::int64_t o = 0; o < c.cout; ++o) {
                    double expected = bias[o];
                    double magnitude = 0.0;
                    for (std::int64_t ch = 0; ch < c.cin; ++ch)
                        for (std::int64_t k = 0; k < c.kernel; ++k) {
                            // Input step for output t and tap k. Steps outside [0, T) fall in the
                            // zero padding and add nothing.
                            const std::int64_t s = t * c.stride + k - c.padding;
                            if (s >= 0 && s < c.T) {
                                // The weights are laid out as cout × cin × kernel.
                                const double product = w.values[(o * c.cin + ch) * c.kernel + k] *
                                                       static_cast<double>(x[s * c.cin + ch]);
                                expected += product;
                                magnitude += std::abs(product);
                            }
                        }
                    // On the bf16 path the products over many time steps round to bf16 (see linear).
                    const bool bf16Products =
                        GetParam() == KernelPath::avx512bf16 && tOut > 16 && c.type != DType::f32;
                    // Only the first two cases have tOut above 16 (50 and 26 steps). The f16 case
                    // is the only one that can take the bf16 term.
                    ASSERT_NEAR(y[t * c.cout + o], expected,
                                1e-4 + (bf16Products ? std::ldexp(magnitude, -8) : 0.0))
                        << "t " << t << " o " << o;
                }
        }
    }
    // T = 2 with kernel 3 and no padding: (2 − 3) / 1 + 1 = 0 outputs.
    EXPECT_EQ(convOutputLength(2, 3, 1, 0), 0);
}

// Runs each Conv1d test once for every path.
INSTANTIATE_TEST_SUITE_P(Paths, Conv1d, ::testing::ValuesIn(testing::allKernelPaths()), testing::pathName);

} // namespace
} // namespace vantaro::engines::core
