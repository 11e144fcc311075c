/*
 * Lets the watcher's thread ask the sound server questions and wait for the answers for a bounded
 * time, over a PulseAudio threaded main loop and context. connect starts the loop's thread and
 * waits on m_changed until the state callback marks the context ready or failed. Each question
 * goes through ask, which issues an operation under the main-loop lock, then await, which waits
 * for the callback to call finish, cancels whatever still runs and turns the outcome into an
 * Error. Callbacks run on the loop's thread and report through m_callbacks; the destructor
 * silences them before disconnecting.
 */
#include "platform/audio/MicrophoneWatcherConnection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

namespace vantaro::platform::audio {

// One question to the server. Its fields are written by the server's thread under m_mutex.
struct MicrophoneWatcherConnection::Request {
    // Lets the library's plain-function callbacks reach finish and m_mutex; set by ask.
    MicrophoneWatcherConnection* connection = nullptr;
    // Held from issue until await cancels and unrefs it.
    pa_operation* operation = nullptr;
    // Set only by finish; await uses it to tell an answer from a time-out or a broken connection.
    bool done = false;
    // PA_OK on success, otherwise the client library's error number.
    int error = 0;
    QString text;
    // Default-constructed until the source callback fills it.
    SourceState source;
};

MicrophoneWatcherConnection::MicrophoneWatcherConnection(Callbacks callbacks)
    : m_callbacks(std::move(callbacks)) {}

MicrophoneWatcherConnection::~MicrophoneWatcherConnection() {
    // connect never ran or failed before creating the loop, so there is nothing to release.
    if (!m_mainloop)
        return;
    pa_threaded_mainloop_lock(m_mainloop);
    if (m_context) {
        // Our own disconnect is no lost connection: silence the callbacks before it.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
    }
    pa_threaded_mainloop_unlock(m_mainloop);
    // Called after unlocking, as the library requires; it joins the loop's thread.
    pa_threaded_mainloop_stop(m_mainloop);
    // Released only once the loop's thread has ended, so no callback can still use the context.
    if (m_context)
        pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_mainloop);
}

MicrophoneWatcher::Error MicrophoneWatcherConnection::error(int code) {
    return Error{QStringLiteral("PulseAudio"), code, QString::fromUtf8(pa_strerror(code))};
}

std::optional<MicrophoneWatcher::Error>
MicrophoneWatcherConnection::connect(std::chrono::milliseconds timeout) {
    if (m_mainloop)
        return error(PA_ERR_BADSTATE);
    // If pa_context_new fails below, m_mainloop stays set and the destructor frees it.
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop)
        return error(PA_ERR_INTERNAL);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_mainloop), "Vantaro");
    if (!m_context)
        return error(PA_ERR_INTERNAL);

    pa_context_set_state_callback(
        m_context,
        [](pa_context* context, void* userdata) {
            auto* self = static_cast<MicrophoneWatcherConnection*>(userdata);
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                std::lock_guard lock(self->m_mutex);
                self->m_ready = true;
                self->m_changed.notify_all();
            } else if (!PA_CONTEXT_IS_GOOD(state)) {
                // A context can fail without an error number; it is then reported as terminated,
                // so a failure never carries PA_OK.
                int code = pa_context_errno(context);
                if (code == PA_OK)
                    code = PA_ERR_CONNECTIONTERMINATED;
                bool wasReady = false;
                {
                    std::lock_guard lock(self->m_mutex);
                    wasReady = self->m_ready;
                    self->m_failed = true;
                    self->m_failure = code;
                    self->m_changed.notify_all();
                }
                // Only a connection that had been ready counts as lost; a failure while connecting
                // is returned by connect instead. It is called outside m_mutex.
                if (wasReady && self->m_callbacks.lost)
                    self->m_callbacks.lost(error(code));
            }
        },
        this);

    if (pa_threaded_mainloop_start(m_mainloop) < 0)
        return error(PA_ERR_INTERNAL);
    // The loop's thread is already running, so the context may be touched only under the main-loop
    // lock.
    pa_threaded_mainloop_lock(m_mainloop);
    // A watcher must never start a sound server of its own: no autospawn.
    const int rc = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    // The error number is read before unlocking, while the loop's thread cannot change it.
    const int code = rc < 0 ? pa_context_errno(m_context) : PA_OK;
    pa_threaded_mainloop_unlock(m_mainloop);
    if (rc < 0)
        return error(code);

    std::unique_lock lock(m_mutex);
    // The predicate also covers a state change that happened before the wait began. With a timeout
    // of 3000 ms and no answer, this returns PA_ERR_TIMEOUT after three seconds.
    if (!m_changed.wait_for(lock, timeout, [this] { return m_ready || m_failed; }))
        return error(PA_ERR_TIMEOUT);
    if (m_failed)
        return error(m_failure);
    return std::nullopt;
}

void MicrophoneWatcherConnection::finish(Request& request, int code) {
    // Done and the error are written together under m_mutex, so await never sees one without the
    // other.
    std::lock_guard lock(m_mutex);
    request.done = true;
    request.error = code;
    m_changed.notify_all();
}

