#pragma once

#include <QDBusConnection>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace vantaro::tests {

// One object of another process's accessibility tree (AT-SPI over D-Bus): what a screen reader sees of a
// control. Every call is one or more blocking D-Bus calls to that process; an object that went away answers
// with empty values.
class AccessibleNode {
public:
    AccessibleNode() = default;
    AccessibleNode(QDBusConnection bus, QString service, QString path)
        : m_bus(std::move(bus)), m_service(std::move(service)), m_path(std::move(path)) {}

    bool isNull() const { return m_service.isEmpty(); }
    QString service() const { return m_service; }
    QString path() const { return m_path; }

    QString name() const;
    // "push button", "text", "label", "page tab", "check box", "frame", ...
    QString roleName() const;
    QList<AccessibleNode> children() const;
    // On screen: the object and all its ancestors are visible.
    bool isShowing() const;
    bool isEnabled() const;
    bool isChecked() const;
    // The object's text (a label's or an editor's content), line breaks as '\n'.
    QString text() const;
    // Position and size in screen coordinates.
    QRect extents() const;
    // What assistive technology could do with it: "Press", "Toggle", "SetFocus", ...
    QStringList actionNames() const;

    // Depth-first search below this object (itself included) for the first object that matches; objects that
    // are not showing, and everything below them, are skipped.
    std::optional<AccessibleNode> find(const std::function<bool(const AccessibleNode&)>& matches) const;
    std::optional<AccessibleNode> find(const QString& roleName, const QString& name) const;
    // Every showing object below this one for which matches holds.
    QList<AccessibleNode> findAll(const std::function<bool(const AccessibleNode&)>& matches) const;
    // One line per showing object, indented by depth: "role 'name' [text]", for failure messages.
    QString dump(int depth = 0) const;

private:
    QList<uint> states() const;
    bool isOnScreen() const;

    QDBusConnection m_bus{QString()};
    QString m_service;
    QString m_path;
};

} // namespace vantaro::tests
