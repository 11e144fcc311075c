/*
 * Runs a private X server and a compositor as child processes, then drives that display with
 * one-off external tools. start launches Xvfb, reads the display number it prints, and then
 * launches xcompmgr with DISPLAY set to that number. stop tears both processes down and clears the
 * display string. screenshot, click, type and key each call run, which starts a program on the
 * display and waits for it, so they need a successful start first.
 */
#include "XvfbDisplay.h"

#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

namespace vantaro::tests {

XvfbDisplay::~XvfbDisplay() {
    stop();
}

bool XvfbDisplay::start(QString* error) {
    // Stopping first means a repeated start tears down any earlier pair before the pointers are
    // replaced.
    stop();
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd: the server takes the first free display number and writes it to standard output once it
    // accepts clients, so parallel test runs never collide.
    m_server->start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp")});
    const QDeadlineTimer deadline(60000);
    // The loop ends on a complete line, after 60 seconds, or when the server exits. Waiting in 200
    // ms slices lets it notice an exit quickly.
    while (!m_server->canReadLine() && !deadline.hasExpired() && m_server->state() != QProcess::NotRunning)
        m_server->waitForReadyRead(200);
    const QString number = QString::fromUtf8(m_server->readLine()).trimmed();
    // An empty line means a timeout or an early exit. Standard error is read before stop discards
    // the process.
    if (number.isEmpty()) {
        *error =
            QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(m_server->readAllStandardError());
        stop();
        return false;
    }
    // A line "99" becomes ":99".
    m_display = QLatin1Char(':') + number;

    m_compositor = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_compositor->setProcessEnvironment(env);
    m_compositor->setStandardOutputFile(QProcess::nullDevice());
    m_compositor->setStandardErrorFile(QProcess::nullDevice());
    m_compositor->start(QStringLiteral("xcompmgr"), {});
    if (!m_compositor->waitForStarted(30000)) {
        *error = QStringLiteral("xcompmgr did not start: ") + m_compositor->errorString();
        stop();
        return false;
    }
    return true;
}

void XvfbDisplay::stop() {
    // The compositor is a client of the server, so it is stopped first.
    stopChildProcess(m_compositor, 15000);
    stopChildProcess(m_server, 15000);
    m_display.clear();
}

bool XvfbDisplay::run(const QString& program, const QStringList& arguments, QString* error) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // A timeout, a crash and a nonzero exit code all count as failure. The message joins Qt's
    // error string and the program's standard error.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + process.errorString() + QLatin1Char(' ') +
                 QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

bool XvfbDisplay::screenshot(const QString& path, QString* error) const {
    return run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}, error);
}

bool XvfbDisplay::click(const QPoint& position, QString* error) const {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QString::number(position.x()), QString::number(position.y()),
                QStringLiteral("click"), QStringLiteral("1")},
               error);
}

bool XvfbDisplay::type(const QString& text, QString* error) const {
    // The 40 ms delay goes between keystrokes.
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text}, error);
}

bool XvfbDisplay::key(const QString& combination, QString* error) const {
    return run(QStringLiteral("xdotool"), {QStringLiteral("key"), combination}, error);
}

} // namespace vantaro::tests
