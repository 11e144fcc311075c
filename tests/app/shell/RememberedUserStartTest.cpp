#include "app/VantaroApp.h"
#include "platform/identity/IdentityClient.h"
#include "platform/identity/IdentityConfig.h"
#include "services/AuthService.h"

#include "IdentityEmulator.h"
#include "SecretServiceSession.h"
#include "ShellHome.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::app::VantaroApp;
using vantaro::platform::identity::IdentityClient;
using vantaro::platform::identity::IdentityConfig;
using vantaro::services::AuthService;
using vantaro::tests::findInWindow;
using vantaro::tests::IdentityEmulator;
using vantaro::tests::SecretServiceSession;

namespace {

constexpr int kWaitMs = 60000;

} // namespace

// The next launch of a user who signed in before: start-up takes the remembered sign-in over at once, so the
// first content of the window is the main window, with the onboarding sheet while it is not completed.
class RememberedUserStartTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    SecretServiceSession m_secrets;
    IdentityEmulator m_emulator;

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        vantaro::tests::useThrowAwayHome(m_home);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QString error;
        QVERIFY2(m_secrets.start(true, &error), qPrintable(error));
        QVERIFY2(m_emulator.start(&error), qPrintable(error));
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", m_emulator.host().toUtf8());
    }

    void cleanupTestCase() {
        m_emulator.stop();
        m_secrets.stop();
    }

    void rememberedUserSeesTheMainWindowAtOnce() {
        // The earlier run: an account created with the bundled configuration, remembered in the Secret
        // Service.
        {
            QString error;
            const std::optional<IdentityConfig> config = IdentityConfig::bundled(&error);
            QVERIFY2(config, qPrintable(error));
            IdentityClient earlier;
            earlier.configure(*config);
            bool done = false;
            std::optional<vantaro::platform::identity::IdentityError> failure;
            earlier.createUser(QStringLiteral("returning@example.com"), QStringLiteral("secret1"),
                               [&](std::optional<vantaro::platform::identity::IdentityError> e) {
                                   failure = e;
                                   done = true;
                               });
            QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
            QVERIFY(!failure);
            // The keychain write lands in the background; the next launch comes after it.
            QTest::qWait(1000);
        }

        VantaroApp app;
        QVERIFY(!app.start());
        // Signed in before any event was processed, i.e. before the first window content is built.
        QVERIFY(app.isAuthenticated());
        QCOMPARE(AuthService::shared().currentUserEmail(), QStringLiteral("returning@example.com"));

        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(&app)}});
        engine.load(QUrl(QStringLiteral("qrc:/Vantaro/Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        auto* loader = findInWindow<QObject>(window, "rootContent");
        QVERIFY(loader);
        auto* first = loader->property("item").value<QObject*>();
        QVERIFY(first);
        QCOMPARE(first->objectName(), QStringLiteral("contentView"));
        QVERIFY(!findInWindow<QObject>(window, "loginView"));
        // The onboarding was never completed: it opens over the main window at this launch too.
        auto* sheet = findInWindow<QObject>(window, "onboardingSheet");
        QTRY_VERIFY(sheet->property("opened").toBool());
        // The listener's own report of the same user changes nothing.
        QTest::qWait(1000);
        QCOMPARE(loader->property("item").value<QObject*>(), first);
    }
};

QTEST_MAIN(RememberedUserStartTest)
#include "RememberedUserStartTest.moc"
