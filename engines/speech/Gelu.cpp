#include "engines/speech/Gelu.h"

#include <bit>
#include <cstdint>

namespace vantaro::engines::speech {

namespace {

// exp(y) for y <= 0: y = k ln2 + r with |r| <= ln2/2, e^r by its Taylor polynomial to r^7 (relative error
// below 2e-7), 2^k built in the exponent bits. Below -87 the result is flushed to the smallest normal range.
inline float expNonPositive(float y) {
    y = y < -87.0f ? -87.0f : y;
    const auto k = static_cast<std::int32_t>(y * 1.44269504f - 0.5f); // round to nearest for y <= 0
    const float kf = static_cast<float>(k);
    const float r = (y - kf * 0.693145752f) - kf * 1.42860677e-6f;
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    return p * std::bit_cast<float>(static_cast<std::uint32_t>(k + 127) << 23);
}

} // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void geluInPlace(float* x, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        const float a = (v < 0 ? -v : v) * 0.707106781f;
        const float t = 1.0f / (1.0f + 0.3275911f * a);
        const float poly =
            ((((1.061405429f * t - 1.453152027f) * t + 1.421413741f) * t - 0.284496736f) * t + 0.254829592f) *
            t;
        const float erfAbs = 1.0f - poly * expNonPositive(-a * a);
        const float erf = v < 0 ? -erfAbs : erfAbs;
        x[i] = 0.5f * v * (1.0f + erf);
    }
}

} // namespace vantaro::engines::speech
