#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "ReservedPort.h"

#include <array>
#include <memory>

namespace vantaro::tests {

// The identity service's local emulator (the auth emulator of the pinned firebase-tools in
// tests/identity-emulator), run on free loopback ports in a private folder and stopped by its PID.
// The npm packages must be installed (tests/identity-emulator/node_modules; scripts/identity-emulator.sh
// install does it, the CTest fixture "identity_emulator_install" runs that).
class IdentityEmulator {
public:
    struct Response {
        int status = 0; // 0: no answer
        QByteArray body;
        QJsonObject json() const;
    };

    IdentityEmulator() = default;
    ~IdentityEmulator();
    IdentityEmulator(const IdentityEmulator&) = delete;
    IdentityEmulator& operator=(const IdentityEmulator&) = delete;

    // Starts the emulator for projectId and waits (up to two minutes) until it reports ready. Returns false
    // with error set (the emulator's log included) otherwise.
    bool start(QString* error, const QString& projectId = QStringLiteral("demo-vantaro"));
    // SIGTERM to the emulator's PID, then waits until it is gone (SIGKILL after 15 s). Safe to call twice.
    void stop();
    bool isRunning() const;

    // "127.0.0.1:<port>", the value for FIREBASE_AUTH_EMULATOR_HOST.
    QString host() const;
    QString projectId() const { return m_projectId; }

    // Emulator test helpers.
    bool deleteAllAccounts();
    // Turns e-mail enumeration protection on or off (on: wrong password and unknown e-mail both answer
    // INVALID_LOGIN_CREDENTIALS, and reset mail to an unknown address succeeds).
    bool setEmailEnumerationProtection(bool enabled);
    // The out-of-band codes (reset mails) the emulator has "sent", as its JSON lists them.
    QJsonObject oobCodes();
    // Creates an account directly, for tests that need one to exist; returns its refresh token's answer.
    Response signUp(const QString& email, const QString& password);

    // One HTTP request to the emulator (blocking, 30 s time-out).
    Response request(const QByteArray& verb, const QString& path, const QByteArray& body = QByteArray(),
                     const QByteArray& contentType = "application/json");

    // The folder holding package.json and node_modules.
    static QString packageDir();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    // The service's, the hub's and the logging endpoint's ports, held while the emulator may bind them.
    std::array<std::unique_ptr<ReservedPort>, 3> m_ports;
    quint16 m_port = 0;
    QString m_projectId;
};

} // namespace vantaro::tests
