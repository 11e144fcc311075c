#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "engines/core/MelFilterbank.h"
#include "engines/core/Stft.h"
#include "engines/diarization/FrameFeatures.h"

namespace vantaro::engines::diarization {

// Computes FrameFeatures in parallel blocks. Thread-safe and reusable.
class FeatureExtractor {
public:
    FeatureExtractor();
    ~FeatureExtractor();

    // Returns false when isCancelled answered true (the features are then incomplete).
    bool extract(std::span<const float> samples, unsigned threads, const std::function<bool()>& isCancelled,
                 FrameFeatures& out) const;

private:
    static constexpr std::size_t melCount = 40;

    core::Stft stft_;
    core::MelFilterbank mel_;
    std::vector<float> dct_; // cepstrumCount x melCount
    std::size_t speechBandFirst_ = 0;
    std::size_t speechBandEnd_ = 0;
};

} // namespace vantaro::engines::diarization
