#pragma once

#include "platform/audio/CaptureError.h"
#include "platform/media/AudioBuffer.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vantaro::platform::audio {

// A record stream from one source of the sound server, delivering its audio on a worker thread of its own.
// Kinds: the computer's audio output (a sink's monitor; when the server's default sink changes or the
// recorded one goes away, the new default's monitor) at 44,100 Hz, 2 channels, 32-bit float; or a microphone
// in its own rate, channel count and sample format (converted only when the format is one that AudioBuffer
// cannot carry; nothing is delivered while the server has moved it to a monitor).
// startCapture blocks up to about ten seconds against a hung server, stopCapture about two and a half; call
// them off the GUI thread. Each capture start creates a new worker thread.
class CaptureStream {
public:
    enum class Kind { SystemOutput, Microphone };
    using SampleHandler = std::function<void(const media::AudioBuffer&)>;
    using InterruptionHandler = std::function<void(const CaptureError&)>;

    CaptureStream(Kind kind, QString sourceName);
    // Stops capturing first.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    Kind kind() const;
    QString sourceName() const;

    // Sets what receives the audio and the name of the worker thread that calls it (e.g.
    // "com.vantaro.system-audio"). Set before startCapture; refused while capturing.
    std::optional<CaptureError> setSampleHandler(SampleHandler handler, QString queueName);
    QString queueName() const;
    // Sets what hears, on the worker thread, of a capture that ends or loses its source without being
    // stopped: the server went away (its error; nothing more is delivered), or a microphone was removed
    // (CaptureError::kMicrophoneLost; nothing is delivered until the server moves the stream to another
    // microphone). Each is told at most once per capture. Set before startCapture; refused while capturing.
    std::optional<CaptureError> setInterruptionHandler(InterruptionHandler handler);

    // Connects to the server and starts recording; returns once audio flows or the server refused. A
    // refusal to record the computer's output is CaptureError::kSystemAudioAccessDenied.
    std::optional<CaptureError> startCapture();
    // Stops recording. When it returns, the handlers are not running and are never called again. Fails with
    // the server's error when the server went away while recording, and with a time-out when the server does
    // not answer (a hung server); the stream is released all the same.
    std::optional<CaptureError> stopCapture();
    bool isCapturing() const;
    // The format of the delivered buffers; valid once capturing.
    media::AudioFormat format() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vantaro::platform::audio
