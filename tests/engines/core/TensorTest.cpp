/*
 * Checks the Tensor type's storage and views, and the scalar and vector conversions between
 * float32 and the two 16-bit float formats. Tensors are made with zeros or fromFloats. reshape,
 * slice and transpose must share storage with their source until contiguous gathers a packed copy.
 * The scalar halfToFloat, floatToHalf and bf16 routines are exhaustively checked first and then
 * serve as the reference for convertToFloat and convertFromFloat, which run once for each value of
 * allKernelPaths.
 */
#include "engines/core/Tensor.h"
#include "engines/core/Float16.h"
#include "engines/core/Kernels.h"

#include "KernelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantaro::engines::core {
namespace {

using testing::PerKernelPath;

TEST(Tensor, ZerosHasShapeStridesAndZeroedAlignedStorage) {
    // f16 uses two bytes per element, so 2·3·5 = 30 elements take 60 bytes. Strides are row-major
    // in elements (3·5 = 15, 5 and 1), and the storage start must be 64-byte aligned.
    Tensor t = Tensor::zeros(DType::f16, {2, 3, 5});
    ASSERT_TRUE(t.valid());
    EXPECT_EQ(t.numel(), 30);
    EXPECT_EQ(t.byteSize(), 60u);
    EXPECT_EQ(t.strides(), (Tensor::Shape{15, 5, 1}));
    // A negative dimension index counts from the end, so −1 is the last dimension.
    EXPECT_EQ(t.dim(-1), 5);
    EXPECT_TRUE(t.isContiguous());
    EXPECT_TRUE(t.writable());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.raw()) % 64, 0u);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(t.data<std::uint16_t>()[i], 0);
    EXPECT_EQ(t.describe(), "f16[2, 3, 5]");
    EXPECT_FALSE(Tensor().valid());
    EXPECT_EQ(Tensor().numel(), 0);
}

TEST(Tensor, ViewsShareStorageAndContiguousCopiesGatherElements) {
    std::vector<float> values(24);
    for (int i = 0; i < 24; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(i);
    Tensor t = Tensor::fromFloats(values, {2, 3, 4});

    // −1 is inferred from the element count: 24 / 4 = 6 rows.
    Tensor flat = t.reshape({-1, 4});
    EXPECT_EQ(flat.shape(), (Tensor::Shape{6, 4}));
    EXPECT_EQ(flat.raw(), t.raw());

    // Keeping rows 1 and 2 of dimension 1 leaves stride 12 on dimension 0, where a packed [2, 2,
    // 4] would need 8, so the view is not contiguous. Its elements are 4–11 from the first block
    // and 16–23 from the second.
    Tensor middle = t.slice(1, 1, 3); // [2, 2, 4]
    EXPECT_FALSE(middle.isContiguous());
    Tensor packed = middle.contiguous();
    EXPECT_TRUE(packed.isContiguous());
    const float expectedSlice[] = {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(packed.data<float>()[i], expectedSlice[i]);

    // After transposing, element (r, c) is element (c, r) of the [6, 4] view, at flat index c·4 +
    // r, and contiguous must gather it into row-major order.
    Tensor transposed = t.reshape({6, 4}).transpose(0, 1); // [4, 6]
    EXPECT_EQ(transposed.shape(), (Tensor::Shape{4, 6}));
    Tensor copy = transposed.contiguous();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(copy.data<float>()[r * 6 + c], static_cast<float>(c * 4 + r));

    // Writing through a view is seen by the original.
    t.slice(0, 1, 2).data<float>()[0] = -1.0f;
    // slice(0, 1, 2) starts at the second block, at flat offset 3·4 = 12.
    EXPECT_EQ(t.data<float>()[12], -1.0f);
}

TEST(Tensor, ConvertsBetweenFloatTypes) {
    // 1, −2.5 and 65504 are exact in half, and 65504 is the largest finite half, so they come back
    // unchanged. 1e-3 is only required within 1e-6.
    Tensor t = Tensor::fromFloats({1.0f, -2.5f, 65504.0f, 1e-3f}, {4});
    Tensor half = t.to(DType::f16);
    EXPECT_EQ(half.dtype(), DType::f16);
    Tensor back = half.to(DType::f32);
    EXPECT_EQ(back.data<float>()[0], 1.0f);
    EXPECT_EQ(back.data<float>()[1], -2.5f);
    EXPECT_EQ(back.data<float>()[2], 65504.0f);
    EXPECT_NEAR(back.data<float>()[3], 1e-3f, 1e-6f);
    Tensor wide = t.to(DType::f64);
    EXPECT_EQ(wide.data<double>()[1], -2.5);
    // Converting an integer tensor to f16 gives an invalid tensor rather than a value.
    EXPECT_FALSE(Tensor::zeros(DType::i32, {2}).to(DType::f16).valid());
}

TEST(Float16, ScalarHalfConversionRoundTripsEveryValue) {
    // Every one of the 65536 half bit patterns must come back unchanged through float. NaNs need
    // only stay NaN, because their payload bits are not compared.
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        const auto h = static_cast<std::uint16_t>(bits);
        const float f = halfToFloat(h);
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(f))));
            continue;
        }
        ASSERT_EQ(floatToHalf(f), h) << "half bits " << bits;
    }
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(floatToHalf(1e6f), 0x7C00);                         // overflow -> infinity
    // Half keeps 10 fraction bits, so 1 + 2^−11 lies exactly halfway between 1 and 1 + 2^−10 and
    // rounds to the even neighbour, 1.0. 2^−26 is below half of the smallest subnormal, 2^−24, so
    // it becomes zero.
    EXPECT_EQ(floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C00); // tie rounds to even
    EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -26)), 0x0000);        // underflow to zero
}

