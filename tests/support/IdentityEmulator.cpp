/*
 * Runs the identity service's local auth emulator as a child process for tests and talks to it
 * over blocking HTTP on loopback. start writes a config naming three reserved loopback ports into
 * a private temporary folder, launches the CLI there with its output going to a log file, and
 * polls the root endpoint until it reports ready. stop signals the recorded PID and waits for it
 * to end. Every helper goes through request, which builds the URL from host() and the project ID
 * saved by start, so start must succeed before any helper is used.
 */
#include "IdentityEmulator.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace vantaro::tests {

namespace {

// Signal 0 sends nothing and only checks that the PID exists and can be signalled; non-positive
// PIDs count as dead, since kill with 0 or a negative PID would address a process group.
bool processAlive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

// An empty or non-JSON body, or a JSON array, yields an empty object, so callers can chain value()
// without checks.
QJsonObject IdentityEmulator::Response::json() const {
    return QJsonDocument::fromJson(body).object();
}

// Stopping here signals the emulator even when a test never calls stop itself.
IdentityEmulator::~IdentityEmulator() {
    stop();
}

QString IdentityEmulator::packageDir() {
    // A non-empty variable overrides the compiled-in source path.
    const QString fromEnvironment = qEnvironmentVariable("VANTARO_IDENTITY_EMULATOR_DIR");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(VANTARO_SOURCE_DIR "/tests/identity-emulator");
}

QString IdentityEmulator::host() const {
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

bool IdentityEmulator::isRunning() const {
    return processAlive(m_pid);
}

bool IdentityEmulator::start(QString* error, const QString& projectId) {
    // Stopping first lets start be called again: any earlier emulator is ended before the folder
    // and the port reservations are replaced.
    stop();
    m_projectId = projectId;
    const QString firebase = packageDir() + QStringLiteral("/node_modules/.bin/firebase");
    // error is written without a null check, so callers must pass a valid pointer.
    if (!QFile::exists(firebase)) {
        *error = QStringLiteral("%1 is missing: run scripts/identity-emulator.sh install").arg(firebase);
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/vantaro-identity-XXXXXX"));
    // Each of the three slots gets a fresh reservation, and a port of 0 is taken as failure.
    for (std::unique_ptr<ReservedPort>& port : m_ports) {
        port = std::make_unique<ReservedPort>();
        if (port->port() == 0) {
            *error = QStringLiteral("no free loopback port for the emulator");
            return false;
        }
    }
    // Slot 0 is the service port that host() reports; slots 1 and 2 only go into the config file.
    m_port = m_ports[0]->port();
    const quint16 hubPort = m_ports[1]->port();
    const quint16 loggingPort = m_ports[2]->port();
    const QString config = m_dir->filePath(QStringLiteral("firebase.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // The config binds the auth, hub and logging endpoints to loopback on the reserved ports and
    // disables the UI; with ports 40001, 40002 and 40003 the auth entry reads "port":40001.
    file.write(
        QStringLiteral(R"({"emulators":{"auth":{"host":"127.0.0.1","port":%1},"ui":{"enabled":false},)"
                       R"("hub":{"host":"127.0.0.1","port":%2},"logging":{"host":"127.0.0.1","port":%3}}})")
            .arg(m_port)
            .arg(hubPort)
            .arg(loggingPort)
            .toUtf8());
    file.close();

    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CI"), QStringLiteral("1"));
    env.insert(QStringLiteral("NO_UPDATE_NOTIFIER"), QStringLiteral("1"));
    // The CLI keeps its own settings under the configuration folder; keep them out of the user's home.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    // An inherited FIREBASE_AUTH_EMULATOR_HOST is removed from the child's environment.
    env.remove(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"));
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_dir->path());
    // Merged channels plus an output file put stdout and stderr into emulator.log, which start
    // reads back for its error message on failure.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("emulator.log")));
    m_process->start(firebase,
                     {QStringLiteral("emulators:start"), QStringLiteral("--only"), QStringLiteral("auth"),
                      QStringLiteral("--project"), projectId, QStringLiteral("--config"), config});
    // This only confirms that the CLI launched; readiness is checked by the loop below.
    if (!m_process->waitForStarted(30000)) {
        *error = QStringLiteral("the emulator did not start: ") + m_process->errorString();
        return false;
    }
    // The PID is kept apart from m_process because stop and isRunning signal it directly with
    // kill.
    m_pid = m_process->processId();

    // A loaded CI machine can take much longer than the usual few seconds.
    const QDeadlineTimer deadline(120000);
    // Polls every 200 ms for up to 120 s, and leaves the loop early when the process has died, so
    // the log is reported at once.
    while (!deadline.hasExpired()) {
        if (!isRunning())
            break;
        // Before the server listens, request returns status 0, which fails the check and leads to
        // another try.
        const Response response = request("GET", QStringLiteral("/"));
        // Ready means HTTP 200 and an authEmulator object whose ready field is true; a missing key
        // compares unequal, so the loop keeps polling.
        if (response.status == 200 &&
            response.json().value(QStringLiteral("authEmulator")).toObject().value(QStringLiteral("ready")) ==
                QJsonValue(true))
            return true;
        QThread::msleep(200);
    }
    // On a timeout or an early exit the whole log becomes part of error, and stop then ends
    // whatever process is left.
    QFile log(m_dir->filePath(QStringLiteral("emulator.log")));
    log.open(QIODevice::ReadOnly);
    *error =
        QStringLiteral("the identity emulator did not become ready: ") + QString::fromUtf8(log.readAll());
    stop();
    return false;
}

// Sends SIGTERM and waits up to 15 s, then SIGKILL and up to 5 s more. Resetting m_pid to 0 makes
// a second call skip the signals, and m_process is dropped either way.
void IdentityEmulator::stop() {
    if (m_pid > 0) {
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
        if (m_process && !m_process->waitForFinished(15000))
            ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        if (m_process)
            m_process->waitForFinished(5000);
        m_pid = 0;
    }
    m_process.reset();
}

// Each call makes its own QNetworkAccessManager and runs a nested event loop until the reply
// finishes, so the caller blocks. A refused connection or a timeout gives status 0, because the
// status attribute is then empty.
IdentityEmulator::Response IdentityEmulator::request(const QByteArray& verb, const QString& path,
                                                     const QByteArray& body, const QByteArray& contentType) {
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://") + host() + path));
    request.setTransferTimeout(30000);
    // Content-Type is only set when there is a body, so a plain GET or DELETE goes out without it.
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // The emulator's own helper endpoints want an administrator's token; any value does.
    request.setRawHeader("Authorization", "Bearer owner");
    // sendCustomRequest takes the verb as given, which covers PATCH and DELETE with a body.
    QNetworkReply* reply = network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The check covers a reply that finished before the connection was made; exec would otherwise
    // wait for a signal that has already fired.
    if (!reply->isFinished())
        loop.exec();
    Response response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    delete reply;
    return response;
}

// Only HTTP 200 counts as success; no answer (status 0) is failure.
bool IdentityEmulator::deleteAllAccounts() {
    return request("DELETE", QStringLiteral("/emulator/v1/projects/%1/accounts").arg(m_projectId)).status ==
           200;
}

// The two bodies differ only in the boolean sent for enableImprovedEmailPrivacy.
bool IdentityEmulator::setEmailEnumerationProtection(bool enabled) {
    const QByteArray body = enabled ? R"({"emailPrivacyConfig":{"enableImprovedEmailPrivacy":true}})"
                                    : R"({"emailPrivacyConfig":{"enableImprovedEmailPrivacy":false}})";
    return request("PATCH", QStringLiteral("/emulator/v1/projects/%1/config").arg(m_projectId), body)
               .status == 200;
}

// Gives an empty object when the emulator does not answer or its body is not a JSON object.
QJsonObject IdentityEmulator::oobCodes() {
    return request("GET", QStringLiteral("/emulator/v1/projects/%1/oobCodes").arg(m_projectId)).json();
}

// The JSON body is sent compact under the emulator's identitytoolkit path prefix, with the key
// query parameter fixed at test and returnSecureToken set to true.
IdentityEmulator::Response IdentityEmulator::signUp(const QString& email, const QString& password) {
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    return request("POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test"),
                   QJsonDocument(body).toJson(QJsonDocument::Compact));
}

} // namespace vantaro::tests
