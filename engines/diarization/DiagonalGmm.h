#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantaro::engines::diarization {

// A Gaussian mixture with diagonal covariances over fixed-length feature vectors, trained by
// expectation-maximisation from a k-means++ start. Used to model one speaker's frames.
class DiagonalGmm {
public:
    DiagonalGmm() = default;

    // Trains on rows `frames` of the row-major matrix `data` (dimension columns). Fewer frames than
    // components give fewer components. `seed` makes the start reproducible.
    void train(const std::vector<float>& data, std::size_t dimension, const std::vector<std::size_t>& frames,
               std::size_t components, int iterations, std::uint64_t seed);

    bool empty() const { return weights_.empty(); }

    // Log-likelihood of one feature vector (natural log).
    float logLikelihood(const float* x) const;

private:
    std::size_t dimension_ = 0;
    std::vector<float> weights_;    // log weight + the Gaussian's normalising constant, per component
    std::vector<float> means_;      // components x dimension
    std::vector<float> precisions_; // components x dimension: 1 / variance
};

} // namespace vantaro::engines::diarization