std::optional<MicrophoneWatcher::Error>
MicrophoneWatcherConnection::ask(Request& request,
                                 const std::function<pa_operation*(pa_context*, Request*)>& issue,
                                 std::chrono::milliseconds timeout) {
    if (!m_mainloop || !m_context)
        return error(PA_ERR_BADSTATE);
    request.connection = this;
    pa_threaded_mainloop_lock(m_mainloop);
    // A broken connection reports the failure recorded by the state callback, or PA_ERR_BADSTATE
    // if none was recorded.
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_unlock(m_mainloop);
        std::lock_guard lock(m_mutex);
        return error(m_failed ? m_failure : PA_ERR_BADSTATE);
    }
    // Issued under the lock, so the answer's callback cannot run before the operation is stored.
    request.operation = issue(m_context, &request);
    const int code = request.operation ? PA_OK : pa_context_errno(m_context);
    pa_threaded_mainloop_unlock(m_mainloop);
    if (!request.operation)
        return error(code);
    return await(request, timeout);
}

std::optional<MicrophoneWatcher::Error>
MicrophoneWatcherConnection::await(Request& request, std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(m_mutex);
        // The wait's result is ignored: done and m_failed are read again below, after the
        // operation is released.
        m_changed.wait_for(lock, timeout, [&] { return request.done || m_failed; });
    }
    // Callbacks run with the main loop locked: once the operation is cancelled under the lock, nothing can
    // touch the request any more.
    pa_threaded_mainloop_lock(m_mainloop);
    if (pa_operation_get_state(request.operation) == PA_OPERATION_RUNNING)
        pa_operation_cancel(request.operation);
    pa_operation_unref(request.operation);
    request.operation = nullptr;
    pa_threaded_mainloop_unlock(m_mainloop);

    std::lock_guard lock(m_mutex);
    // An answer is checked first, so a reply that arrived before the connection failed still
    // counts.
    if (request.done)
        return request.error == PA_OK ? std::nullopt : std::optional(error(request.error));
    if (m_failed)
        return error(m_failure);
    return error(PA_ERR_TIMEOUT);
}

std::optional<MicrophoneWatcher::Error>
MicrophoneWatcherConnection::subscribe(std::chrono::milliseconds timeout) {
    Request request;
    return ask(
        request,
        [](pa_context* context, Request* r) {
            // The handler's user data is the connection, not the request, because subscription
            // events keep coming after this request ends.
            pa_context_set_subscribe_callback(
                context,
                [](pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
                    auto* self = static_cast<MicrophoneWatcherConnection*>(userdata);
                    if (self->m_callbacks.changed)
                        self->m_callbacks.changed();
                },
                r->connection);
            // Sources, their recording streams (source outputs), and the server, whose events
            // cover changes of the defaults.
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            return pa_context_subscribe(
                context, mask,
                [](pa_context* c, int success, void* userdata) {
                    auto* request = static_cast<Request*>(userdata);
                    request->connection->finish(*request, success ? PA_OK : pa_context_errno(c));
                },
                r);
        },
        timeout);
}

MicrophoneWatcher::Result<QString>
MicrophoneWatcherConnection::defaultSourceName(std::chrono::milliseconds timeout) {
    Request request;
    const auto failure = ask(
        request,
        [](pa_context* context, Request* r) {
            return pa_context_get_server_info(
                context,
                [](pa_context* c, const pa_server_info* info, void* userdata) {
                    auto* request = static_cast<Request*>(userdata);
                    // A null info means the query failed, and the context's error number says why.
                    if (!info) {
                        request->connection->finish(*request, pa_context_errno(c));
                        return;
                    }
                    {
                        std::lock_guard lock(request->connection->m_mutex);
                        // A server with no default source yields an empty name, which
                        // readDefaultSource treats as no microphone.
                        request->text = info->default_source_name
                                            ? QString::fromUtf8(info->default_source_name)
                                            : QString();
                    }
                    request->connection->finish(*request, PA_OK);
                },
                r);
        },
        timeout);
    if (failure)
        return *failure;
    return request.text;
}

MicrophoneWatcher::Result<MicrophoneWatcherConnection::SourceState>
MicrophoneWatcherConnection::source(const QString& name, std::chrono::milliseconds timeout) {
    Request request;
    const QByteArray utf8 = name.toUtf8();
    const auto failure = ask(
        request,
        [&utf8](pa_context* context, Request* r) {
            return pa_context_get_source_info_by_name(
                context, utf8.constData(),
                [](pa_context* c, const pa_source_info* info, int eol, void* userdata) {
                    auto* request = static_cast<Request*>(userdata);
                    if (eol < 0) {
                        request->connection->finish(*request, pa_context_errno(c));
                    } else if (info) {
                        std::lock_guard lock(request->connection->m_mutex);
                        request->source.running = info->state == PA_SOURCE_RUNNING;
                        // A source that monitors a sink has that sink's index here; a microphone
                        // has PA_INVALID_INDEX.
                        request->source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    } else {
                        request->connection->finish(*request, PA_OK);
                    }
                },
                r);
        },
        timeout);
    if (failure)
        return *failure;
    // If the list ended without an entry, this is the default SourceState.
    return request.source;
}

} // namespace vantaro::platform::audio
