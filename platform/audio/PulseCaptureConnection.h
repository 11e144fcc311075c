#pragma once

#include "platform/audio/CaptureError.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace vantaro::platform::audio {

// One client connection to the sound server with its own event thread (a PulseAudio threaded main loop).
// Every callback of the connection and of its streams runs on that thread; callers touch the connection only
// while holding its lock (Lock below), and wait for answers with waitUntil.
class PulseCaptureConnection {
public:
    // threadName names the event thread (shortened by the system to 15 bytes).
    explicit PulseCaptureConnection(QByteArray threadName);
    ~PulseCaptureConnection();
    PulseCaptureConnection(const PulseCaptureConnection&) = delete;
    PulseCaptureConnection& operator=(const PulseCaptureConnection&) = delete;

    // Connects (never spawning a server) and waits until the server accepts or refuses, at most timeout.
    // Call without the lock.
    std::optional<CaptureError> connect(std::chrono::milliseconds timeout);

    pa_threaded_mainloop* mainloop() const { return m_mainloop; }
    pa_context* context() const { return m_context; }
    bool isConnected() const; // lock held

    // With the lock held: waits until done() is true, the connection fails or timeout passes. Returns done().
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // With the lock held: the server's error for the last failure of this connection.
    CaptureError lastError() const;
    // Wakes whoever waits in waitUntil; for callbacks on the event thread.
    void signal() { pa_threaded_mainloop_signal(m_mainloop, 0); }
    // What hears, on the event thread with the lock held, that an established connection failed or was
    // closed by the server (the server went away); never called for this side's own disconnect. Set before
    // connect.
    void setLostHandler(std::function<void(const CaptureError&)> handler) { m_lost = std::move(handler); }

    class Lock {
    public:
        explicit Lock(const PulseCaptureConnection& connection) : m_mainloop(connection.m_mainloop) {
            pa_threaded_mainloop_lock(m_mainloop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_mainloop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_mainloop;
    };

private:
    QByteArray m_threadName;
    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
    bool m_wasReady = false; // the event thread's
    std::function<void(const CaptureError&)> m_lost;
    // Set by the event thread when a wait's time is up; created before that thread, so a plain atomic.
    std::atomic<bool> m_deadlinePassed{false};
};

CaptureError pulseError(int code);

} // namespace vantaro::platform::audio
