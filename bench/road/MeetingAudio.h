#pragma once

// A meeting of a given length as the recorder leaves it after Stop: two AAC files (.m4a) in the recordings
// folder, written by the platform's media writer. The system-audio file carries two remote voices, the
// microphone file a third, local voice; whoever is silent is recorded as silence, as in a call.

#include <QString>

#include <optional>

namespace vantaro::bench {

struct MeetingAudio {
    QString systemPath; // recording-system-TIME.m4a
    QString micPath;    // recording-mic-TIME.m4a
    double seconds = 0; // length of each file
    int turns = 0;      // spoken turns in both files together
};

// Writes `seconds` of meeting into `folder` (which must exist): speech made with espeak-ng, turn by turn,
// then both files encoded like a recording (AAC, 44,100 Hz, stereo). Returns the files, or no value with
// `error` set (espeak-ng missing, unwritable folder, encoder failure).
std::optional<MeetingAudio> writeMeetingAudio(const QString& folder, double seconds, QString* error);

} // namespace vantaro::bench
