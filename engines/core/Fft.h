#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace vantaro::engines::core {

// A discrete Fourier transform of one fixed length, planned once and reusable from any number of threads
// (every call works on the caller's buffers only). Lengths need not be powers of two: the length is split
// into its prime factors (400 = 2^4 * 5^2 for Whisper's 25 ms window) and each stage runs a radix-p
// butterfly. Lengths with a large prime factor still work, at O(n * p) cost for that stage.
class Fft {
public:
    // Plans a transform of `size` points. `size` must be at least 1.
    explicit Fft(std::size_t size);

    std::size_t size() const { return size_; }

    // Forward transform, unnormalised: out[k] = sum_n in[n] * exp(-2*pi*i*k*n/size).
    // `in` and `out` hold `size` values each and must not overlap.
    void forward(const std::complex<float>* in, std::complex<float>* out) const;

    // Inverse transform, unnormalised (no division by size): out[n] = sum_k in[k] * exp(+2*pi*i*k*n/size).
    void inverse(const std::complex<float>* in, std::complex<float>* out) const;

    // Forward transform of `size` real samples; writes the size/2 + 1 non-redundant bins to `out`.
    void forwardReal(const float* in, std::complex<float>* out) const;

private:
    void transform(const std::complex<float>* in, std::complex<float>* out, bool inverse) const;
    void stage(const std::complex<double>* in, std::complex<double>* out, std::size_t n, std::size_t stride,
               std::size_t factorIndex, bool inverse, std::complex<double>* scratch) const;

    std::size_t size_;
    std::vector<std::size_t> factors_;
    std::vector<std::complex<double>> twiddles_; // exp(-2*pi*i*k/size), k < size
};

} // namespace vantaro::engines::core
