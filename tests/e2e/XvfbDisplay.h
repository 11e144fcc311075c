#pragma once

#include <QPoint>
#include <QProcess>
#include <QString>

#include <memory>

namespace vantaro::tests {

// A private X server (Xvfb, on a display number it picks itself) with a compositor, so that the floating
// panels' transparency is drawn as on a desktop; both stopped by PID. Screenshots and XTEST input (the
// pointer and the keyboard of a user) go to this display.
class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Starts the server (1280x800, 24 bit) and the compositor; false with error set otherwise.
    bool start(QString* error);
    void stop();

    // ":N", the value for DISPLAY.
    QString display() const { return m_display; }

    // The whole screen as a PNG file.
    bool screenshot(const QString& path, QString* error) const;
    // A left click at a screen position.
    bool click(const QPoint& position, QString* error) const;
    // Types text on the keyboard into whatever has the focus.
    bool type(const QString& text, QString* error) const;
    // Presses a key combination, e.g. "ctrl+a".
    bool key(const QString& combination, QString* error) const;

private:
    bool run(const QString& program, const QStringList& arguments, QString* error) const;

    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_compositor;
    QString m_display;
};

} // namespace vantaro::tests
