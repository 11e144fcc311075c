/*
 * Scriptable loopback HTTP peer for testing how a client handles the identity service's errors and
 * its broken or stalled answers. Each accepted socket is parented to the server and handled by
 * serve. serve gathers bytes until a whole request with its Content-Length body has arrived,
 * records it in m_requests, and picks the scripted reply whose endpoint key the target contains.
 * That reply is then sent whole, dripped, truncated or withheld, and the socket is closed after a
 * normal answer.
 */
#include "IdentityFaultServer.h"

#include "DrippingWrite.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace vantaro::tests {

IdentityFaultServer::IdentityFaultServer(QObject* parent) : QObject(parent) {
    // The loop takes every connection waiting at this point, not just one.
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // Parenting ties any still-open sockets to this object's lifetime; a disconnected
            // socket deletes itself later.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool IdentityFaultServer::listen() {
    // Port 0 lets the system choose a free port, which host() reads back from serverPort.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString IdentityFaultServer::host() const {
    return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort());
}

IdentityFaultServer::Reply IdentityFaultServer::serviceError(const QString& message) {
    const QJsonObject error{{QStringLiteral("code"), 400}, {QStringLiteral("message"), message}};
    return Reply{400,
                 QJsonDocument(QJsonObject{{QStringLiteral("error"), error}}).toJson(QJsonDocument::Compact)};
}

// Tokens are built from the uid: uid u1 gives id-token-of-u1 and refresh-token-of-u1. expiresIn
// goes out as a string, so 3600 becomes "3600".
IdentityFaultServer::Reply IdentityFaultServer::signedIn(const QString& uid, const QString& email,
                                                         int expiresInSeconds) {
    const QJsonObject body{{QStringLiteral("localId"), uid},
                           {QStringLiteral("email"), email},
                           {QStringLiteral("idToken"), QStringLiteral("id-token-of-") + uid},
                           {QStringLiteral("refreshToken"), QStringLiteral("refresh-token-of-") + uid},
                           {QStringLiteral("expiresIn"), QString::number(expiresInSeconds)}};
    return Reply{200, QJsonDocument(body).toJson(QJsonDocument::Compact)};
}

void IdentityFaultServer::serve(QTcpSocket* socket) {
    // Collect one whole request (headers, then Content-Length bytes of body) before answering.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    // The bytes gathered so far are stored as a dynamic property on the socket, so each connection
    // carries its own buffer between readyRead calls.
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    qsizetype contentLength = 0;
    // Header lines still end in a carriage return, which trimmed removes. The name is matched
    // case-insensitively and 15 is the length of "content-length:", so "Content-Length: 12" gives
    // 12; no such header means no body.
    for (const QByteArray& line : lines)
        if (line.toLower().startsWith("content-length:"))
            contentLength = line.mid(15).trimmed().toLongLong();
    // With the headers ending at index 100 and a Content-Length of 12, at least 116 bytes must
    // have arrived before answering.
    if (buffer.size() < headerEnd + 4 + contentLength)
        return;
    // Clearing the buffer lets a later request on a still-open connection start fresh.
    socket->setProperty("buffer", QByteArray());
    // Method and target come from the first header line; missing parts become empty arrays.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    Request request{requestLine.value(0), requestLine.value(1), buffer.mid(headerEnd + 4, contentLength)};
    m_requests.append(request);

    // Every key is tried in QMap's sorted order and the last match wins: with the keys accounts
    // and accounts:delete, a target containing accounts:delete gets the second reply.
    Reply reply{404, serviceError(QStringLiteral("NOT_SCRIPTED")).body};
    for (auto it = m_script.constBegin(); it != m_script.constEnd(); ++it)
        if (request.target.contains(it.key().toUtf8()))
            reply = it.value();
    // A silent reply keeps the socket open with the request already recorded, so the client waits
    // until its own time-out.
    if (reply.silent)
        return;
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    response += "Content-Type: application/json; charset=UTF-8\r\n";
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    // The Content-Length header above still states the full size, so cutAfter 5 on a 20-byte body
    // announces 20 bytes and sends 5.
    const QByteArray body = reply.cutAfter >= 0 ? reply.body.left(reply.cutAfter) : reply.body;
    if (reply.dripIntervalMs > 0) {
        // This path returns without calling disconnectFromHost here.
        writeDripping(socket, response, body, std::chrono::milliseconds(reply.dripIntervalMs));
        return;
    }
    socket->write(response + body);
    // Connection: close and the disconnect give one request per connection; disconnectFromHost
    // waits for the written bytes to be sent before closing.
    socket->disconnectFromHost();
}

} // namespace vantaro::tests
