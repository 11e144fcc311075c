#pragma once

#include "platform/media/MediaError.h"

#include <QFuture>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace vantaro::platform::media {

class AacFileEncoder;
class AudioWriterInput;

// Writes one AAC audio file (.m4a) from one AudioWriterInput. The life of a writer: create, add the input,
// startWriting, startSession, appends through the input (on any thread), markAsFinished on the input, then
// finishWriting. A recording cut short by a crash or a power cut still decodes up to about a second before
// the cut; a finished file is a regular MPEG-4 audio file.
class AudioFileWriter : public std::enable_shared_from_this<AudioFileWriter> {
public:
    enum class Status { Unknown, Writing, Completed, Failed, Cancelled };

    // A writer for a new file at path. Fails when the folder does not exist or something is at path
    // already (an existing recording is never overwritten). Nothing is written before startWriting.
    static std::shared_ptr<AudioFileWriter> create(const QString& path, MediaError* error);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    QString path() const { return m_path; }
    // Failed as soon as an append finds that the file cannot take more (a full disk, the file deleted).
    Status status() const { return static_cast<Status>(m_status.load()); }
    // The failure behind status Failed.
    std::optional<MediaError> error() const;

    // A writer takes exactly one input, before it starts writing.
    bool canAddInput(const AudioWriterInput& input) const;
    void addInput(const std::shared_ptr<AudioWriterInput>& input);
    // Creates the file and writes its header; status becomes Writing, or Failed (returns false).
    bool startWriting();
    // The file's time zero is sessionStart on hostTimeNow's clock: a buffer with a capture time is placed at
    // its time after it, stretches without audio become silence. Writers that share a session start line up.
    // Without a session, audio is simply appended.
    void startSession(double sessionStart);

    // Completes the file on a worker thread: encodes what is left, writes the index and rewrites the file in
    // its regular form. Status becomes Completed or Failed; the future finishes after that. A writer that
    // never started finishes at once with status Failed and leaves no file.
    QFuture<void> finishWriting();
    // The same, on the calling thread.
    void finishWritingNow();

private:
    friend class AudioWriterInput;
    explicit AudioFileWriter(QString path);
    void setFailed(const MediaError& error);

    QString m_path;
    std::shared_ptr<AacFileEncoder> m_encoder;
    std::shared_ptr<AudioWriterInput> m_input;
    std::atomic<int> m_status{static_cast<int>(Status::Unknown)};
    mutable std::mutex m_mutex;
    std::optional<MediaError> m_error;
};

} // namespace vantaro::platform::media
