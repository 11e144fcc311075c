#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace vantaro::tests {

// A small HTTP/1.1 server on 127.0.0.1 for tests: answers GET requests for the paths it was given, one
// request per connection, and 404 for everything else. Runs on the thread that owns it (the test's event
// loop), so tests wait with QTest::qWaitFor / QTRY_*.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        // Extra header lines ("Location: ...").
        QList<QByteArray> headers;
        // When non-zero, the body goes out one byte per this many milliseconds (the head at once).
        int dripIntervalMs = 0;
    };

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on a free loopback port (or on port, when given). Returns false when that fails.
    bool start(quint16 port = 0);
    // Stops listening and closes every open connection; a later request is refused.
    void stop();

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>" + path.
    QUrl url(const QString& path) const;

    void serve(const QString& path, Response response);
    void serve(const QString& path, const QByteArray& body, const QByteArray& contentType);
    // A 302 answer pointing at location.
    void redirect(const QString& path, const QUrl& location);
    void clear();

    // The paths requested so far, in order.
    QStringList requestedPaths() const { return m_requested; }

private:
    void handleConnection();

    QTcpServer m_server;
    quint16 m_port = 0;
    QHash<QString, Response> m_routes;
    QStringList m_requested;
};

} // namespace vantaro::tests
