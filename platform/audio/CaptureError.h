#pragma once

#include <QString>

namespace vantaro::platform::audio {

// A failure of the sound server or of a capture stream, as a value: the domain says whose code it is.
struct CaptureError {
    // The sound server's own error codes (PA_ERR_*), with its readable text.
    static constexpr const char* kPulseDomain = "PulseAudio";
    // Refusals of the capture layer itself (codes below).
    static constexpr const char* kCaptureDomain = "AudioCapture";
    // The server refused to let this client record the computer's audio output (the monitor of the sink).
    static constexpr int kSystemAudioAccessDenied = -3801;
    // The microphone being recorded went away (unplugged, its device removed) while capturing.
    static constexpr int kMicrophoneLost = -11800;

    QString domain;
    int code = 0;
    QString message;

    bool isSystemAudioAccessDenied() const {
        return domain == QLatin1String(kCaptureDomain) && code == kSystemAudioAccessDenied;
    }
};

} // namespace vantaro::platform::audio
