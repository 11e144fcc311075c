#include "platform/audio/CaptureStream.h"

#include "platform/audio/PulseCaptureConnection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace vantaro::platform::audio {

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);
// Audio arrives in pieces of about this length: long enough to keep wake-ups rare, short enough that a stop
// or a crash loses little.
constexpr pa_usec_t kFragmentUsec = 100 * PA_USEC_PER_MSEC;
constexpr int kSystemRate = 44100;
constexpr int kSystemChannels = 2;
constexpr double kDrainSlackSeconds = 0.15;
constexpr auto kDrainTimeout = std::chrono::milliseconds(1500);
// How long a stop waits for the server at most, the wait for the last audio included: a hung server must not
// hold the recording's files back from being finished.
constexpr auto kStopTimeout = std::chrono::milliseconds(2500);
constexpr auto kLeastDisconnectWait = std::chrono::milliseconds(500);

CaptureError microphoneLost() {
    return CaptureError{QString::fromLatin1(CaptureError::kCaptureDomain), CaptureError::kMicrophoneLost,
                        QStringLiteral("The microphone was removed")};
}

std::optional<media::SampleFormat> toSampleFormat(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_U8:
        return media::SampleFormat::UInt8;
    case PA_SAMPLE_S16NE:
        return media::SampleFormat::Int16;
    case PA_SAMPLE_S32NE:
        return media::SampleFormat::Int32;
    case PA_SAMPLE_FLOAT32NE:
        return media::SampleFormat::Float32;
    default:
        return std::nullopt;
    }
}

} // namespace

struct CaptureStream::Impl {
    Kind kind;
    QString sourceName;
    QString queueName;
    SampleHandler handler;
    InterruptionHandler interruptionHandler;
    std::mutex mutex; // serializes start, stop and the settings above
    std::unique_ptr<PulseCaptureConnection> connection;
    pa_stream* stream = nullptr;
    media::AudioFormat format;
    std::atomic<bool> capturing{false};
    // What the event thread's read callback shares with the controlling thread. The event loop's own lock
    // orders them too, but it lives in the sound server library where a race checker cannot see it.
    std::mutex callbackMutex;
    // The capture time of the newest frame handed over.
    double lastCaptureEnd = 0;
    // Set while a microphone stream records from a monitor (or from a source not looked up yet): when its
    // microphone goes away, the server moves the stream to the new default source, which without another
    // microphone is the speakers' monitor. Its audio is the other participants, not the user: none of it
    // may reach the microphone's file. (A microphone is never chosen as a monitor at the start either.)
    std::atomic<bool> onMonitor{false};
    std::string movedTo; // the source of the latest move; the event thread's alone
    // The capture's settings, for the streams that replace the first one.
    pa_sample_spec streamSpec{};
    pa_buffer_attr attributes{};
    // A system-output capture follows the default sink (onServerEvent) while this is set; with the lock.
    bool following = false;
    // Set by stop, so that the end it causes is not taken for an interruption; with the lock.
    bool stopping = false;
    // What was told already, each at most once: a lost microphone, then a lost server; with the lock.
    bool microphoneLossTold = false;
    bool serverLossTold = false;

    // The event thread, with the lock: the capture ended or lost its source without a stop.
    void tellInterruption(const CaptureError& error, bool& told) {
        if (!capturing.load() || stopping || told || !interruptionHandler)
            return;
        told = true;
        interruptionHandler(error);
    }

