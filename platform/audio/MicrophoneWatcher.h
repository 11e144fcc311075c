#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace vantaro::platform::audio {

class MicrophoneWatcherConnection;

// Watches whether the sound server's microphone is in use by any client of the server, over the PulseAudio
// client API (PipeWire's pulse server answers it too). "In use" is the source's state RUNNING: the server
// runs a source while at least one client records from it.
//
// The server's own thread only posts to this object's thread; every signal is emitted there and every read
// is made there, so the owner's state never sees the server's thread.
class MicrophoneWatcher : public QObject {
    Q_OBJECT
public:
    // A failure of the sound server or of the connection to it.
    struct Error {
        QString domain;  // always "PulseAudio"
        int code = 0;    // the client library's error number (pa_error_code_t), e.g. 6 = connection refused
        QString message; // its readable text
    };

    // Either a value or an Error.
    template <typename T>
    class Result {
    public:
        Result(T value) : m_value(std::move(value)) {}
        Result(Error error) : m_error(std::move(error)) {}
        bool ok() const { return m_value.has_value(); }
        const T& value() const { return *m_value; }
        const Error& error() const { return m_error; }

    private:
        std::optional<T> m_value;
        Error m_error;
    };

    // How long one step (connecting, one question to the server) may take before it counts as failed with
    // code 8 (timeout). A server that hangs therefore blocks the caller for a bounded time only.
    static constexpr std::chrono::milliseconds defaultTimeout{3000};

    // Reads the name of the source the server records from by default, over a short-lived connection of its
    // own, and blocks the caller until answered. An empty name means the server has no microphone: it has no
    // default source, or its default is only the monitor of an output (which is the speakers' loopback, not a
    // microphone). Fails when the server cannot be reached (it is never started on demand) or does not
    // answer within timeout per step.
    static Result<QString> readDefaultSource(std::chrono::milliseconds timeout = defaultTimeout);

    explicit MicrophoneWatcher(QObject* parent = nullptr);
    // Stops watching first, so no server thread outlives the object.
    ~MicrophoneWatcher() override;

    // Connects to the server, subscribes to changes of its sources, their recording streams and its defaults,
    // and checks that the source named sourceName exists. From then on sourceMayHaveChanged is emitted (on
    // this object's thread) after changes on the server, until stop or a lost connection. Returns the error
    // and stays stopped when the server is unreachable, refuses, or has no such source. A watcher already
    // watching is stopped first.
    std::optional<Error> start(const QString& sourceName, std::chrono::milliseconds timeout = defaultTimeout);

    // Ends the subscription and closes the connection. When it returns, the server's thread has ended and no
    // signal of the ended watch is still queued. Stopping a stopped watcher does nothing.
    void stop();

    bool isWatching() const { return m_connection != nullptr; }
    QString sourceName() const { return m_sourceName; }

    // A fresh read of whether the watched source is RUNNING, i.e. some client records from it. Blocks the
    // caller for one round trip to the server, at most timeout. Fails when not watching, when the
    // connection is gone, or when the source no longer exists.
    Result<bool> readSourceRunning(std::chrono::milliseconds timeout = defaultTimeout) const;

signals:
    // Something about the server's sources changed; the watched source's state may be different now. Changes
    // that arrive while a notification is still queued are folded into it.
    void sourceMayHaveChanged();
    // The connection broke while watching (the server exited, crashed or restarted). The watcher has already
    // stopped itself; start it again to resume.
    void connectionLost(const vantaro::platform::audio::MicrophoneWatcher::Error& error);

private:
    void postChange();
    void postConnectionLost(const Error& error);
    // Drops what the server's thread posted and has not been delivered; only once that thread has ended.
    void discardPostedNews();

    std::unique_ptr<MicrophoneWatcherConnection> m_connection;
    QString m_sourceName;
    // Set by the server's thread when it posts a change, cleared here just before the change is announced.
    std::atomic<bool> m_changePosted{false};
};

} // namespace vantaro::platform::audio
