#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;
class QScreen;

namespace vantaro::platform::ui {

// A small floating panel above the normal windows: frameless, transparent, always on top, on every virtual
// desktop where the window manager supports it, never taking the keyboard focus nor raising the application's
// other windows. Its content is a QML component (an Item) created in `engine` with initial properties. It is
// placed centred at the top of the primary screen's available area, `gap` pixels below its top edge; with no
// screen at the origin. Closing it destroys its window.
class FloatingPanel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY closed)
public:
    struct Options {
        QSize size;
        int gap = 0;
        bool shadow = true;   // hint to the content; a panel draws its own shadow, if any
        bool movable = false; // the content may call startSystemMove() on presses of its background
    };

    FloatingPanel(QQmlEngine& engine, const QUrl& component, const QVariantMap& initialProperties,
                  const Options& options, QObject* parent = nullptr);
    ~FloatingPanel() override;

    // Shows the panel without activating it. Returns false (and logs) when its content failed to load.
    bool orderFront();
    void close();
    bool isOpen() const;
    const Options& options() const { return m_options; }

    QQuickWindow* window() const;
    // The content item (the component's root), for tests and owners that bind to it.
    QObject* content() const;

    // Where a panel of `size` goes: centred horizontally in `available`, its top `gap` below available's top.
    static QRect placement(const QRect& available, QSize size, int gap);
    // The primary screen's available geometry, or an empty rectangle at the origin without a screen.
    static QRect availableGeometry();

signals:
    void closed();

private:
    void stickToAllDesktops();

    Options m_options;
    QPointer<QQuickWindow> m_window;
    QObject* m_content = nullptr;
};

} // namespace vantaro::platform::ui