    // The event thread: a microphone stream that the server ends while the server stays up lost its
    // device (a server that moves such streams to another source goes through onMoved instead). When the
    // server itself goes away, the connection reports that first and the streams end after it.
    static void onStreamState(pa_stream* stream, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (self->kind == Kind::Microphone && stream == self->stream &&
            !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && self->connection->isConnected())
            self->tellInterruption(microphoneLost(), self->microphoneLossTold);
        self->connection->signal();
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard callbackLock(self->callbackMutex);
        const double rate = self->format.sampleRate;
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
                break;
            const auto frames = static_cast<long long>(length) / self->format.bytesPerFrame();
            // The server's latency says how long ago the first frame at the read position was captured; the
            // files use it to keep to the wall clock when the server delivers late or skips.
            pa_usec_t latency = 0;
            int negative = 0;
            const double now = media::hostTimeNow();
            const double captureTime = pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative
                                           ? now - double(latency) / PA_USEC_PER_SEC
                                           : now - double(frames) / rate;
            // A hole (no data for a stretch) has nothing to hand over.
            if (bytes && self->handler && !self->onMonitor.load())
                self->handler(
                    media::AudioBuffer{bytes, static_cast<size_t>(frames), self->format, captureTime});
            self->lastCaptureEnd = std::max(self->lastCaptureEnd, captureTime + double(frames) / rate);
            pa_stream_drop(stream);
        }
        self->connection->signal();
    }

    // The event thread, the server having moved the stream to another source: until that source is known
    // not to be a monitor, nothing of it is handed over.
    static void onMoved(pa_stream* stream, void* data) {
        auto* self = static_cast<Impl*>(data);
        self->onMonitor.store(true);
        const char* source = pa_stream_get_device_name(stream);
        self->movedTo = source ? source : "";
        pa_operation* operation = pa_context_get_source_info_by_name(
            pa_stream_get_context(stream), self->movedTo.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* self = static_cast<Impl*>(data);
                // Answers come in order: one about a source the stream has left since is ignored.
                if (!eol && info && self->movedTo == info->name) {
                    const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    self->onMonitor.store(monitor);
                    if (monitor)
                        self->tellInterruption(microphoneLost(), self->microphoneLossTold);
                }
            },
            self);
        if (operation)
            pa_operation_unref(operation);
    }

    // The answer to a source lookup, shared with the event thread under callbackMutex.
    struct Lookup {
        bool done = false;
        bool found = false;
        pa_sample_spec spec{};
    } lookup;

    // With the connection's lock held.
    std::optional<CaptureError> sourceSampleSpec(pa_sample_spec* spec) {
        {
            std::lock_guard callbackLock(callbackMutex);
            lookup = Lookup{};
        }
        const QByteArray name = sourceName.toUtf8();
        pa_operation* operation = pa_context_get_source_info_by_name(
            connection->context(), name.constData(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* self = static_cast<Impl*>(data);
                {
                    std::lock_guard callbackLock(self->callbackMutex);
                    if (!eol && info) {
                        self->lookup.found = true;
                        self->lookup.spec = info->sample_spec;
                        return;
                    }
                    self->lookup.done = true;
                }
                self->connection->signal();
            },
            this);
        if (!operation)
            return connection->lastError();
        const bool done = connection->waitUntil(
            [&] {
                std::lock_guard callbackLock(callbackMutex);
                return lookup.done;
            },
            kTimeout);
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        std::lock_guard callbackLock(callbackMutex);
        if (!done)
            return connection->isConnected() ? pulseError(PA_ERR_TIMEOUT) : connection->lastError();
        if (!lookup.found)
            return pulseError(PA_ERR_NOENTITY);
        *spec = lookup.spec;
        return std::nullopt;
    }

    void releaseStream() {
        following = false;
        if (kind == Kind::SystemOutput && connection->context())
            pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
        if (!stream)
            return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    // Releases the stream and closes the connection; joining its thread guarantees no handler runs after.
    void tearDown() {
        if (connection) {
            PulseCaptureConnection::Lock lock(*connection);
            stopping = true;
            releaseStream();
        }
        connection.reset();
        capturing.store(false);
    }

    CaptureError streamError() const {
        const CaptureError error = connection->lastError();
        if (kind == Kind::SystemOutput && error.code == PA_ERR_ACCESS)
            return CaptureError{
                QString::fromLatin1(CaptureError::kCaptureDomain), CaptureError::kSystemAudioAccessDenied,
                QStringLiteral("The sound server refused to record the computer's audio output")};
        return error;
    }

    std::optional<CaptureError> start() {
        connection = std::make_unique<PulseCaptureConnection>(queueName.toUtf8());
        stopping = false;
        microphoneLossTold = serverLossTold = false;
        connection->setLostHandler([this](const CaptureError& error) {
            tellInterruption(CaptureError{error.domain, error.code,
                                          QStringLiteral("The sound server went away: ") + error.message},
                             serverLossTold);
        });
        if (auto error = connection->connect(kTimeout))
            return error;
        PulseCaptureConnection::Lock lock(*connection);

        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kSystemRate, kSystemChannels};
        if (kind == Kind::Microphone) {
            if (auto error = sourceSampleSpec(&spec))
                return error;
            if (!toSampleFormat(spec.format))
                spec.format = PA_SAMPLE_FLOAT32NE;
        }
        {
            std::lock_guard callbackLock(callbackMutex);
            format =
                media::AudioFormat{static_cast<int>(spec.rate), spec.channels, *toSampleFormat(spec.format)};
            lastCaptureEnd = media::hostTimeNow();
        }

        streamSpec = spec;
        attributes = pa_buffer_attr{};
        attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
            static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        onMonitor.store(false);
        const QByteArray device = sourceName.toUtf8();
        stream = connectStream(device.constData());
        if (!stream)
            return streamError();
        const bool ready = connection->waitUntil(
            [&] {
                return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                       pa_stream_get_state(stream) == PA_STREAM_READY;
            },
            kTimeout);
        if (!ready)
            return pulseError(PA_ERR_TIMEOUT);
        if (pa_stream_get_state(stream) != PA_STREAM_READY)
            return streamError();
        if (kind == Kind::SystemOutput) {
            following = true;
            pa_context_set_subscribe_callback(connection->context(), &Impl::onServerEvent, this);
            if (pa_operation* operation = pa_context_subscribe(connection->context(),
                                                               PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                pa_operation_unref(operation);
        }
        capturing.store(true);
        return std::nullopt;
    }

    // A new record stream from `source` with the capture's settings, connecting (not yet ready); null when
    // the server refused. With the connection's lock held.
    pa_stream* connectStream(const char* source) {
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
        pa_stream* created = pa_stream_new_with_proplist(
            connection->context(), kind == Kind::SystemOutput ? "System audio" : "Microphone", &streamSpec,
            nullptr, properties);
        pa_proplist_free(properties);
        if (!created)
            return nullptr;
        pa_stream_set_state_callback(created, &Impl::onStreamState, this);
        pa_stream_set_read_callback(created, &Impl::onRead, this);
        if (kind == Kind::Microphone)
            pa_stream_set_moved_callback(created, &Impl::onMoved, this);
        // The output's monitor must not wander to another source (a microphone) when its sink goes away: the
        // capture follows the default sink itself (onServerEvent).
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
            (kind == Kind::SystemOutput ? PA_STREAM_DONT_MOVE : 0));
        if (pa_stream_connect_record(created, source, &attributes, flags) < 0) {
            pa_stream_set_read_callback(created, nullptr, nullptr);
            pa_stream_set_state_callback(created, nullptr, nullptr);
            pa_stream_unref(created);
            return nullptr;
        }
        return created;
    }

    // The event thread, the server's settings having changed: the computer's audio is whatever plays on the
    // default sink, and the conferencing application follows that default when it changes (a headset
    // connecting, the speakers' device removed), so the recording moves to the new default's monitor. A
    // stream left on the old monitor would record silence, or end with its sink, for the rest of the meeting.
    static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* data) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER)
            return;
        pa_operation* operation = pa_context_get_server_info(
            context,
            [](pa_context* context, const pa_server_info* info, void* data) {
                if (!info || !info->default_sink_name)
                    return;
                pa_operation* operation = pa_context_get_sink_info_by_name(
                    context, info->default_sink_name,
                    [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
                        if (!eol && sink && sink->monitor_source_name)
                            static_cast<Impl*>(data)->recordFrom(sink->monitor_source_name);
                    },
                    data);
                if (operation)
                    pa_operation_unref(operation);
            },
            data);
        if (operation)
            pa_operation_unref(operation);
    }

    // The event thread: moves the system-output capture to `source` unless it records from there already.
    // The new stream delivers as soon as it is ready; the files keep to the wall clock across the change by
    // the buffers' capture times. When the server refuses, the old stream stays (it may still record).
    void recordFrom(const char* source) {
        if (!following || !stream)
            return;
        const char* current = pa_stream_get_device_name(stream);
        if (current && std::strcmp(current, source) == 0 && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            return;
        pa_stream* next = connectStream(source);
        if (!next)
            return;
        pa_stream* previous = stream;
        stream = next;
        pa_stream_set_read_callback(previous, nullptr, nullptr);
        pa_stream_set_state_callback(previous, nullptr, nullptr);
        pa_stream_disconnect(previous);
        pa_stream_unref(previous);
    }

    // A busy server can hold back the last stretch of audio for a while; what was captured before the stop
    // is waited for (briefly), so that the recording does not lose its end.
    void drain() {
        const double until = media::hostTimeNow() - kDrainSlackSeconds;
        connection->waitUntil(
            [&] { return lastCaptureEnd >= until || pa_stream_get_state(stream) != PA_STREAM_READY; },
            kDrainTimeout);
    }

    std::optional<CaptureError> stop() {
        std::optional<CaptureError> error;
        {
            PulseCaptureConnection::Lock lock(*connection);
            following = false;
            stopping = true;
            if (!connection->isConnected() || !stream || pa_stream_get_state(stream) != PA_STREAM_READY) {
                error = connection->lastError();
            } else {
                const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
                drain();
                pa_stream_disconnect(stream);
                const auto left = std::max<std::chrono::milliseconds>(
                    kLeastDisconnectWait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now()));
                // A server that does not confirm the end is not answering at all: the stop gives up on it
                // (closing the connection below ends the stream on the server's side whenever it wakes).
                if (!connection->waitUntil([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); },
                                           left)) {
                    error = pulseError(PA_ERR_TIMEOUT);
                    error->message =
                        QStringLiteral("The sound server did not answer the stop: ") + error->message;
                }
            }
        }
        tearDown();
        return error;
    }
};

