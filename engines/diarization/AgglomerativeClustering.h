#pragma once

#include <cstddef>
#include <vector>

namespace vantaro::engines::diarization {

// Agglomerative clustering of items given their pairwise distances, in two stages.
//
// 1. Average linkage, built with the nearest-neighbour-chain algorithm (O(n^2) time, no more memory than the
//    distance matrix) and cut low, at `purityThreshold`: small groups that each hold one voice.
// 2. Those groups are merged greedily by their excess distance: the mean distance between two groups minus
//    the mean distance inside each. Distances between short windows of one voice are far from zero (each
//    window sees only a few sounds), and that noise floor differs between voices; subtracting it leaves what
//    really tells voices apart, so one threshold (`threshold`) works for close and distant voices alike.
// The number of groups is kept within [minClusters, maxClusters], or at exactClusters when that is set.
class AgglomerativeClustering {
public:
    struct Settings {
        float threshold = 0.02f;
        float purityThreshold = 0.06f;
        // Extra excess distance two groups need to stay apart, divided by the square root of their effective
        // size (sizes a and b give ab / (a + b) windows).
        float smallGroupAllowance = 0.05f;
        std::size_t minClusters = 1;
        std::size_t maxClusters = 0;   // 0: no bound
        std::size_t exactClusters = 0; // > 0 overrides the threshold and both bounds
    };

    // The condensed upper triangle of an n x n distance matrix: entry (i, j), i < j, at index
    // i * n - i * (i + 1) / 2 + (j - i - 1).
    static std::size_t condensedIndex(std::size_t n, std::size_t i, std::size_t j) {
        return i * n - i * (i + 1) / 2 + (j - i - 1);
    }

    // Labels 0..k-1 for the n items, numbered by each group's first item. `distances` is consumed; a NaN or
    // infinite one counts as farther than any other.
    static std::vector<int> cluster(std::size_t n, std::vector<float> distances, const Settings& settings);
};

} // namespace vantaro::engines::diarization
