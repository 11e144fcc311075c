#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantaro::engines::speech {

// Cuts the tokens of one decoded window into timed segments at its timestamp tokens and says how far the
// next window starts: after the last closed segment when the window ends in the middle of speech, else at
// the window's end.
class SegmentSplitter {
public:
    struct Piece {
        float start = 0; // seconds from the beginning of the audio
        float end = 0;
        std::vector<int> tokens; // text tokens and the segment's timestamp tokens
    };
    struct Split {
        std::vector<Piece> pieces;
        std::int64_t seekAdvance = 0; // mel frames
    };

    // `timestampBegin` is the id of <|0.00|>; `windowFrames` the frames of audio in this window (<= 3000);
    // `windowStart` its start in seconds.
    static Split split(std::span<const int> tokens, int timestampBegin, std::int64_t windowFrames,
                       float windowStart);
};

} // namespace vantaro::engines::speech
