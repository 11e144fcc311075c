#pragma once

#include "platform/audio/MicrophoneWatcher.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace vantaro::platform::audio {

// One connection to the sound server on a PulseAudio threaded main loop: connecting, the questions the
// watcher asks, and the subscription. Every question blocks the caller until the server answered, the
// connection failed or the timeout passed; nothing ever waits without a bound.
class MicrophoneWatcherConnection {
public:
    using Error = MicrophoneWatcher::Error;
    template <typename T>
    using Result = MicrophoneWatcher::Result<T>;

    // Called on the server's thread, with the main loop locked: they must only hand the news on.
    struct Callbacks {
        std::function<void()> changed;          // a subscribed event arrived
        std::function<void(const Error&)> lost; // the connection failed after it had been ready
    };

    struct SourceState {
        bool running = false;   // some client records from it
        bool isMonitor = false; // it is the monitor of a sink (an output's loopback)
    };

    explicit MicrophoneWatcherConnection(Callbacks callbacks = {});
    // Disconnects and joins the server's thread; no callback runs after it.
    ~MicrophoneWatcherConnection();
    MicrophoneWatcherConnection(const MicrophoneWatcherConnection&) = delete;
    MicrophoneWatcherConnection& operator=(const MicrophoneWatcherConnection&) = delete;

    // Connects to the server named by the client configuration (PULSE_SERVER, the runtime folder, ...);
    // never spawns a server.
    std::optional<Error> connect(std::chrono::milliseconds timeout);
    // Subscribes to source, source-output and server events; each one calls Callbacks::changed.
    std::optional<Error> subscribe(std::chrono::milliseconds timeout);
    // The server's default source name; empty when it has none.
    Result<QString> defaultSourceName(std::chrono::milliseconds timeout);
    // The state of the source named name; fails with code 5 (no such entity) when there is none.
    Result<SourceState> source(const QString& name, std::chrono::milliseconds timeout);

    static Error error(int code);

private:
    struct Request;

    // Starts one operation (issue gets the context and the request as the callback's data) and waits for
    // it; see await.
    std::optional<Error> ask(Request& request,
                             const std::function<pa_operation*(pa_context*, Request*)>& issue,
                             std::chrono::milliseconds timeout);
    // Waits for request to finish (or the connection to fail, or the timeout), then makes sure its
    // operation can call nothing any more.
    std::optional<Error> await(Request& request, std::chrono::milliseconds timeout);
    void finish(Request& request, int error);

    Callbacks m_callbacks;
    pa_threaded_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;

    // Guards the fields below and the Request fields; the server's thread signals m_changed.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_failed = false;
    int m_failure = 0;
};

} // namespace vantaro::platform::audio
