#pragma once

#include <cstdint>

namespace vantaro::engines::speech {

// x = x * Φ(x) in place, with the exact-erf GELU of the published models to about 3e-7 absolute error in
// erf: Abramowitz-Stegun 7.1.26 with an inline exp, so the loop vectorises (an AVX2 clone is chosen at run
// time). std::erf per element would cost the decoder over a millisecond per token on large models.
void geluInPlace(float* x, std::int64_t n);

} // namespace vantaro::engines::speech
