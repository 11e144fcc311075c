#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <memory>

namespace vantaro::tests {

// Writes an answer's head at once and its body one byte per interval, as a server does that holds a client
// with a trickle (every byte resets a limit on silence), then closes the connection. The timer belongs to the
// socket, so the drip ends when the client hangs up.
inline void writeDripping(QTcpSocket* socket, const QByteArray& head, const QByteArray& body,
                          std::chrono::milliseconds interval) {
    socket->write(head);
    auto* timer = new QTimer(socket);
    auto remaining = std::make_shared<QByteArray>(body);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, remaining] {
        if (remaining->isEmpty()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(remaining->left(1));
        remaining->remove(0, 1);
    });
    timer->start(interval);
}

} // namespace vantaro::tests