CaptureStream::CaptureStream(Kind kind, QString sourceName) : d(std::make_unique<Impl>()) {
    d->kind = kind;
    d->sourceName = std::move(sourceName);
}

CaptureStream::~CaptureStream() {
    std::lock_guard lock(d->mutex);
    d->tearDown();
}

CaptureStream::Kind CaptureStream::kind() const {
    return d->kind;
}

QString CaptureStream::sourceName() const {
    return d->sourceName;
}

QString CaptureStream::queueName() const {
    std::lock_guard lock(d->mutex);
    return d->queueName;
}

std::optional<CaptureError> CaptureStream::setSampleHandler(SampleHandler handler, QString queueName) {
    std::lock_guard lock(d->mutex);
    if (d->connection)
        return pulseError(PA_ERR_BADSTATE);
    d->handler = std::move(handler);
    d->queueName = std::move(queueName);
    return std::nullopt;
}

std::optional<CaptureError> CaptureStream::setInterruptionHandler(InterruptionHandler handler) {
    std::lock_guard lock(d->mutex);
    if (d->connection)
        return pulseError(PA_ERR_BADSTATE);
    d->interruptionHandler = std::move(handler);
    return std::nullopt;
}

std::optional<CaptureError> CaptureStream::startCapture() {
    std::lock_guard lock(d->mutex);
    if (d->capturing.load())
        return std::nullopt;
    auto error = d->start();
    if (error)
        d->tearDown();
    return error;
}

std::optional<CaptureError> CaptureStream::stopCapture() {
    std::lock_guard lock(d->mutex);
    if (!d->connection)
        return std::nullopt;
    return d->stop();
}

bool CaptureStream::isCapturing() const {
    return d->capturing.load();
}

media::AudioFormat CaptureStream::format() const {
    std::lock_guard lock(d->mutex);
    return d->format;
}

} // namespace vantaro::platform::audio
