#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

// Samples as the engines' front ends take them. A single non-finite sample (a NaN from a broken filter, a
// huge value from a misread float file) would otherwise turn a whole spectrum infinite and everything
// normalised against it NaN; values past full scale are clipped the way a sound card would.
namespace vantaro::engines::core {

// The sample itself when finite and within [-1, 1]; 0 for NaN and infinities; clamped otherwise.
inline float cleanSample(float sample) {
    return std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
}

// The samples themselves when every one is already clean (the usual case, at the cost of one pass);
// otherwise a cleaned copy, kept in `storage`, which must outlive the returned span.
inline std::span<const float> cleanSamples(std::span<const float> samples, std::vector<float>& storage) {
    const auto isClean = [](float sample) { return sample >= -1.0f && sample <= 1.0f; };
    if (std::all_of(samples.begin(), samples.end(), isClean))
        return samples;
    storage.resize(samples.size());
    std::transform(samples.begin(), samples.end(), storage.begin(), cleanSample);
    return storage;
}

} // namespace vantaro::engines::core
