#include "engines/diarization/AgglomerativeClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vantaro::engines::diarization {

namespace {

struct Merge {
    std::size_t a;
    std::size_t b;
    float height;
};

class DisjointSets {
public:
    explicit DisjointSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    void unite(std::size_t a, std::size_t b) { parent_[find(a)] = find(b); }

private:
    std::vector<std::size_t> parent_;
};

// The n - 1 merges of average linkage. Items are named by their index; a merged group keeps the name of one
// of its two parts (the one that stays active), which is all a cut through disjoint sets needs.
std::vector<Merge> mergeTree(std::size_t n, std::vector<float>& distances) {
    std::vector<Merge> merges;
    merges.reserve(n > 0 ? n - 1 : 0);
    std::vector<std::size_t> size(n, 1);
    std::vector<char> active(n, 1);
    const auto at = [&](std::size_t i, std::size_t j) -> float& {
        return i < j ? distances[AgglomerativeClustering::condensedIndex(n, i, j)]
                     : distances[AgglomerativeClustering::condensedIndex(n, j, i)];
    };
    // An unusable distance (NaN from a broken window) keeps its pair as far apart as possible; a NaN left as
    // it is would lose every comparison and leave the chain without a neighbour.
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const auto distance = [&](std::size_t i, std::size_t j) {
        const float d = at(i, j);
        return std::isfinite(d) ? d : infinity;
    };
    std::vector<std::size_t> chain;
    std::size_t remaining = n;
    std::size_t seed = 0;
    while (remaining > 1) {
        if (chain.empty()) {
            while (!active[seed])
                ++seed;
            chain.push_back(seed);
        }
        const std::size_t top = chain.back();
        const std::size_t previous = chain.size() > 1 ? chain[chain.size() - 2] : n;
        // Nearest active neighbour of the chain's top; ties go to the previous element so the chain ends.
        // A top with no previous element and nothing closer than infinity pairs with the first other item.
        std::size_t nearest = previous;
        float best = previous < n ? distance(top, previous) : infinity;
        for (std::size_t k = 0; k < n; ++k) {
            if (!active[k] || k == top)
                continue;
            const float d = distance(top, k);
            if (d < best || nearest == n) {
                best = d;
                nearest = k;
            }
        }
        if (nearest != previous) {
            chain.push_back(nearest);
            continue;
        }
        // top and previous are reciprocal nearest neighbours: merge previous into top.
        chain.pop_back();
        chain.pop_back();
        merges.push_back({top, previous, best});
        const double wa = static_cast<double>(size[top]);
        const double wb = static_cast<double>(size[previous]);
        for (std::size_t k = 0; k < n; ++k) {
            if (!active[k] || k == top || k == previous)
                continue;
            at(top, k) = static_cast<float>((wa * at(top, k) + wb * at(previous, k)) / (wa + wb));
        }
        size[top] += size[previous];
        active[previous] = 0;
        --remaining;
    }
    return merges;
}

} // namespace

