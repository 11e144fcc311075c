/*
 * Splits one window's tokens into timed pieces in a single pass, with no state kept between calls.
 * Each position where two timestamps adjoin becomes a cut. Every slice between cuts becomes a
 * piece whose start and end come from its edge timestamps, offset by windowStart. seekAdvance, in
 * mel frames, is the last closing timestamp, or the whole window when speech ended cleanly or no
 * cut was found.
 */
#include "engines/speech/SegmentSplitter.h"

namespace vantaro::engines::speech {

namespace {
// One timestamp step is 0.02 s and one mel frame is 0.01 s, so a step spans two frames.
constexpr float secondsPerTimestamp = 0.02f;
constexpr float secondsPerFrame = 0.01f;
constexpr std::int64_t framesPerTimestamp = 2;
} // namespace

SegmentSplitter::Split SegmentSplitter::split(std::span<const int> tokens, int timestampBegin,
                                              std::int64_t windowFrames, float windowStart) {
    Split result;
    auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timestampBegin; };
    auto seconds = [&](int token) {
        return static_cast<float>(token - timestampBegin) * secondsPerTimestamp;
    };
    const std::size_t n = tokens.size();

    // A segment closes where two timestamps follow each other (<|1.20|><|1.20|>: end of one, start of next).
    std::vector<std::size_t> cuts;
    // The cut index is the second timestamp of the pair, so each piece ends with its closing
    // timestamp and the next piece begins with its opening one.
    for (std::size_t i = 1; i < n; ++i)
        if (isTimestamp(i - 1) && isTimestamp(i))
            cuts.push_back(i);
    // For example "… text <|5.00|>": the final segment closed with a single timestamp, so the
    // whole window counts as consumed.
    const bool endsWithSingleTimestamp = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);

    if (!cuts.empty()) {
        if (endsWithSingleTimestamp)
            cuts.push_back(n);
        std::size_t last = 0;
        for (std::size_t cut : cuts) {
            Piece piece;
            piece.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                tokens.begin() + static_cast<std::ptrdiff_t>(cut));
            const int first = piece.tokens.front(), final = piece.tokens.back();
            piece.start = windowStart + (first >= timestampBegin ? seconds(first) : 0.0f);
            // A piece that does not end on a timestamp gets an end equal to its start.
            piece.end = windowStart + (final >= timestampBegin ? seconds(final) : piece.start - windowStart);
            result.pieces.push_back(std::move(piece));
            last = cut;
        }
        if (endsWithSingleTimestamp) {
            result.seekAdvance = windowFrames;
        } else {
            // The rest after the last closed segment is decoded again with the next window.
            result.seekAdvance =
                static_cast<std::int64_t>(tokens[last - 1] - timestampBegin) * framesPerTimestamp;
        }
    } else {
        float duration = static_cast<float>(windowFrames) * secondsPerFrame;
        int lastTimestamp = -1;
        for (std::size_t i = 0; i < n; ++i)
            if (isTimestamp(i))
                lastTimestamp = tokens[i];
        // The strict comparison keeps a lone <|0.00|> from shrinking the duration to zero; the
        // default is 3000 frames, which is 30 s.
        if (lastTimestamp > timestampBegin)
            duration = seconds(lastTimestamp);
        // Empty tokens yield no piece, but the window still advances.
        if (n > 0) {
            Piece piece;
            piece.tokens.assign(tokens.begin(), tokens.end());
            piece.start = windowStart;
            piece.end = windowStart + duration;
            result.pieces.push_back(std::move(piece));
        }
        result.seekAdvance = windowFrames;
    }
    // A window must always move on, whatever the model produced.
    if (result.seekAdvance <= 0 || result.seekAdvance > windowFrames)
        result.seekAdvance = windowFrames;
    return result;
}

} // namespace vantaro::engines::speech
