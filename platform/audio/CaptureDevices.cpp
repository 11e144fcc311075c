/*
 * Answers two questions about the sound server, each over its own short-lived connection.
 * queryCaptureDevices connects, holds the connection's lock, and issues three introspection
 * requests in a fixed order: server info, then sinks, then sources. Each request waits on one
 * shared Query until its last callback publishes done. Server info must come first, because the
 * sink and source passes compare against the default names it stores. checkMicrophoneAccess only
 * connects and sorts the failure.
 */
#include "platform/audio/CaptureDevices.h"

#include "platform/audio/PulseCaptureConnection.h"

#include <atomic>

namespace vantaro::platform::audio {

namespace {

// Applies separately to the connect and to each operation's wait.
constexpr auto kTimeout = std::chrono::seconds(10);

// Filled by the callbacks on the connection's thread. done is published last (release) and read first
// (acquire), so the waiting thread sees the fields even where the sound server library's own locking is
// invisible to a race checker.
struct Query {
    PulseCaptureConnection* connection = nullptr;
    std::atomic<bool> done{false};
    QByteArray defaultSink;
    QByteArray defaultSource;
    QByteArray firstSinkMonitor;
    QByteArray defaultSinkMonitor;
    bool defaultSourceFound = false;
    bool defaultSourceIsMonitor = false;
};

// Runs one introspection operation and waits for its last callback (done set by it).
bool run(Query& query, pa_operation* operation) {
    if (!operation)
        return false;
    const bool finished =
        query.connection->waitUntil([&] { return query.done.load(std::memory_order_acquire); }, kTimeout);
    // The same Query serves all three requests; without this reset the next wait would return at
    // once on the previous request's flag.
    query.done.store(false);
    // A request that timed out is cancelled so its callback cannot write into the Query later. The
    // operation is released in both cases.
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

} // namespace

std::optional<CaptureError> queryCaptureDevices(CaptureDevices* devices) {
    PulseCaptureConnection connection("vantaro-devices");
    // Made before the connection's thread starts, so that thread sees it initialized.
    Query query{&connection};
    if (auto error = connection.connect(kTimeout))
        return error;
    PulseCaptureConnection::Lock lock(connection);
    pa_context* context = connection.context();

    // Because of the && chain, a later request is issued only if the earlier one finished. The
    // sink pass needs defaultSink, and the source pass needs defaultSource.
    const bool ok = run(query, pa_context_get_server_info(
                                   context,
                                   [](pa_context*, const pa_server_info* info, void* data) {
                                       auto* query = static_cast<Query*>(data);
                                       // Either default name may be missing; its field then stays
                                       // empty.
                                       if (info && info->default_sink_name)
                                           query->defaultSink = info->default_sink_name;
                                       if (info && info->default_source_name)
                                           query->defaultSource = info->default_source_name;
                                       query->done.store(true, std::memory_order_release);
                                       query->connection->signal();
                                   },
                                   &query)) &&
                    run(query, pa_context_get_sink_info_list(
                                   context,
                                   [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                                       auto* query = static_cast<Query*>(data);
                                       // Only the end-of-list call completes the request; every
                                       // other call carries one sink.
                                       if (eol) {
                                           query->done.store(true, std::memory_order_release);
                                           query->connection->signal();
                                           return;
                                       }
                                       if (!info || !info->monitor_source_name)
                                           return;
                                       // The first sink that has a monitor is kept as the fallback
                                       // for when no sink matches the default.
                                       if (query->firstSinkMonitor.isEmpty())
                                           query->firstSinkMonitor = info->monitor_source_name;
                                       if (query->defaultSink == info->name)
                                           query->defaultSinkMonitor = info->monitor_source_name;
                                   },
                                   &query)) &&
                    run(query, pa_context_get_source_info_list(
                                   context,
                                   [](pa_context*, const pa_source_info* info, int eol, void* data) {
                                       auto* query = static_cast<Query*>(data);
                                       if (eol) {
                                           query->done.store(true, std::memory_order_release);
                                           query->connection->signal();
                                           return;
                                       }
                                       // A valid monitor_of_sink means this source is a sink's
                                       // monitor, not an input.
                                       if (info && query->defaultSource == info->name) {
                                           query->defaultSourceFound = true;
                                           query->defaultSourceIsMonitor =
                                               info->monitor_of_sink != PA_INVALID_INDEX;
                                       }
                                   },
                                   &query));
    // A failure while still connected, including a request that could not be issued, is reported
    // as a timeout; a lost connection reports its own last error.
    if (!ok)
        return connection.isConnected() ? pulseError(PA_ERR_TIMEOUT) : connection.lastError();

    // Example: default sink "A" with monitor "A.monitor" gives "A.monitor"; with no match, the
    // first sink's monitor is used; with no sinks, the result is empty.
    devices->outputMonitorSource = QString::fromUtf8(
        query.defaultSinkMonitor.isEmpty() ? query.firstSinkMonitor : query.defaultSinkMonitor);
    devices->microphoneSource = query.defaultSourceFound && !query.defaultSourceIsMonitor
                                    ? QString::fromUtf8(query.defaultSource)
                                    : QString();
    return std::nullopt;
}

MicrophoneAccess checkMicrophoneAccess(std::optional<CaptureError>* error) {
    PulseCaptureConnection connection("vantaro-access");
    // Only the connect is attempted; no device is read.
    const auto failure = connection.connect(kTimeout);
    // Written on success as well, where it becomes empty.
    if (error)
        *error = failure;
    // Only a PulseAudio-domain PA_ERR_ACCESS counts as denied. A timeout or an unreachable server
    // yields Granted, with the error still handed back.
    return failure && failure->domain == QLatin1String(CaptureError::kPulseDomain) &&
                   failure->code == PA_ERR_ACCESS
               ? MicrophoneAccess::Denied
               : MicrophoneAccess::Granted;
}

} // namespace vantaro::platform::audio
