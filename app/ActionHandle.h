#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace vantaro::app {

// Hands a C++ action to a QML view: the view calls run().
class ActionHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the view models")
public:
    explicit ActionHandle(std::function<void()> action, QObject* parent = nullptr)
        : QObject(parent), m_action(std::move(action)) {}

    Q_INVOKABLE void run() {
        if (m_action)
            m_action();
    }

private:
    std::function<void()> m_action;
};

} // namespace vantaro::app
