#pragma once

#include <cstdint>
#include <cstring>

// Scalar conversions between float and the two 16-bit float formats weights come in. The kernels convert
// whole arrays with vector instructions (convertToFloat in Kernels.h); these are for single values and for
// reference code in tests.
namespace vantaro::engines::core {

// IEEE 754 binary16 -> float, exact for every input (subnormals, infinities, NaN included).
inline float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise the mantissa.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// float -> binary16, rounding to nearest even; overflow gives infinity, NaN stays NaN.
inline std::uint16_t floatToHalf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) // infinity or NaN
        return sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u);
    if (absBits >= 0x477FF000u) // rounds to beyond the largest finite half
        return sign | 0x7C00u;
    if (absBits < 0x38800000u) { // below the smallest normal half: subnormal or zero
        if (absBits < 0x33000000u)
            return sign;
        const std::uint32_t exponent = absBits >> 23;
        const std::uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t result = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u)))
            ++result;
        return sign | static_cast<std::uint16_t>(result);
    }
    std::uint32_t result = ((absBits >> 13) - (112u << 10));
    const std::uint32_t remainder = absBits & 0x1FFFu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u)))
        ++result;
    return sign | static_cast<std::uint16_t>(result);
}

// bfloat16 -> float: exact (bf16 is the upper half of a float).
inline float bf16ToFloat(std::uint16_t b) {
    const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// float -> bfloat16, rounding to nearest even; NaN stays NaN.
inline std::uint16_t floatToBf16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
        return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

} // namespace vantaro::engines::core
