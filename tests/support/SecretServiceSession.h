#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vantaro::tests {

// A private D-Bus session bus, optionally with an unlocked gnome-keyring serving the Secret Service on it,
// both stopped by their PIDs. The bus activates nothing on demand, so without the keyring there simply is no
// Secret Service. start() points this process's DBUS_SESSION_BUS_ADDRESS at the bus: call it before anything
// in the process connects to a session bus.
class SecretServiceSession {
public:
    SecretServiceSession() = default;
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    bool start(bool withKeyring, QString* error);
    void stop();

    QString busAddress() const { return m_address; }

private:
    bool nameHasOwner(const QString& name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_keyring;
    QString m_address;
};

} // namespace vantaro::tests
