/*
 * Runs a PulseAudio context on its own threaded main loop. connect starts the event thread and
 * blocks until the context is ready, has failed or has run out of time. waitUntil bounds every
 * wait with a one-off timer event on the same loop. The context's state callback runs on the event
 * thread; it wakes waiters and reports only failures that come after readiness. Teardown
 * disconnects first, then joins the thread, then frees the context and the loop.
 */
#include "platform/audio/PulseCaptureConnection.h"

#include <atomic>

namespace vantaro::platform::audio {

CaptureError pulseError(int code) {
    return CaptureError{QString::fromLatin1(CaptureError::kPulseDomain), code,
                        QString::fromUtf8(pa_strerror(code))};
}

// pa_threaded_mainloop_new may return null; connect checks for that before using the loop.
PulseCaptureConnection::PulseCaptureConnection(QByteArray threadName) : m_threadName(std::move(threadName)) {
    m_mainloop = pa_threaded_mainloop_new();
}

PulseCaptureConnection::~PulseCaptureConnection() {
    // Once the event thread runs, the context is touched only under the loop lock. The state
    // callback is cleared first, so this side's own disconnect never reaches the lost handler.
    if (m_context) {
        if (m_started) {
            Lock lock(*this);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        } else {
            // No event thread was started, so nothing can race with this disconnect and no lock is
            // taken.
            pa_context_disconnect(m_context);
        }
    }
    // Stopping joins the event thread: after this no callback of this connection runs any more.
    if (m_started)
        pa_threaded_mainloop_stop(m_mainloop);
    // The context is released only after stop has joined the event thread, so no callback can
    // still reach it.
    if (m_context)
        pa_context_unref(m_context);
    if (m_mainloop)
        pa_threaded_mainloop_free(m_mainloop);
}

bool PulseCaptureConnection::isConnected() const {
    return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

CaptureError PulseCaptureConnection::lastError() const {
    const int code = m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL;
    // A zero errno becomes PA_ERR_UNKNOWN, so a reported failure never carries the success code;
    // with no context the error is PA_ERR_INTERNAL.
    return pulseError(code == PA_OK ? PA_ERR_UNKNOWN : code);
}

std::optional<CaptureError> PulseCaptureConnection::connect(std::chrono::milliseconds timeout) {
    if (!m_mainloop)
        return pulseError(PA_ERR_INTERNAL);
    pa_threaded_mainloop_set_name(m_mainloop, m_threadName.constData());

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Vantaro");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.vantaro.Vantaro");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_mainloop), "Vantaro", properties);
    pa_proplist_free(properties);
    if (!m_context)
        return pulseError(PA_ERR_INTERNAL);
    pa_context_set_state_callback(
        m_context,
        [](pa_context* context, void* data) {
            auto* self = static_cast<PulseCaptureConnection*>(data);
            const pa_context_state_t state = pa_context_get_state(context);
            // m_wasReady separates a refused first connection, which connect reports itself, from
            // the loss of a connection that was up. Only the loss calls the lost handler.
            if (state == PA_CONTEXT_READY)
                self->m_wasReady = true;
            else if (!PA_CONTEXT_IS_GOOD(state) && self->m_wasReady && self->m_lost)
                self->m_lost(self->lastError());
            self->signal();
        },
        this);

    // Never start a server of our own: recording goes to the server the desktop runs, or fails clearly.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return pulseError(pa_context_errno(m_context));
    if (pa_threaded_mainloop_start(m_mainloop) < 0)
        return pulseError(PA_ERR_INTERNAL);
    // Set only once the thread runs, so the destructor knows whether it must lock and stop the
    // loop.
    m_started = true;

    Lock lock(*this);
    const bool ready = waitUntil([this] { return isConnected(); }, timeout);
    if (ready)
        return std::nullopt;
    // A context still in a good state was only slow, which makes this a timeout; any other state
    // is a failure with the server's error.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        return pulseError(PA_ERR_TIMEOUT);
    return lastError();
}

bool PulseCaptureConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Cleared first so that an earlier wait's expired timer cannot end this one. For example, a
    // timeout of 2500 ms puts the deadline 2,500,000 µs after now.
    m_deadlinePassed.store(false);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_mainloop);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* connection = static_cast<PulseCaptureConnection*>(data);
            connection->m_deadlinePassed.store(true);
            connection->signal();
        },
        this);
    // Every signal wakes this loop, so all three conditions are checked again after each wakeup.
    // pa_threaded_mainloop_wait releases the lock while it sleeps.
    while (!done() && !m_deadlinePassed.load() && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        pa_threaded_mainloop_wait(m_mainloop);
    // The timer is freed before returning so it cannot fire into a later wait. done() is asked
    // once more, so an answer that arrived together with the deadline still counts.
    api->time_free(timer);
    return done();
}

} // namespace vantaro::platform::audio
