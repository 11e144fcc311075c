#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vantaro::services {

// One timed piece of recognized speech, seconds from the start of its own audio file. The text may still hold
// the speech engine's special tokens such as <|en|> or <|0.00|>.
struct RecognizedSegment {
    float start = 0;
    float end = 0;
    QString text;
};

// What the speech engine delivers for one window of a file: its segments in order.
struct RecognitionResult {
    QList<RecognizedSegment> segments;
};

// One diarized stretch of the system-audio file.
struct SpeakerTurn {
    QString speakerIdentifier;
    float start = 0;
    float end = 0;
};

// Absent when no diarization ran; present (possibly empty) otherwise.
using Diarization = std::optional<QList<SpeakerTurn>>;

// A kept segment on its way into the transcript.
struct Segment {
    float start = 0;
    QString text;
    QString speaker;
};

struct AssembledTranscript {
    QString transcript;   // "[label]: text" lines joined by one empty line
    QStringList speakers; // distinct labels, ascending
    // Set by the transcription run, not by the assembly: where the audio of a file that ends early (cut
    // short by a full disk or a crash) breaks off, in seconds; the transcript covers the audio up to there.
    std::optional<double> audioEndsEarlyAt;
};

// Merges the recognized speech of the system-audio file (remote voices, labelled from the diarization) and of
// the microphone file (labelled localSpeakerName) into the transcript text and its speaker list. Pure and
// deterministic: the same inputs always give byte-identical output. Never fails.
AssembledTranscript assembleTranscript(const QList<RecognitionResult>& systemResults,
                                       const Diarization& diarization,
                                       const QList<RecognitionResult>& micResults,
                                       const QString& localSpeakerName);

// Removes every special token "<|...|>" that does not span a line break, then trims Unicode whitespace and
// line breaks at both ends; inner whitespace stays as it is.
QString cleanSegmentText(const QString& text);

// The label of one remote segment: "Participant" without diarization, otherwise "Person N" of the turn that
// overlaps the segment longest (the earlier turn on a tie), "Person 1" when no turn overlaps it.
QString speakerLabel(float start, float end, const Diarization& diarization);

// Stable sort by start time, ascending; equal starts keep their order.
void sortSegmentsByStart(QList<Segment>& segments);

} // namespace vantaro::services
