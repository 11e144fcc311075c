#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace vantaro::tests {

// A loopback HTTP peer that speaks like the identity service but answers what a test scripts: the service's
// refusals the emulator never sends (TOO_MANY_ATTEMPTS_TRY_LATER, CREDENTIAL_TOO_OLD_LOGIN_AGAIN), broken
// answers and silence. Runs on the thread that creates it; requests are answered from its event loop.
class IdentityFaultServer : public QObject {
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QByteArray body;
        bool silent = false;     // keep the connection open and never answer
        int dripIntervalMs = 0;  // when non-zero, send the body one byte per this many milliseconds
        qsizetype cutAfter = -1; // when >= 0, announce the whole body but send only this many bytes of it
    };
    struct Request {
        QByteArray method;
        QByteArray target; // path and query
        QByteArray body;
    };

    explicit IdentityFaultServer(QObject* parent = nullptr);

    bool listen();
    // "127.0.0.1:<port>", usable as the client's emulator host.
    QString host() const;

    // The reply for requests whose target contains endpoint ("accounts:delete", "securetoken", ...);
    // unscripted requests get 404 with an error body.
    void script(const QString& endpoint, const Reply& reply) { m_script.insert(endpoint, reply); }
    // A service error answer: HTTP 400 with {"error":{"code":400,"message":message}}.
    static Reply serviceError(const QString& message);
    // A successful sign-in/sign-up answer for an account.
    static Reply signedIn(const QString& uid, const QString& email, int expiresInSeconds = 3600);

    const QList<Request>& requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    QMap<QString, Reply> m_script;
    QList<Request> m_requests;
};

} // namespace vantaro::tests
