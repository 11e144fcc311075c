/*
 * Runs a private dbus-daemon from a generated config in a fresh /tmp folder and, when asked, a
 * gnome-keyring-daemon on that bus, each as a QProcess child of this process. start() first calls
 * stop(), then writes the bus config and reads the address the daemon prints. It exports that
 * address as DBUS_SESSION_BUS_ADDRESS, launches the keyring and polls the bus through dbus-send
 * until org.freedesktop.secrets has an owner. stop() ends the keyring, then the bus, then deletes
 * the folder, and it runs on every failure path of start() and in the destructor.
 */
#include "SecretServiceSession.h"

#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace vantaro::tests {

// Ends both children and removes the folder, so no daemon or socket outlives the object.
SecretServiceSession::~SecretServiceSession() {
    stop();
}

bool SecretServiceSession::start(bool withKeyring, QString* error) {
    // Makes start() repeatable: any earlier bus, keyring and folder are torn down before new ones
    // are made.
    stop();
    // Each session gets its own folder from the XXXXXX template. The bus socket, the config, the
    // keyring's home and its log all live under it and vanish when m_dir is reset.
    m_dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/vantaro-secrets-XXXXXX"));
    const QString root = m_dir->path();
    QFile config(root + QStringLiteral("/bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
        *error = config.errorString();
        return false;
    }
    // No <servicedir>: nothing is started on demand, so the only Secret Service is the one started here.
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(root)
            .toUtf8());
    config.close();

    m_bus = std::make_unique<QProcess>();
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    // --print-address=1 makes the daemon print its address on standard output. This waits up to 30
    // s for a complete line, and stops early if the daemon exits.
    const QDeadlineTimer busDeadline(30000);
    while (!m_bus->canReadLine() && !busDeadline.hasExpired() && m_bus->state() != QProcess::NotRunning)
        m_bus->waitForReadyRead(200);
    // An empty line means the daemon exited or timed out before printing; its standard error
    // becomes the message.
    m_address = QString::fromUtf8(m_bus->readLine()).trimmed();
    if (m_address.isEmpty()) {
        *error = QStringLiteral("dbus-daemon did not start: ") +
                 QString::fromLocal8Bit(m_bus->readAllStandardError());
        stop();
        return false;
    }
    // Set in this process's own environment, so session-bus clients created from now on reach this
    // bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    if (!withKeyring)
        return true;

    const QString runtime = root + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    // Owner-only access (0700) on the folder used as the keyring's XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    // HOME and XDG_DATA_HOME point into the session folder, so whatever the keyring stores there
    // is deleted with it.
    env.insert(QStringLiteral("HOME"), root);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    m_keyring = std::make_unique<QProcess>();
    m_keyring->setProcessEnvironment(env);
    m_keyring->setProcessChannelMode(QProcess::MergedChannels);
    // Output and errors are merged into keyring.log, which becomes the error text if the Secret
    // Service never appears.
    m_keyring->setStandardOutputFile(root + QStringLiteral("/keyring.log"));
    m_keyring->start(
        QStringLiteral("gnome-keyring-daemon"),
        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    // This only confirms the program was launched; readiness is checked by the name polling below.
    if (!m_keyring->waitForStarted(30000)) {
        *error = QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring->errorString();
        stop();
        return false;
    }
    // --unlock reads the login keyring's password from standard input; without it the keyring would prompt.
    m_keyring->write("vantaro-test");
    m_keyring->waitForBytesWritten(10000);
    // Closing standard input marks the end of the password.
    m_keyring->closeWriteChannel();
    const QDeadlineTimer deadline(30000);
    // Polls every 100 ms for up to 30 s, and gives up at once if the keyring process has exited.
    while (!nameHasOwner(QStringLiteral("org.freedesktop.secrets"))) {
        if (deadline.hasExpired() || m_keyring->state() == QProcess::NotRunning) {
            QFile log(root + QStringLiteral("/keyring.log"));
            log.open(QIODevice::ReadOnly);
            *error = QStringLiteral("gnome-keyring-daemon did not serve the Secret Service: ") +
                     QString::fromLocal8Bit(log.readAll());
            stop();
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

void SecretServiceSession::stop() {
    // Keyring first, then bus, each given 10 s by stopChildProcess; the folder goes last, once no
    // process uses it.
    stopChildProcess(m_keyring, 10000);
    stopChildProcess(m_bus, 10000);
    m_dir.reset();
}

// Asks the bus daemon itself, through dbus-send with the environment pointed at this bus, whether
// the name is owned. The reply is text, so it looks for "boolean true". A query still running
// after 10 s counts as no owner.
bool SecretServiceSession::nameHasOwner(const QString& name) const {
    QProcess query;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    query.setProcessEnvironment(env);
    query.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                 QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name});
    if (!query.waitForFinished(10000))
        return false;
    return QString::fromUtf8(query.readAllStandardOutput()).contains(QStringLiteral("boolean true"));
}

} // namespace vantaro::tests
