/*
 * Trains a Gaussian mixture with diagonal covariances on chosen rows of a row-major feature
 * matrix, then scores single vectors by their log-likelihood under it. train() picks a subsample
 * of rows and seeds the means with k-means++. It starts each component at equal weight and the
 * subsample's overall variance, then runs a fixed number of expectation-maximisation rounds. It
 * stores means, inverse variances and one log constant per component, which logLikelihood()
 * combines with a log-sum-exp. train() must run before logLikelihood(), and each call to train()
 * replaces the previous model.
 */
#include "engines/diarization/DiagonalGmm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace vantaro::engines::diarization {

namespace {

constexpr float varianceFloor = 0.05f; // features are standardised, so this is 5 % of the file's spread
// Cap on the training subsample, reached through an integer stride: 95000 frames give stride 3 and
// 31667 rows, so the count can exceed this by less than a factor of two.
constexpr std::size_t maxTrainingFrames = 30000;

} // namespace

void DiagonalGmm::train(const std::vector<float>& data, std::size_t dimension,
                        const std::vector<std::size_t>& frames, std::size_t components, int iterations,
                        std::uint64_t seed) {
    dimension_ = dimension;
    weights_.clear();
    means_.clear();
    precisions_.clear();
    // With no frames or no dimensions the model keeps no components; only the dimension is
    // recorded.
    if (frames.empty() || dimension == 0)
        return;

    // A regular subsample keeps training time flat for long recordings.
    std::vector<std::size_t> rows;
    const std::size_t stride = std::max<std::size_t>(1, frames.size() / maxTrainingFrames);
    for (std::size_t i = 0; i < frames.size(); i += stride)
        rows.push_back(frames[i]);
    const std::size_t n = rows.size();
    // Each component needs at least four rows, and the count stays within 1 to 64: 16 requested
    // over 30 rows gives 7, and 2 rows give 1. The upper bound of 64 matches the scratch buffer in
    // logLikelihood().
    const std::size_t k = std::clamp<std::size_t>(std::min(components, n / 4), 1, 64);

    // k-means++ seeding.
    std::mt19937_64 random(seed);
    std::vector<float> means(k * dimension);
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    // The first centre is a uniformly chosen row; later ones are drawn by squared distance.
    std::size_t pick = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    for (std::size_t c = 0; c < k; ++c) {
        std::copy_n(data.data() + rows[pick] * dimension, dimension, means.data() + c * dimension);
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const float* x = data.data() + rows[i] * dimension;
            double d = 0.0;
            for (std::size_t j = 0; j < dimension; ++j) {
                const double diff = x[j] - means[c * dimension + j];
                d += diff * diff;
            }
            // nearest[i] holds the squared distance from row i to its closest centre chosen so
            // far.
            nearest[i] = std::min(nearest[i], d);
            total += nearest[i];
        }
        // Every row already sits on a chosen centre, so no further row can be drawn and seeding
        // stops early.
        if (total <= 0.0)
            break;
        // Draws a row with probability proportional to its squared distance. pick defaults to the
        // last row in case rounding leaves target slightly positive after the scan.
        double target = std::uniform_real_distribution<double>(0.0, total)(random);
        pick = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
            target -= nearest[i];
            if (target <= 0.0) {
                pick = i;
                break;
            }
        }
    }

    // Start from equal weights and the overall variance.
    std::vector<double> globalMean(dimension, 0.0), globalVariance(dimension, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dimension; ++j)
            globalMean[j] += data[rows[i] * dimension + j];
    for (auto& m : globalMean)
        m /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dimension; ++j) {
            const double diff = data[rows[i] * dimension + j] - globalMean[j];
            globalVariance[j] += diff * diff;
        }
    std::vector<float> variances(k * dimension);
    // Components start at the subsample's variance per dimension, raised to the floor.
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < dimension; ++j)
            variances[c * dimension + j] =
                std::max(varianceFloor, static_cast<float>(globalVariance[j] / static_cast<double>(n)));
    std::vector<double> mixture(k, 1.0 / static_cast<double>(k));

    std::vector<double> responsibility(k);
    std::vector<double> accWeight(k), accMean(k * dimension), accSquare(k * dimension);
    for (int iteration = 0; iteration < iterations; ++iteration) {
        std::fill(accWeight.begin(), accWeight.end(), 0.0);
        std::fill(accMean.begin(), accMean.end(), 0.0);
        std::fill(accSquare.begin(), accSquare.end(), 0.0);
        std::vector<double> constants(k);
        for (std::size_t c = 0; c < k; ++c) {
            double logDet = 0.0;
            for (std::size_t j = 0; j < dimension; ++j)
                logDet += std::log(variances[c * dimension + j]);
            // The log weight is floored at 1e-12 so a component whose weight faded to zero still
            // gives a finite constant.
            constants[c] = std::log(std::max(mixture[c], 1e-12)) -
                           0.5 * (logDet + static_cast<double>(dimension) * std::log(2.0 * std::numbers::pi));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float* x = data.data() + rows[i] * dimension;
            double best = -std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < k; ++c) {
                double q = 0.0;
                for (std::size_t j = 0; j < dimension; ++j) {
                    const double diff = x[j] - means[c * dimension + j];
                    q += diff * diff / variances[c * dimension + j];
                }
                // Log of weight times Gaussian density, up to the shared normalising terms folded
                // into constants.
                responsibility[c] = constants[c] - 0.5 * q;
                best = std::max(best, responsibility[c]);
            }
            double total = 0.0;
            for (std::size_t c = 0; c < k; ++c) {
                // Subtracting the row's largest term before exponentiating keeps exp() from
                // underflowing to zero for every component.
                responsibility[c] = std::exp(responsibility[c] - best);
                total += responsibility[c];
            }
            for (std::size_t c = 0; c < k; ++c) {
                const double r = responsibility[c] / total;
                accWeight[c] += r;
                for (std::size_t j = 0; j < dimension; ++j) {
                    accMean[c * dimension + j] += r * x[j];
                    // Weighted sums of squares give the new variance as E[x²] minus the squared
                    // mean.
                    accSquare[c * dimension + j] += r * static_cast<double>(x[j]) * x[j];
                }
            }
        }
        for (std::size_t c = 0; c < k; ++c) {
            mixture[c] = accWeight[c] / static_cast<double>(n);
            if (accWeight[c] < 1e-3)
                continue; // an empty component keeps its place and fades through its weight
            for (std::size_t j = 0; j < dimension; ++j) {
                const double mean = accMean[c * dimension + j] / accWeight[c];
                means[c * dimension + j] = static_cast<float>(mean);
                // The floor keeps precisions bounded when a component collapses onto a few nearly
                // equal rows.
                variances[c * dimension + j] =
                    std::max(varianceFloor,
                             static_cast<float>(accSquare[c * dimension + j] / accWeight[c] - mean * mean));
            }
        }
    }

    means_ = std::move(means);
    precisions_.resize(k * dimension);
    weights_.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        double logDet = 0.0;
        for (std::size_t j = 0; j < dimension; ++j) {
            // Precisions are stored so that scoring multiplies instead of dividing.
            precisions_[c * dimension + j] = 1.0f / variances[c * dimension + j];
            logDet += std::log(variances[c * dimension + j]);
        }
        // weights_ holds the whole per-component log constant (log weight minus half the log
        // determinant and the 2π term), not the mixture weight itself.
        weights_[c] = static_cast<float>(
            std::log(std::max(mixture[c], 1e-12)) -
            0.5 * (logDet + static_cast<double>(dimension) * std::log(2.0 * std::numbers::pi)));
    }
}

float DiagonalGmm::logLikelihood(const float* x) const {
    float best = -std::numeric_limits<float>::infinity();
    float terms[64];
    const std::size_t k = weights_.size();
    for (std::size_t c = 0; c < k; ++c) {
        float q = 0.0f;
        const float* mean = means_.data() + c * dimension_;
        const float* precision = precisions_.data() + c * dimension_;
        for (std::size_t j = 0; j < dimension_; ++j) {
            const float diff = x[j] - mean[j];
            q += diff * diff * precision[j];
        }
        // Indexing with c % 64 is only safe because train() caps the number of components at 64.
        terms[c % 64] = weights_[c] - 0.5f * q;
        best = std::max(best, terms[c % 64]);
    }
    float total = 0.0f;
    for (std::size_t c = 0; c < k; ++c)
        total += std::exp(terms[c % 64] - best);
    // Log-sum-exp over the components: the log of the mixture density at x, with best factored out
    // to keep precision.
    return best + std::log(total);
}

} // namespace vantaro::engines::diarization
