/*
 * Runs the login and settings view tests in one process against one shared set of real peers. It
 * first points the XDG config, cache and runtime folders at a temporary home, then starts the
 * peers and points the update feed variable and the identity client at them. Both test classes run
 * in turn, the peers are stopped, and the exit code is 1 if either run reported failures.
 */
#include "LoginViewTest.h"
#include "SettingsViewTest.h"
#include "TestPeers.h"

#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityConfig.h"
#include "services/AuthService.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

namespace vantaro::tests {

namespace {
TestPeers* g_peers = nullptr;
}

// Valid only after main has set g_peers, which happens before either test class runs.
TestPeers& testPeers() {
    return *g_peers;
}

} // namespace vantaro::tests

using namespace vantaro::tests;

int main(int argc, char* argv[]) {
    // Private settings, cache and runtime folders before anything reads them.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    for (const char* folder : {"config", "cache", "runtime"})
        QDir(home.path()).mkpath(QString::fromLatin1(folder));
    // The XDG base directory specification requires the runtime folder to be accessible by its
    // owner alone.
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toUtf8());

    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    TestPeers peers;
    g_peers = &peers;
    QString error;
    // Short-circuits at the first peer that fails; the update server's start takes no error, so
    // error may be empty then.
    if (!peers.secrets.start(true, &error) || !peers.pulse.start(&error) || !peers.emulator.start(&error) ||
        !peers.updateServer.start()) {
        std::fprintf(stderr, "test peers did not start: %s\n", qPrintable(error));
        return 1;
    }
    // Set only after the server started, since its URL is known only then.
    qputenv("VANTARO_UPDATE_FEED_URL", peers.updateServer.url(QStringLiteral("/feed.xml")).toEncoded());

    vantaro::platform::identity::IdentityConfig config;
    config.projectId = peers.emulator.projectId();
    config.apiKey = QStringLiteral("test-api-key");
    config.emulatorHost = peers.emulator.host();
    vantaro::platform::identity::IdentityClient::defaultInstance().configure(config);
    vantaro::services::AuthService::shared().setupAuthStateListener();

    // Each test object lives in its own scope, so it is destroyed before the next one runs.
    int failures = 0;
    {
        LoginViewTest login;
        failures += QTest::qExec(&login, argc, argv);
    }
    {
        SettingsViewTest settings;
        failures += QTest::qExec(&settings, argc, argv);
    }

    // Stopped in the reverse of their start order.
    peers.updateServer.stop();
    peers.emulator.stop();
    peers.pulse.stop();
    peers.secrets.stop();
    return failures == 0 ? 0 : 1;
}
