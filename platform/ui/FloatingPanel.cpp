/*
 * Shows a QML item in its own small top-level window that floats above others without taking
 * focus. The constructor loads the component, builds a frameless transparent QQuickWindow sized by
 * the options and placed by placement() over availableGeometry(), and reparents the item into it.
 * If loading fails, m_window stays null, so orderFront() returns false and isOpen() is false.
 * orderFront() marks the window sticky on X11 and shows it without activating it. close(), which
 * the destructor also calls, drops both pointers, closes the window, schedules its deletion and
 * emits closed() once.
 */
#include "platform/ui/FloatingPanel.h"

#include "platform/console/Console.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <cstdlib>
#include <cstring>

#ifdef VANTARO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace vantaro::platform::ui {

FloatingPanel::FloatingPanel(QQmlEngine& engine, const QUrl& component, const QVariantMap& initialProperties,
                             const Options& options, QObject* parent)
    : QObject(parent), m_options(options) {
    QQmlComponent loader(&engine, component);
    // createWithInitialProperties runs only on a ready component. errorString() covers both load
    // errors and a failed creation, and a root that is not an Item is deleted.
    QObject* root = loader.isReady() ? loader.createWithInitialProperties(initialProperties) : nullptr;
    auto* item = qobject_cast<QQuickItem*>(root);
    if (!item) {
        printLine(QStringLiteral("❌ [FloatingPanel] Could not create %1: %2")
                      .arg(component.toString(), loader.errorString().trimmed()));
        delete root;
        return;
    }
    auto* window = new QQuickWindow;
    window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::WindowDoesNotAcceptFocus);
    window->setColor(Qt::transparent);
    window->setGeometry(placement(availableGeometry(), options.size, options.gap));
    item->setParentItem(window->contentItem());
    item->setSize(options.size);
    // C++ ownership keeps the QML engine's garbage collector from deleting the item. With the
    // window as its QObject parent, it is destroyed together with the window.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    item->setParent(window);
    // m_window is a QPointer, so if the window is destroyed elsewhere it reads as null and the
    // panel counts as closed.
    m_window = window;
    m_content = item;
}

FloatingPanel::~FloatingPanel() {
    close();
}

QRect FloatingPanel::placement(const QRect& available, QSize size, int gap) {
    if (available.isEmpty())
        return QRect(QPoint(0, 0), size);
    // For an available area at (0, 25) that is 1920 wide, a 400×80 panel and a gap of 12: x =
    // (1920 − 400) / 2 = 760 and y = 25 + 12 = 37.
    const int x = available.x() + (available.width() - size.width()) / 2;
    return QRect(QPoint(x, available.y() + gap), size);
}

QRect FloatingPanel::availableGeometry() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

bool FloatingPanel::orderFront() {
    if (!m_window)
        return false;
    stickToAllDesktops();
    // show() without requestActivate(): the panel appears above the others without taking the focus.
    m_window->show();
    return true;
}

void FloatingPanel::close() {
    if (!m_window)
        return;
    QQuickWindow* window = m_window;
    // Both pointers are cleared before closing, so a second call to close(), from a closed()
    // handler or from the destructor, returns early and closed() is emitted once.
    m_window = nullptr;
    m_content = nullptr;
    window->close();
    // deleteLater defers destruction to the event loop, so the window and its content stay valid
    // until the current call stack returns.
    window->deleteLater();
    emit closed();
}

bool FloatingPanel::isOpen() const {
    return m_window != nullptr;
}

QQuickWindow* FloatingPanel::window() const {
    return m_window;
}

QObject* FloatingPanel::content() const {
    return m_content;
}

// X11 window managers keep a window on every desktop when its _NET_WM_DESKTOP is 0xFFFFFFFF and its state
// says sticky; both are read when the window is mapped. Other platforms have no such notion that Qt exposes.
void FloatingPanel::stickToAllDesktops() {
#ifdef VANTARO_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // The interface is null when Qt does not run on the xcb platform, so everywhere else the panel
    // is shown without these properties.
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    auto atom = [connection](const char* name) {
        // Each atom costs a blocking round trip to the X server; when there is no reply,
        // XCB_ATOM_NONE is used.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        return value;
    };
    // winId() creates the native window if needed, so the properties are set before show() maps
    // it.
    const auto window = static_cast<xcb_window_t>(m_window->winId());
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL,
                        32, 1, &allDesktops);
    const xcb_atom_t sticky = atom("_NET_WM_STATE_STICKY");
    // APPEND adds the sticky state to whatever _NET_WM_STATE already lists instead of replacing
    // it.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                        &sticky);
    // The requests are buffered until flushed; flushing sends them before the following show()
    // maps the window.
    xcb_flush(connection);
#endif
}

} // namespace vantaro::platform::ui