std::vector<int> AgglomerativeClustering::cluster(std::size_t n, std::vector<float> distances,
                                                  const Settings& settings) {
    std::vector<int> labels(n, 0);
    if (n <= 1)
        return labels;

    std::size_t minClusters = std::max<std::size_t>(1, settings.minClusters);
    std::size_t maxClusters = settings.maxClusters > 0 ? settings.maxClusters : n;
    if (settings.exactClusters > 0)
        minClusters = maxClusters = std::min(settings.exactClusters, n);
    minClusters = std::min(minClusters, n);
    maxClusters = std::max(maxClusters, minClusters);

    // Stage 1 consumes a copy: the group statistics of stage 2 need the original distances.
    std::vector<float> working = distances;
    std::vector<Merge> merges = mergeTree(n, working);
    working = {};
    // Average linkage is reducible, so the tree's heights grow along every path and cutting the sorted list
    // of merges at a height gives the same groups as cutting the tree.
    std::stable_sort(merges.begin(), merges.end(),
                     [](const Merge& x, const Merge& y) { return x.height < y.height; });
    DisjointSets sets(n);
    std::size_t groups = n;
    for (const Merge& merge : merges) {
        if (merge.height > settings.purityThreshold || groups <= minClusters)
            break;
        sets.unite(merge.a, merge.b);
        --groups;
    }
    std::vector<int> group(n, -1);
    std::vector<int> rootGroup(n, -1);
    int m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = sets.find(i);
        if (rootGroup[root] < 0)
            rootGroup[root] = m++;
        group[i] = rootGroup[root];
    }

    // Stage 2: sums of distances between and inside groups.
    const auto mm = static_cast<std::size_t>(m);
    std::vector<double> between(mm * mm, 0.0), inside(mm, 0.0), size(mm, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        size[static_cast<std::size_t>(group[i])] += 1.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const auto a = static_cast<std::size_t>(group[i]);
            const auto b = static_cast<std::size_t>(group[j]);
            const double d = distances[condensedIndex(n, i, j)];
            if (a == b) {
                inside[a] += d;
            } else {
                between[a * mm + b] += d;
                between[b * mm + a] += d;
            }
        }
    distances = {};
    // A single window has no inner distances; it gets the typical spread of the groups that have some.
    double insideSum = 0.0, insidePairs = 0.0;
    for (std::size_t a = 0; a < mm; ++a) {
        insideSum += inside[a];
        insidePairs += size[a] * (size[a] - 1.0) / 2.0;
    }
    const double typicalSpread = insidePairs > 0.0 ? insideSum / insidePairs : 0.0;
    const auto spread = [&](std::size_t a) {
        return size[a] >= 2.0 ? inside[a] / (size[a] * (size[a] - 1.0) / 2.0) : typicalSpread;
    };

    std::vector<char> active(mm, 1);
    std::vector<std::size_t> mergedInto(mm);
    std::iota(mergedInto.begin(), mergedInto.end(), 0);
    // Groups of few windows measure their excess distance poorly; they must differ by more to stay apart.
    const auto excess = [&](std::size_t a, std::size_t b) {
        const double effective = size[a] * size[b] / (size[a] + size[b]);
        const double e = between[a * mm + b] / (size[a] * size[b]) - 0.5 * (spread(a) + spread(b)) -
                         settings.smallGroupAllowance / std::sqrt(effective);
        // As in stage 1, unusable distances keep groups apart, yet still let the bounds on the count merge
        // them.
        return std::isfinite(e) ? e : std::numeric_limits<double>::infinity();
    };
    // Each group's closest partner, kept up to date so that a merge costs O(m) instead of O(m^2).
    std::vector<std::size_t> partner(mm, mm);
    std::vector<double> partnerExcess(mm, std::numeric_limits<double>::infinity());
    const auto findPartner = [&](std::size_t a) {
        partner[a] = mm;
        partnerExcess[a] = std::numeric_limits<double>::infinity();
        for (std::size_t b = 0; b < mm; ++b) {
            if (b == a || !active[b])
                continue;
            const double e = excess(a, b);
            if (e < partnerExcess[a] || partner[a] == mm) {
                partnerExcess[a] = e;
                partner[a] = b;
            }
        }
    };
    for (std::size_t a = 0; a < mm; ++a)
        findPartner(a);

    std::size_t clusters = mm;
    while (clusters > minClusters) {
        std::size_t bestA = mm;
        for (std::size_t a = 0; a < mm; ++a)
            if (active[a] && partner[a] < mm && (bestA == mm || partnerExcess[a] < partnerExcess[bestA]))
                bestA = a;
        if (bestA == mm)
            break;
        const std::size_t bestB = partner[bestA];
        if (partnerExcess[bestA] > settings.threshold && clusters <= maxClusters)
            break;
        inside[bestA] += inside[bestB] + between[bestA * mm + bestB];
        for (std::size_t c = 0; c < mm; ++c) {
            if (!active[c] || c == bestA || c == bestB)
                continue;
            between[bestA * mm + c] += between[bestB * mm + c];
            between[c * mm + bestA] = between[bestA * mm + c];
        }
        size[bestA] += size[bestB];
        active[bestB] = 0;
        mergedInto[bestB] = bestA;
        --clusters;
        // Only pairs with the merged group changed.
        findPartner(bestA);
        for (std::size_t c = 0; c < mm; ++c) {
            if (!active[c] || c == bestA)
                continue;
            if (partner[c] == bestA || partner[c] == bestB) {
                findPartner(c);
            } else {
                const double e = excess(c, bestA);
                if (e < partnerExcess[c]) {
                    partnerExcess[c] = e;
                    partner[c] = bestA;
                }
            }
        }
    }

    const auto finalGroup = [&](std::size_t g) {
        while (mergedInto[g] != g)
            g = mergedInto[g];
        return g;
    };
    std::vector<int> number(mm, -1);
    int next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = finalGroup(static_cast<std::size_t>(group[i]));
        if (number[g] < 0)
            number[g] = next++;
        labels[i] = number[g];
    }
    return labels;
}

} // namespace vantaro::engines::diarization
