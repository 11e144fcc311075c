#include "platform/audio/MicrophoneWatcher.h"

#include "platform/audio/MicrophoneWatcherConnection.h"

#include <QCoreApplication>
#include <QEvent>

#include <pulse/def.h>

namespace vantaro::platform::audio {

MicrophoneWatcher::Result<QString> MicrophoneWatcher::readDefaultSource(std::chrono::milliseconds timeout) {
    MicrophoneWatcherConnection connection;
    if (const auto failure = connection.connect(timeout))
        return *failure;
    const auto name = connection.defaultSourceName(timeout);
    if (!name.ok() || name.value().isEmpty())
        return name;
    const auto source = connection.source(name.value(), timeout);
    if (!source.ok()) {
        // The default vanished between the two questions: there is no microphone right now.
        if (source.error().code == PA_ERR_NOENTITY)
            return QString();
        return source.error();
    }
    return source.value().isMonitor ? QString() : name.value();
}

MicrophoneWatcher::MicrophoneWatcher(QObject* parent) : QObject(parent) {}

MicrophoneWatcher::~MicrophoneWatcher() {
    stop();
}

std::optional<MicrophoneWatcher::Error> MicrophoneWatcher::start(const QString& sourceName,
                                                                 std::chrono::milliseconds timeout) {
    stop();
    // These run on the server's thread; this object outlives them because stop() joins that thread before
    // the object goes away.
    auto connection = std::make_unique<MicrophoneWatcherConnection>(MicrophoneWatcherConnection::Callbacks{
        [this] { postChange(); },
        [this](const Error& error) { postConnectionLost(error); },
    });
    const auto abandon = [&](const Error& error) {
        connection.reset();
        // A failed attempt may have posted news already; it must not reach a later watch.
        discardPostedNews();
        return error;
    };
    if (const auto failure = connection->connect(timeout))
        return abandon(*failure);
    // Subscribe before looking at the source, so that no change between the two goes unnoticed.
    if (const auto failure = connection->subscribe(timeout))
        return abandon(*failure);
    const auto source = connection->source(sourceName, timeout);
    if (!source.ok())
        return abandon(source.error());
    m_connection = std::move(connection);
    m_sourceName = sourceName;
    return std::nullopt;
}

void MicrophoneWatcher::stop() {
    if (!m_connection)
        return;
    m_connection.reset();
    m_sourceName.clear();
    // News of the ended watch that is still queued must not reach a later one.
    discardPostedNews();
}

void MicrophoneWatcher::discardPostedNews() {
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    m_changePosted = false;
}

MicrophoneWatcher::Result<bool>
MicrophoneWatcher::readSourceRunning(std::chrono::milliseconds timeout) const {
    if (!m_connection)
        return MicrophoneWatcherConnection::error(PA_ERR_BADSTATE);
    const auto source = m_connection->source(m_sourceName, timeout);
    if (!source.ok())
        return source.error();
    return source.value().running;
}

void MicrophoneWatcher::postChange() {
    // A change already on its way will read the state after this one too.
    if (m_changePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_changePosted = false;
            emit sourceMayHaveChanged();
        },
        Qt::QueuedConnection);
}

void MicrophoneWatcher::postConnectionLost(const Error& error) {
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            stop();
            emit connectionLost(error);
        },
        Qt::QueuedConnection);
}

} // namespace vantaro::platform::audio
