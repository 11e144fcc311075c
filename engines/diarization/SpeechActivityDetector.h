#pragma once

#include <cstdint>
#include <vector>

#include "engines/diarization/FrameFeatures.h"

namespace vantaro::engines::diarization {

// Marks the frames that hold speech, from the speech-band level against a noise floor that follows the
// recording (a floor estimated over the surrounding half minute), with hysteresis and minimum durations.
// A recording whose level hardly varies (silence, steady noise or hum) has no speech at all, and stretches
// voiced with the steady pitch of musical notes are not speech either.
class SpeechActivityDetector {
public:
    struct Settings {
        float minSpeechSeconds = 0.25f; // shorter bursts are dropped
        float fillGapSeconds = 0.15f;   // shorter dips inside speech are filled
    };

    explicit SpeechActivityDetector(Settings settings) : settings_(settings) {}

    // One entry per frame: 1 for speech.
    std::vector<std::uint8_t> detect(const FrameFeatures& features) const;

private:
    Settings settings_;
};

} // namespace vantaro::engines::diarization
