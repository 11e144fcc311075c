/*
 * Scores a hypothesised speaker labelling against a reference by splitting time into missed,
 * false-alarm and confusion seconds. Both turn lists are grouped and merged per speaker. Every
 * interval edge and collar edge becomes a cut point, and each elementary segment between cuts
 * records which reference and hypothesis speakers are active at its midpoint. Shared durations
 * fill an agreement matrix, and a maximum-weight assignment maps each reference speaker to at most
 * one hypothesis speaker. A second pass over the stored segments then charges their time.
 * scoreRttm repeats this for each file id found in either RTTM text.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "engines/diarization/Diarizer.h"

namespace vantaro::engines::diarization {

namespace {

using Interval = std::pair<double, double>;

// Turns grouped by speaker, each speaker's intervals sorted and merged (a speaker counts once at any time).
std::vector<std::vector<Interval>> bySpeaker(const std::vector<SpeakerTurn>& turns) {
    // The std::map orders speakers by name, so a speaker's index in the result is its rank by
    // name; names are not returned. Turns with end <= start are dropped.
    std::map<std::string, std::vector<Interval>> grouped;
    for (const SpeakerTurn& turn : turns)
        if (turn.end > turn.start)
            grouped[turn.speaker].emplace_back(turn.start, turn.end);
    std::vector<std::vector<Interval>> out;
    for (auto& [speaker, intervals] : grouped) {
        std::sort(intervals.begin(), intervals.end());
        std::vector<Interval> merged;
        for (const Interval& i : intervals) {
            // Touching intervals join as well as overlapping ones: (1,2) and (2,3) become (1,3).
            if (!merged.empty() && i.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, i.second);
            else
                merged.push_back(i);
        }
        out.push_back(std::move(merged));
    }
    return out;
}

// Walks a speaker's sorted intervals alongside increasing times.
class ActivityCursor {
public:
    explicit ActivityCursor(const std::vector<Interval>& intervals) : intervals_(intervals) {}
    // Intervals count as half-open [first, second). The cursor never moves back, so calls must
    // come with non-decreasing times.
    bool activeAt(double t) {
        while (next_ < intervals_.size() && intervals_[next_].second <= t)
            ++next_;
        return next_ < intervals_.size() && intervals_[next_].first <= t;
    }

private:
    // Held by reference: the vector must outlive the cursor, which holds here because ref, hyp and
    // collars outlive every cursor in scoreDiarization.
    const std::vector<Interval>& intervals_;
    std::size_t next_ = 0;
};

// Maximum-weight assignment (Hungarian algorithm on the negated square matrix). Returns, per row, the column.
std::vector<int> bestAssignment(const std::vector<std::vector<double>>& weight, std::size_t rows,
                                std::size_t cols) {
    // The matrix is padded to n x n with zero-cost dummy rows and columns, so surplus speakers on
    // either side are matched to a dummy. Indices are 1-based with 0 as a sentinel, and p[j] is
    // the row currently matched to column j.
    const std::size_t n = std::max(rows, cols);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    // Negating the weights turns the maximum-agreement problem into the minimum-cost problem the
    // algorithm solves.
    const auto cost = [&](std::size_t i, std::size_t j) {
        return i < rows && j < cols ? -weight[i][j] : 0.0;
    };
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<double> minv(n + 1, inf);
        std::vector<char> used(n + 1, 0);
        // Grows a shortest augmenting path for row i. delta is the smallest reduced cost to a
        // column not yet used, and shifting the potentials by delta keeps the used columns tight
        // until a free column (p[j0] == 0) is reached.
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            double delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j])
                    continue;
                const double current = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (current < minv[j]) {
                    minv[j] = current;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks the path back through way[] and shifts each match one step, so the new row gets
        // its column.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    // Rows whose column is a dummy, which happens when there are more reference than hypothesis
    // speakers, stay at -1.
    std::vector<int> assignment(rows, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0 && p[j] - 1 < rows && j - 1 < cols)
            assignment[p[j] - 1] = static_cast<int>(j - 1);
    return assignment;
}

} // namespace

// With no reference speech the rate cannot be a fraction, so any error counts as 1 and none as 0.
double DiarizationScore::errorRate() const {
    const double errors = missedSeconds + falseAlarmSeconds + confusionSeconds;
    if (referenceSeconds <= 0.0)
        return errors > 0.0 ? 1.0 : 0.0;
    return errors / referenceSeconds;
}

// Raw seconds are summed, so a rate taken from accumulated scores is weighted by time across files
// rather than a mean of per-file rates.
DiarizationScore& DiarizationScore::operator+=(const DiarizationScore& other) {
    referenceSeconds += other.referenceSeconds;
    missedSeconds += other.missedSeconds;
    falseAlarmSeconds += other.falseAlarmSeconds;
    confusionSeconds += other.confusionSeconds;
    return *this;
}

DiarizationScore scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                  const std::vector<SpeakerTurn>& hypothesis, double collar) {
    const auto ref = bySpeaker(reference);
    const auto hyp = bySpeaker(hypothesis);

    // Unscored zones around every reference boundary, merged.
    std::vector<Interval> collars;
    // Each reference start and end gets a window: a turn from 10 to 20 with collar 0.25 excludes
    // 9.75-10.25 and 19.75-20.25. Overlapping windows are merged so the cursor sees sorted,
    // disjoint intervals.
    if (collar > 0.0) {
        for (const auto& intervals : ref)
            for (const Interval& i : intervals) {
                collars.emplace_back(i.first - collar, i.first + collar);
                collars.emplace_back(i.second - collar, i.second + collar);
            }
        std::sort(collars.begin(), collars.end());
        std::vector<Interval> merged;
        for (const Interval& i : collars) {
            if (!merged.empty() && i.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, i.second);
            else
                merged.push_back(i);
        }
        collars = std::move(merged);
    }

    // Between two consecutive cut points no interval starts or ends, so speaker activity is
    // constant and testing the midpoint stands for the whole segment.
    std::vector<double> times;
    for (const auto* side : {&ref, &hyp})
        for (const auto& intervals : *side)
            for (const Interval& i : intervals) {
                times.push_back(i.first);
                times.push_back(i.second);
            }
    for (const Interval& i : collars) {
        times.push_back(i.first);
        times.push_back(i.second);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    // One pass collects, per elementary segment, who speaks; the agreement matrix decides the mapping.
    struct Segment {
        double duration;
        std::vector<int> refActive;
        std::vector<int> hypActive;
    };
    std::vector<Segment> segments;
    std::vector<ActivityCursor> refCursors, hypCursors;
    for (const auto& intervals : ref)
        refCursors.emplace_back(intervals);
    for (const auto& intervals : hyp)
        hypCursors.emplace_back(intervals);
    ActivityCursor collarCursor(collars);
    std::vector<std::vector<double>> agreement(ref.size(), std::vector<double>(hyp.size(), 0.0));
    // Midpoints increase with k, which is the order the cursors require.
    for (std::size_t k = 0; k + 1 < times.size(); ++k) {
        const double mid = 0.5 * (times[k] + times[k + 1]);
        const double duration = times[k + 1] - times[k];
        // Segments inside a collar are dropped from both the matrix and the score.
        if (duration <= 0.0 || collarCursor.activeAt(mid))
            continue;
        Segment segment{duration, {}, {}};
        for (std::size_t r = 0; r < ref.size(); ++r)
            if (refCursors[r].activeAt(mid))
                segment.refActive.push_back(static_cast<int>(r));
        for (std::size_t h = 0; h < hyp.size(); ++h)
            if (hypCursors[h].activeAt(mid))
                segment.hypActive.push_back(static_cast<int>(h));
        // Time when nobody speaks on either side carries no error and is skipped.
        if (segment.refActive.empty() && segment.hypActive.empty())
            continue;
        for (int r : segment.refActive)
            for (int h : segment.hypActive)
                agreement[r][h] += duration;
        segments.push_back(std::move(segment));
    }

    const std::vector<int> mapping = bestAssignment(agreement, ref.size(), hyp.size());
    DiarizationScore score;
    for (const Segment& segment : segments) {
        // For example, take a 2 s segment with reference A and B and hypothesis X, with A mapped
        // to X. Then nRef 2, nHyp 1, correct 1: reference +4, missed +2, false alarm 0, confusion
        // 2*(1-1)=0. If A were mapped elsewhere, confusion would be +2.
        const double nRef = static_cast<double>(segment.refActive.size());
        const double nHyp = static_cast<double>(segment.hypActive.size());
        double correct = 0.0;
        for (int r : segment.refActive)
            if (mapping[r] >= 0 && std::find(segment.hypActive.begin(), segment.hypActive.end(),
                                             mapping[r]) != segment.hypActive.end())
                correct += 1.0;
        score.referenceSeconds += segment.duration * nRef;
        score.missedSeconds += segment.duration * std::max(0.0, nRef - nHyp);
        score.falseAlarmSeconds += segment.duration * std::max(0.0, nHyp - nRef);
        score.confusionSeconds += segment.duration * (std::min(nRef, nHyp) - correct);
    }
    return score;
}

Result<std::vector<FileScore>> scoreRttm(const std::string& reference, const std::string& hypothesis,
                                         double collar) {
    // Every file id of either text; a malformed line is reported by the parser below.
    std::set<std::string> ids;
    // An id is the second field of any line whose first field is SPEAKER; other lines are ignored.
    // The std::set gives each id once, in sorted order, and parseRttm is called on both texts for
    // every id, including ids present in just one of them.
    for (const std::string* text : {&reference, &hypothesis}) {
        std::istringstream lines(*text);
        std::string line, type, id;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            if (fields >> type >> id && type == "SPEAKER")
                ids.insert(id);
        }
    }
    std::vector<FileScore> scores;
    for (const std::string& id : ids) {
        auto ref = parseRttm(reference, id);
        // The first parse error ends the whole run, and no scores for the other files are
        // returned.
        if (!ref.ok())
            return ref.error();
        auto hyp = parseRttm(hypothesis, id);
        if (!hyp.ok())
            return hyp.error();
        scores.push_back({id, scoreDiarization(*ref, *hyp, collar)});
    }
    return scores;
}

} // namespace vantaro::engines::diarization
