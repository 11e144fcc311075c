#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

namespace vantaro::services {

// A recording that a Vantaro ending in the middle of it (a crash, a kill, a power cut) left in the recordings
// folder: its files were never finished, so no meeting was ever made for it. The audio written up to the end
// is in the files.
struct InterruptedRecording {
    QDateTime start;            // the recording's start, from the Unix time in the file names
    QString systemAudioPath;    // empty when that file is missing
    QString micAudioPath;       // likewise
    double durationSeconds = 0; // the audio of the longer of the two files

    // The file a meeting names as its audio: the system-audio file, or the microphone file when that is
    // the only one.
    QString audioFilePath() const { return systemAudioPath.isEmpty() ? micAudioPath : systemAudioPath; }
};

// The interrupted recordings in folder, oldest first: the recorder's pairs "recording-system-<T>.m4a" and
// "recording-mic-<T>.m4a" (paired by T; one file alone counts too) of which a file was never finished (it is
// still in the writer's fragmented form), and of which no file is in claimed (the files of the meetings, the
// recording running now). A finished file without a meeting is not taken: its meeting was deleted while
// the setting kept its audio. Reads the files' audio to measure it, so run it off the GUI thread.
QList<InterruptedRecording> findInterruptedRecordings(const QString& folder, const QSet<QString>& claimed);

// The microphone file of a system-audio file of the recorder and the other way round; empty for any other
// name.
QString partnerRecordingPath(const QString& path);

} // namespace vantaro::services
