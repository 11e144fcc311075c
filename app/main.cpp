#include "app/VantaroApp.h"
#include "platform/console/Console.h"
#include "platform/store/ModelConfiguration.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSocketNotifier>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

namespace {

int quitSignalPipe[2] = {-1, -1};

// The desktop session ends the application with SIGTERM (SIGINT from a terminal, SIGHUP when the terminal it
// runs in closes): quit through the event loop, so that a running recording is kept and the meetings still
// waiting for their automatic save are written.
void quitOnSignals(QCoreApplication& application) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quitSignalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitSignalPipe[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        notifier->setEnabled(false);
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(quitSignalPipe[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = [](int) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(quitSignalPipe[0], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

// A start without its store ends, but not in silence: a desktop user sees no console, so the line also goes
// into a small window (with the store file's place), and the process ends when the user closes it.
int showStoreError(const QString& message, const QString& storeFile) {
    vantaro::platform::printLine(message);
    QQmlApplicationEngine engine;
    engine.setInitialProperties(
        {{QStringLiteral("message"), message}, {QStringLiteral("storeFile"), storeFile}});
    engine.load(QUrl(QStringLiteral("qrc:/Vantaro/StoreErrorWindow.qml")));
    if (!engine.rootObjects().isEmpty())
        QGuiApplication::exec();
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    quitOnSignals(application);
    QGuiApplication::setApplicationName(QStringLiteral("Vantaro"));
    QGuiApplication::setOrganizationName(QStringLiteral("Vantaro"));
    // The same look on every desktop.
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // Declared before the engine, so the views are gone before the store is released.
    vantaro::app::VantaroApp app;
    const QString storeFile = vantaro::platform::store::ModelConfiguration::defaultStoreFilePath();
    if (const auto storeError = app.start(storeFile)) {
        // Without its store the application could lose meetings; it does not start with an empty one.
        return showStoreError(vantaro::app::VantaroApp::fatalStoreMessage(*storeError), storeFile);
    }
    // A running recording is kept, and edits still waiting for the automatic save are written, before the
    // process ends.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &app, [&app] { app.prepareToQuit(); });

    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &application,
        [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(&app)}});
    engine.load(QUrl(QStringLiteral("qrc:/Vantaro/Main.qml")));
    return application.exec();
}
