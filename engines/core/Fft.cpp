#include "engines/core/Fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vantaro::engines::core {

namespace {

std::vector<std::size_t> primeFactors(std::size_t n) {
    std::vector<std::size_t> factors;
    // Radix-4 stages first: fewer passes over the data than pairs of radix-2 stages.
    while (n % 4 == 0) {
        factors.push_back(4);
        n /= 4;
    }
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            factors.push_back(p);
            n /= p;
        }
    }
    if (n > 1)
        factors.push_back(n);
    return factors;
}

// Scratch buffers per thread, so that one plan serves many threads without allocating per call.
struct Scratch {
    std::vector<std::complex<double>> in, out, butterfly;
};

// This thread's scratch, sized for a transform of `size` points with these prime factors.
Scratch& threadScratch(std::size_t size, const std::vector<std::size_t>& factors) {
    thread_local Scratch scratch;
    scratch.in.resize(size);
    scratch.out.resize(size);
    std::size_t largest = 1;
    for (std::size_t p : factors)
        largest = std::max(largest, p);
    scratch.butterfly.resize(largest);
    return scratch;
}

} // namespace

Fft::Fft(std::size_t size) : size_(size) {
    if (size == 0)
        throw std::invalid_argument("Fft: the transform length must be at least 1");
    factors_ = primeFactors(size);
    twiddles_.resize(size);
    for (std::size_t k = 0; k < size; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        twiddles_[k] = {std::cos(angle), std::sin(angle)};
    }
}

void Fft::forward(const std::complex<float>* in, std::complex<float>* out) const {
    transform(in, out, false);
}

void Fft::inverse(const std::complex<float>* in, std::complex<float>* out) const {
    transform(in, out, true);
}

void Fft::forwardReal(const float* in, std::complex<float>* out) const {
    Scratch& scratch = threadScratch(size_, factors_);
    for (std::size_t i = 0; i < size_; ++i)
        scratch.in[i] = {in[i], 0.0};
    stage(scratch.in.data(), scratch.out.data(), size_, 1, 0, false, scratch.butterfly.data());
    for (std::size_t k = 0; k <= size_ / 2; ++k)
        out[k] = {static_cast<float>(scratch.out[k].real()), static_cast<float>(scratch.out[k].imag())};
}

void Fft::transform(const std::complex<float>* in, std::complex<float>* out, bool inverse) const {
    Scratch& scratch = threadScratch(size_, factors_);
    for (std::size_t i = 0; i < size_; ++i)
        scratch.in[i] = {in[i].real(), in[i].imag()};
    stage(scratch.in.data(), scratch.out.data(), size_, 1, 0, inverse, scratch.butterfly.data());
    for (std::size_t i = 0; i < size_; ++i)
        out[i] = {static_cast<float>(scratch.out[i].real()), static_cast<float>(scratch.out[i].imag())};
}

// Decimation in time: the n inputs (every stride-th value of `in`) split into p interleaved sequences of
// m = n / p values; each is transformed into out[j*m .. j*m+m), then one radix-p butterfly per k combines
// out[k + j*m] (j < p) into the final bins k + q*m.
void Fft::stage(const std::complex<double>* in, std::complex<double>* out, std::size_t n, std::size_t stride,
                std::size_t factorIndex, bool inverse, std::complex<double>* scratch) const {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t p = factors_[factorIndex];
    const std::size_t m = n / p;
    for (std::size_t j = 0; j < p; ++j)
        stage(in + j * stride, out + j * m, m, stride * p, factorIndex + 1, inverse, scratch);

    const std::size_t twiddleStep = size_ / n; // W_n^x = W_size^(x * size/n)
    const std::size_t rootStep = size_ / p;    // W_p^x = W_size^(x * size/p)
    auto twiddle = [&](std::size_t index) {
        const std::complex<double> w = twiddles_[index % size_];
        return inverse ? std::conj(w) : w;
    };
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t j = 0; j < p; ++j)
            scratch[j] = j == 0 ? out[k] : out[k + j * m] * twiddle(j * k * twiddleStep);
        if (p == 2) {
            out[k] = scratch[0] + scratch[1];
            out[k + m] = scratch[0] - scratch[1];
        } else if (p == 4) {
            const std::complex<double> a = scratch[0] + scratch[2], b = scratch[0] - scratch[2];
            const std::complex<double> c = scratch[1] + scratch[3], d = scratch[1] - scratch[3];
            // -i * d for the forward transform, +i * d for the inverse.
            const std::complex<double> rotated = inverse ? std::complex<double>(-d.imag(), d.real())
                                                         : std::complex<double>(d.imag(), -d.real());
            out[k] = a + c;
            out[k + m] = b + rotated;
            out[k + 2 * m] = a - c;
            out[k + 3 * m] = b - rotated;
        } else {
            for (std::size_t q = 0; q < p; ++q) {
                std::complex<double> sum = scratch[0];
                for (std::size_t j = 1; j < p; ++j)
                    sum += scratch[j] * twiddle(((j * q) % p) * rootStep);
                out[k + q * m] = sum;
            }
        }
    }
}

} // namespace vantaro::engines::core
