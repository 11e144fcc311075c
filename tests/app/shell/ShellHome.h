#pragma once

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace vantaro::tests {

// A throw-away home for one test process: settings, data and runtime folders, set before anything reads
// them (the settings file, the store and the sound client's files all land inside).
inline void useThrowAwayHome(const QTemporaryDir& home) {
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
}

template <typename T = QQuickItem>
T* findInWindow(QQuickWindow* window, const char* name) {
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The main window as the root view shows it, over the store context modelContext; the QML is written as if
// it were the file qmlFile. None (with the errors on the console) when it cannot be made.
inline std::unique_ptr<QQuickWindow> openMainWindow(QQmlEngine& engine, QObject* modelContext,
                                                    const QString& qmlFile) {
    static const char* const kWindowQml = R"(
import QtQuick
import QtQuick.Controls
import Vantaro
ApplicationWindow {
    id: window
    required property QtObject modelContext
    width: 1000; height: 700; visible: true
    ContentView { anchors.fill: parent; modelContext: window.modelContext }
}
)";
    QQmlComponent component(&engine);
    component.setData(kWindowQml, QUrl::fromLocalFile(qmlFile));
    (void)QTest::qWaitFor([&] { return !component.isLoading(); }, 30000);
    if (!component.isReady()) {
        qWarning() << component.errors();
        return nullptr;
    }
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("modelContext"), QVariant::fromValue<QObject*>(modelContext)}}));
    if (!object)
        qWarning() << component.errors();
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (window)
        object.release();
    return std::unique_ptr<QQuickWindow>(window);
}

} // namespace vantaro::tests
