#include "engines/diarization/AgglomerativeClustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace {

using vantaro::engines::diarization::AgglomerativeClustering;

std::vector<float> condensed(std::size_t n, const std::function<float(std::size_t, std::size_t)>& distance) {
    std::vector<float> out(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            out[AgglomerativeClustering::condensedIndex(n, i, j)] = distance(i, j);
    return out;
}

// Labels 0..k-1 numbered by first item; returns k.
std::size_t expectValidLabels(const std::vector<int>& labels, std::size_t n) {
    EXPECT_EQ(labels.size(), n);
    int next = 0;
    for (int label : labels) {
        EXPECT_GE(label, 0);
        EXPECT_LE(label, next) << "labels are not numbered by first item";
        next = std::max(next, label + 1);
    }
    return static_cast<std::size_t>(next);
}

// Distances that are not numbers (a window whose statistics broke) must neither crash the clustering nor
// change how the sound windows group.
TEST(AgglomerativeClustering, UnusableDistancesKeepTheirItemsApart) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        AgglomerativeClustering::Settings settings;

        // Nothing usable among half a minute of windows: any grouping will do, as long as the count keeps to
        // its bounds.
        const std::size_t n = 40;
        const std::vector<float> unusable(n * (n - 1) / 2, bad);
        expectValidLabels(AgglomerativeClustering::cluster(n, unusable, settings), n);
        settings.exactClusters = 2;
        EXPECT_EQ(expectValidLabels(AgglomerativeClustering::cluster(n, unusable, settings), n), 2u);
        settings.exactClusters = 0;

        // Two clear voices of three windows each, and a seventh window with no usable distance.
        const std::size_t m = 7;
        const auto twoVoices = [&](std::size_t i, std::size_t j) {
            if (j == 6)
                return bad;
            return i / 3 == j / 3 ? 0.01f : 1.0f;
        };
        const auto labels = AgglomerativeClustering::cluster(m, condensed(m, twoVoices), settings);
        expectValidLabels(labels, m);
        EXPECT_EQ(std::set<int>(labels.begin(), labels.begin() + 3).size(), 1u);
        EXPECT_EQ(std::set<int>(labels.begin() + 3, labels.begin() + 6).size(), 1u);
        EXPECT_NE(labels[0], labels[3]);
    }
}

} // namespace
