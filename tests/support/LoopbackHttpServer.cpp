/*
 * Serves fixed responses over HTTP/1.1 on loopback for tests, keyed by exact request path.
 * handleConnection gives each socket a shared buffer and answers once the header block is
 * complete, without reading any body. A GET on a registered path returns its Response, and
 * anything else gets a plain-text 404. Every requested path is recorded in order. serve and
 * redirect fill the route table, clear empties both the table and the record, and stop closes the
 * listener and aborts the child sockets.
 */
#include "LoopbackHttpServer.h"

#include "DrippingWrite.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

namespace vantaro::tests {

namespace {

// Only these statuses get their phrase; any other, such as 403, goes out as "403 Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::handleConnection);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

// With port 0 the system picks one, and m_port stores the actual port so url() works after start.
bool LoopbackHttpServer::start(quint16 port) {
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return false;
    m_port = m_server.serverPort();
    return true;
}

// Sockets are found as children because handleConnection parents each one to this server. abort
// drops them without sending pending data, and deleteLater leaves the deletion to the event loop.
void LoopbackHttpServer::stop() {
    m_server.close();
    const auto sockets = findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        socket->abort();
        socket->deleteLater();
    }
}

QUrl LoopbackHttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void LoopbackHttpServer::serve(const QString& path, Response response) {
    // Serving the same path again replaces its earlier response.
    m_routes.insert(path, std::move(response));
}

// Status stays 200 and no extra headers are added.
void LoopbackHttpServer::serve(const QString& path, const QByteArray& body, const QByteArray& contentType) {
    Response response;
    response.body = body;
    response.contentType = contentType;
    serve(path, response);
}

void LoopbackHttpServer::redirect(const QString& path, const QUrl& location) {
    Response response;
    response.status = 302;
    // The location is written in encoded form, so non-ASCII characters go out percent-escaped.
    response.headers.append("Location: " + location.toEncoded());
    serve(path, response);
}

void LoopbackHttpServer::clear() {
    m_routes.clear();
    m_requested.clear();
}

void LoopbackHttpServer::handleConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // The buffer is shared with the lambda so it lasts as long as the connection's readyRead
        // handler.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // Only the end of the headers is waited for; a request body is never read.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // "GET /a HTTP/1.1" splits into three words with /a second; a request line without a
            // space gives an empty path.
            const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
            buffer->clear();
            // A query string stays part of the path, so /a?x=1 matches only a route registered
            // with that exact text.
            const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
            m_requested.append(path);
            Response response;
            // Methods other than GET get 404 even on a registered path, but their path is still
            // recorded.
            if (requestLine.value(0) == "GET" && m_routes.contains(path)) {
                response = m_routes.value(path);
            } else {
                response.status = 404;
                response.body = "not found";
                response.contentType = "text/plain";
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                              reasonPhrase(response.status) + "\r\n";
            head += "Content-Type: " + response.contentType + "\r\n";
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
            head += "Connection: close\r\n";
            // Extra headers, such as the Location from redirect, follow the fixed ones.
            for (const QByteArray& header : response.headers)
                head += header + "\r\n";
            head += "\r\n";
            // Dripping sends the head at once and hands the body to writeDripping; otherwise both
            // are written and the socket is closed.
            if (response.dripIntervalMs > 0) {
                writeDripping(socket, head, response.body,
                              std::chrono::milliseconds(response.dripIntervalMs));
                return;
            }
            socket->write(head);
            socket->write(response.body);
            socket->disconnectFromHost();
        });
    }
}

} // namespace vantaro::tests
