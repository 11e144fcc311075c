/*
 * Starts at-spi2-core's bus launcher, polls the session bus until the launcher's org.a11y.Bus
 * service hands out the accessibility bus address, and opens a private named connection to that
 * bus. `stop` asks the bus daemon for the registry's PID before disconnecting, then stops the
 * launcher and signals the registry. `application` reads the registry's root over the same
 * connection, so it returns nothing until `start` has succeeded.
 */
#include "AccessibilityBus.h"

#include "ChildProcess.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace vantaro::tests {

AccessibilityBus::~AccessibilityBus() {
    stop();
}

bool AccessibilityBus::start(QString* error) {
    // A second start first tears down any earlier launcher and connection, so repeated calls do
    // not leave processes behind.
    stop();
    QDBusConnection session = QDBusConnection::sessionBus();
    // `error` must point to a string, because every failure path writes to it.
    if (!session.isConnected()) {
        *error = QStringLiteral("no session bus: ") + session.lastError().message();
        return false;
    }
    m_launcher = std::make_unique<QProcess>();
    // Errors from the launcher go to the test's stderr; its stdout is dropped.
    m_launcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_launcher->setStandardOutputFile(QProcess::nullDevice());
    // --launch-immediately: the accessibility bus and its registry run from the start, not on the first ask.
    m_launcher->start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                      {QStringLiteral("--launch-immediately")});
    if (!m_launcher->waitForStarted(30000)) {
        *error = QStringLiteral("at-spi-bus-launcher did not start: ") + m_launcher->errorString();
        stop();
        return false;
    }
    QString address;
    const QDeadlineTimer deadline(60000);
    // Polls every 100 ms until an address arrives. It gives up at the 60 s deadline, or as soon as
    // the launcher has exited, because then no address can come. A single GetAddress call can
    // block for up to 15 s of that time.
    while (address.isEmpty()) {
        if (deadline.hasExpired() || m_launcher->state() == QProcess::NotRunning) {
            *error = QStringLiteral("the accessibility bus launcher serves no bus address");
            stop();
            return false;
        }
        if (session.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus"))) {
            const QDBusMessage reply =
                session.call(QDBusMessage::createMethodCall(
                                 QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                 QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                             QDBus::Block, 15000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                address = reply.arguments().constFirst().toString();
        }
        if (address.isEmpty())
            QThread::msleep(100);
    }
    // Qt keeps named connections in one table for the whole process, so the object's address is
    // part of the name; two instances never share or close each other's connection.
    m_connectionName = QStringLiteral("vantaro-a11y-") + QString::number(reinterpret_cast<quintptr>(this));
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_connectionName);
    if (!bus.isConnected()) {
        *error = QStringLiteral("cannot connect to the accessibility bus: ") + bus.lastError().message();
        stop();
        return false;
    }
    return true;
}

void AccessibilityBus::stop() {
    // The registry is started by the bus itself and would outlive it: ask the bus for its PID first.
    qint64 registry = 0;
    // GetConnectionUnixProcessID asks the bus daemon which process owns the registry's name. It
    // has to run before the disconnect below, because it goes over this same connection.
    if (!m_connectionName.isEmpty()) {
        const QDBusMessage reply =
            QDBusConnection(m_connectionName)
                .call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("GetConnectionUnixProcessID"))
                          << QStringLiteral("org.a11y.atspi.Registry"),
                      QDBus::Block, 15000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            registry = reply.arguments().constFirst().toLongLong();
    }
    if (!m_connectionName.isEmpty()) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connectionName.clear();
    }
    // The launcher ends its bus daemon as it goes; the registry leaves with the bus.
    stopChildProcess(m_launcher, 15000);
    // Only a PID that was actually reported is signalled; 0 means unknown, and kill(0) would hit
    // the whole process group.
    if (registry > 0)
        ::kill(static_cast<pid_t>(registry), SIGTERM);
}

// Not started, or already stopped, yields nothing. The registry root's children are the registered
// applications; if two share the name, the first in the registry's order wins.
std::optional<AccessibleNode> AccessibilityBus::application(const QString& name) const {
    if (m_connectionName.isEmpty())
        return std::nullopt;
    const QDBusConnection bus(m_connectionName);
    const AccessibleNode desktop(bus, QStringLiteral("org.a11y.atspi.Registry"),
                                 QStringLiteral("/org/a11y/atspi/accessible/root"));
    for (const AccessibleNode& app : desktop.children())
        if (app.name() == name)
            return app;
    return std::nullopt;
}

} // namespace vantaro::tests