TEST(Float16, ScalarBf16ConversionRoundsToNearestEven) {
    EXPECT_EQ(floatToBf16(1.0f), 0x3F80);
    EXPECT_EQ(bf16ToFloat(0x3F80), 1.0f);
    // bf16 keeps 7 fraction bits, so 1 + 2^−8 is a tie that rounds to even. Adding 2^−20 moves it
    // above the tie, and it rounds up to the next value.
    EXPECT_EQ(floatToBf16(1.0f + std::ldexp(1.0f, -8)), 0x3F80);                         // tie -> even
    EXPECT_EQ(floatToBf16(1.0f + std::ldexp(1.0f, -8) + std::ldexp(1.0f, -20)), 0x3F81); // above tie
    EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_EQ(floatToBf16(std::numeric_limits<float>::infinity()), 0x7F80);
}

// Parameterised over kernel paths, so the vector conversions are compared with the scalar
// reference on each path.
class Conversions : public PerKernelPath {};

TEST_P(Conversions, VectorConversionsMatchScalarOnes) {
    // The input covers all 65536 16-bit patterns, read first as half and then as bf16.
    std::vector<std::uint16_t> every(65536);
    for (std::uint32_t i = 0; i < 65536; ++i)
        every[i] = static_cast<std::uint16_t>(i);
    std::vector<float> out(65536);
    convertToFloat(DType::f16, every.data(), out.data(), every.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const float expected = halfToFloat(every[i]);
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(out[i]));
        else
            ASSERT_EQ(out[i], expected) << i;
    }
    convertToFloat(DType::bf16, every.data(), out.data(), every.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const float expected = bf16ToFloat(every[i]);
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(out[i]));
        else
            ASSERT_EQ(out[i], expected) << i;
    }

    // The range ±70000 reaches past 65504, the largest finite half, so overflow to infinity is
    // tested alongside normal values.
    std::vector<float> floats = testing::randomFloats(1001, 7, -70000.0f, 70000.0f);
    const float specials[] = {0.0f,
                              -0.0f,
                              1e-8f,
                              -3e-6f,
                              6.1e-5f,
                              65504.0f,
                              65520.0f,
                              1e30f,
                              std::numeric_limits<float>::infinity(),
                              std::ldexp(1.0f, -130)};
    // Each special value overwrites every third element from index 0 to 27, so it sits among
    // random neighbours.
    for (std::size_t i = 0; i < std::size(specials); ++i)
        floats[i * 3] = specials[i];
    // Scaled by 1e−9, these reach at most 7e−5, around and below the smallest normal half of about
    // 6.1e−5.
    for (std::size_t i = 300; i < 600; ++i)
        floats[i] *= 1e-9f; // small and subnormal halves
    std::vector<std::uint16_t> packed(floats.size());
    convertFromFloat(floats.data(), DType::f16, packed.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i)
        ASSERT_EQ(packed[i], floatToHalf(floats[i])) << floats[i];
    convertFromFloat(floats.data(), DType::bf16, packed.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i)
        ASSERT_EQ(packed[i], floatToBf16(floats[i])) << floats[i];
}

// pathName gives each instantiation a readable name for its kernel path.
INSTANTIATE_TEST_SUITE_P(Paths, Conversions, ::testing::ValuesIn(testing::allKernelPaths()),
                         testing::pathName);

} // namespace
} // namespace vantaro::engines::core
