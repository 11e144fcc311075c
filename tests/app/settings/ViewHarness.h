#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointF>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTest>

#include <memory>

namespace vantaro::tests {

// Loads one view of the Vantaro module into an offscreen window, finds its items by object name and
// drives them the way a user does: key presses into focused fields, mouse clicks on visible buttons.
class ViewHarness {
public:
    // Creates qrc:/Vantaro/<view>.qml and shows it filling a window of the given size.
    bool load(const QString& view, QString* error, int width = 900, int height = 1400) {
        m_engine = std::make_unique<QQmlEngine>();
        QQmlComponent component(m_engine.get(), QUrl(QStringLiteral("qrc:/Vantaro/%1.qml").arg(view)));
        QObject* object = component.create();
        auto* item = qobject_cast<QQuickItem*>(object);
        if (!item) {
            delete object;
            *error = component.errorString();
            return false;
        }
        m_window = std::make_unique<QQuickWindow>();
        m_window->resize(width, height);
        item->setParent(m_window.get());
        item->setParentItem(m_window->contentItem());
        item->setSize(QSizeF(width, height));
        m_window->show();
        return QTest::qWaitForWindowExposed(m_window.get());
    }

    void unload() {
        m_window.reset();
        m_engine.reset();
    }

    QQuickWindow* window() const { return m_window.get(); }

    QQuickItem* item(const char* name) const {
        return m_window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    QObject* object(const char* name) const {
        return m_window->findChild<QObject*>(QString::fromLatin1(name));
    }

    // Whether an item is shown: visible itself and through all its parents.
    static bool shown(const QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

    // Replaces a text field's content by typing: select all, delete, then the keys of text.
    void typeInto(QQuickItem* field, const QString& text) {
        field->forceActiveFocus();
        QMetaObject::invokeMethod(field, "selectAll");
        QTest::keyClick(m_window.get(), Qt::Key_Delete);
        for (const QChar c : text)
            QTest::keyClick(m_window.get(), c.toLatin1());
    }

    // A left click in the middle of item (which must be shown and inside the window).
    void click(QQuickItem* item) {
        const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::NoModifier, center.toPoint());
    }

private:
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
};

} // namespace vantaro::tests
