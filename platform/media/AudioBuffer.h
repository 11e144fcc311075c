#pragma once

#include <chrono>
#include <cstddef>

namespace vantaro::platform::media {

// Interleaved sample layouts that capture devices hand over (native byte order).
enum class SampleFormat { UInt8, Int16, Int32, Float32 };

struct AudioFormat {
    int sampleRate = 0;
    int channelCount = 0;
    SampleFormat sampleFormat = SampleFormat::Float32;

    int bytesPerFrame() const;
    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

inline int AudioFormat::bytesPerFrame() const {
    switch (sampleFormat) {
    case SampleFormat::UInt8:
        return channelCount;
    case SampleFormat::Int16:
        return 2 * channelCount;
    case SampleFormat::Int32:
    case SampleFormat::Float32:
        return 4 * channelCount;
    }
    return 0;
}

// Seconds on the monotonic clock that capture times are given in.
inline double hostTimeNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A view of captured audio: frameCount interleaved frames in format. The memory belongs to the caller and is
// valid only for the duration of the call that receives the buffer.
struct AudioBuffer {
    const void* data = nullptr;
    std::size_t frameCount = 0;
    AudioFormat format;
    // When the first frame was captured (hostTimeNow's clock); negative when unknown.
    double captureTime = -1;
};

} // namespace vantaro::platform::media
