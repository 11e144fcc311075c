#include "platform/media/AudioWriterInput.h"

#include "platform/media/AacFileEncoder.h"
#include "platform/media/AudioFileWriter.h"

namespace vantaro::platform::media {

void AudioWriterInput::attach(std::shared_ptr<AacFileEncoder> encoder, AudioFileWriter* writer) {
    m_encoder = std::move(encoder);
    m_writer = writer;
    m_attached.store(true, std::memory_order_release);
}

bool AudioWriterInput::isReadyForMoreMediaData() const {
    return m_attached.load(std::memory_order_acquire) && !m_finished.load() &&
           m_writer->status() == AudioFileWriter::Status::Writing;
}

bool AudioWriterInput::append(const AudioBuffer& buffer) {
    if (!isReadyForMoreMediaData())
        return false;
    if (m_encoder->encode(buffer))
        return true;
    // The file cannot take more: the writer says so now, not only when it is finished.
    if (auto failure = m_encoder->error())
        m_writer->setFailed(*failure);
    return false;
}

} // namespace vantaro::platform::media
