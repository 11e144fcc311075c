#pragma once

#include "platform/audio/CaptureError.h"

#include <QString>

#include <optional>

namespace vantaro::platform::audio {

// What the sound server offers to record right now.
struct CaptureDevices {
    // The source that carries the computer's audio output: the monitor of the default sink (of the first sink
    // when none is the default). Empty when the server has no sink.
    QString outputMonitorSource;
    // The default source when it is a real input. Empty when there is none, or when the default source is
    // itself a sink's monitor: that is the computer's own output, not a microphone.
    QString microphoneSource;
};

// Connects to the sound server and reads its devices. Blocks for at most a few seconds; any thread.
std::optional<CaptureError> queryCaptureDevices(CaptureDevices* devices);

enum class MicrophoneAccess { Granted, Denied };

// Whether the sound server lets this client in to record. Denied only on the server's explicit refusal;
// a server that cannot be reached is not a refusal (error tells why, for the caller's next step).
MicrophoneAccess checkMicrophoneAccess(std::optional<CaptureError>* error = nullptr);

} // namespace vantaro::platform::audio
