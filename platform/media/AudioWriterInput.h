#pragma once

#include "platform/media/AudioBuffer.h"

#include <atomic>
#include <memory>

namespace vantaro::platform::media {

class AacFileEncoder;
class AudioFileWriter;

// The audio input of an AudioFileWriter: takes captured buffers of any rate, channel count and sample format
// and has them encoded into the writer's file (AAC, 44,100 Hz, 2 channels, 128,000 bit/s).
// Safe to use from two threads: a capture thread appends while another thread marks the input finished.
class AudioWriterInput {
public:
    AudioWriterInput() = default;
    AudioWriterInput(const AudioWriterInput&) = delete;
    AudioWriterInput& operator=(const AudioWriterInput&) = delete;

    // A real-time input is fed by live capture; it is encoded as it arrives and never queues audio.
    void setExpectsMediaDataInRealTime(bool value) { m_realTime.store(value); }
    bool expectsMediaDataInRealTime() const { return m_realTime.load(); }

    // True while the input belongs to a writer that is writing and has not been marked finished.
    bool isReadyForMoreMediaData() const;
    // Encodes buffer into the file. Returns false (and drops the buffer) when the input is not ready or the
    // writer failed; a failure of the file (a full disk, the file deleted) turns the writer's status to
    // Failed at once, with the reason in its error().
    bool append(const AudioBuffer& buffer);
    // No more data: from now on the input is not ready and every append is refused.
    void markAsFinished() { m_finished.store(true); }

private:
    friend class AudioFileWriter;
    void attach(std::shared_ptr<AacFileEncoder> encoder, AudioFileWriter* writer);

    std::atomic<bool> m_realTime{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_attached{false};
    std::shared_ptr<AacFileEncoder> m_encoder; // set once, before m_attached is published
    AudioFileWriter* m_writer = nullptr;       // the writer that holds this input
};

} // namespace vantaro::platform::media
