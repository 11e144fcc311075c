#pragma once

#include "AccessibleNode.h"

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <memory>
#include <optional>

namespace vantaro::tests {

// The desktop's accessibility bus (at-spi2-core's bus launcher with its registry) on the current session bus,
// stopped by its PID; and the client side: the applications registered on it, as accessible trees.
// Start it after the session bus (DBUS_SESSION_BUS_ADDRESS) and before the applications to be read.
class AccessibilityBus {
public:
    AccessibilityBus() = default;
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // Starts the bus launcher, waits until it serves the bus address and connects to that bus. Returns false
    // with error set otherwise.
    bool start(QString* error);
    void stop();

    // The root of the registered application of that name (its Qt application name), if it is registered.
    std::optional<AccessibleNode> application(const QString& name) const;

private:
    std::unique_ptr<QProcess> m_launcher;
    QString m_connectionName;
};

} // namespace vantaro::tests
