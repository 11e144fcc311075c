#include "platform/media/AudioWriterInput.h"

#include "platform/media/AacFileEncoder.h"
#include "platform/media/AudioFileWriter.h"

namespace vantaro::platform::media {

void AudioWriterInput::attach(std::shared_ptr<AacFileEncoder> encoder, const std::atomic<int>* writerStatus) {
    m_encoder = std::move(encoder);
    m_writerStatus = writerStatus;
    m_attached.store(true, std::memory_order_release);
}

bool AudioWriterInput::isReadyForMoreMediaData() const {
    return m_attached.load(std::memory_order_acquire) && !m_finished.load() &&
           m_writerStatus->load() == static_cast<int>(AudioFileWriter::Status::Writing);
}

bool AudioWriterInput::append(const AudioBuffer& buffer) {
    if (!isReadyForMoreMediaData())
        return false;
    return m_encoder->encode(buffer);
}

} // namespace vantaro::platform::media
