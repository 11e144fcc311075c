#include "app/VantaroApp.h"
#include "platform/identity/IdentityClient.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/FetchDescriptor.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/AudioRecorder.h"
#include "services/AuthService.h"
#include "services/Meeting.h"
#include "services/MeetingStore.h"
#include "services/MicrophoneMonitorService.h"
#include "services/UpdateService.h"

#include "IdentityEmulator.h"
#include "PulseDaemon.h"
#include "SecretServiceSession.h"
#include "ShellHome.h"
#include "StdoutCapture.h"

#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::app::VantaroApp;
using vantaro::platform::UserDefaults;
using vantaro::services::AudioRecorder;
using vantaro::services::AuthService;
using vantaro::services::Meeting;
using vantaro::services::MicrophoneMonitorService;
using vantaro::tests::findInWindow;
using vantaro::tests::IdentityEmulator;
using vantaro::tests::PulseDaemon;
using vantaro::tests::SecretServiceSession;
using vantaro::tests::StdoutCapture;

namespace {

constexpr int kWaitMs = 60000;
const QString kOnboarding = QStringLiteral("hasCompletedOnboarding");

} // namespace

// A first launch: nobody signed in, empty settings. Start-up in its order, the root view's two branches and
// the onboarding sheet's rules over a real identity emulator, Secret Service and sound server.
class SignedOutStartTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    SecretServiceSession m_secrets;
    IdentityEmulator m_emulator;
    PulseDaemon m_pulse;
    std::unique_ptr<VantaroApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;

    QQuickWindow* window() const {
        return m_engine && !m_engine->rootObjects().isEmpty()
                   ? qobject_cast<QQuickWindow*>(m_engine->rootObjects().first())
                   : nullptr;
    }
    QString shownView() const {
        auto* loader = findInWindow<QObject>(window(), "rootContent");
        auto* item = loader ? loader->property("item").value<QObject*>() : nullptr;
        return item ? item->objectName() : QString();
    }
    QObject* sheet() const { return findInWindow<QObject>(window(), "onboardingSheet"); }
    bool sheetOpen() const { return sheet() && sheet()->property("opened").toBool(); }

    void signIn(const QString& email) {
        AuthService::shared().signIn(email, QStringLiteral("secret1"));
        QTRY_VERIFY_WITH_TIMEOUT(AuthService::shared().isAuthenticated(), kWaitMs);
        QTRY_COMPARE(shownView(), QStringLiteral("contentView"));
    }
    // The recording streams the sound server holds.
    int captureStreams() const {
        QString outputs;
        m_pulse.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")},
                      &outputs);
        return int(outputs.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
    }
    void signOut() {
        AuthService::shared().signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!AuthService::shared().isAuthenticated(), kWaitMs);
        QTRY_COMPARE(shownView(), QStringLiteral("loginView"));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_home.isValid());
        vantaro::tests::useThrowAwayHome(m_home);
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QString error;
        QVERIFY2(m_secrets.start(true, &error), qPrintable(error));
        QVERIFY2(m_emulator.start(&error), qPrintable(error));
        QVERIFY2(m_pulse.start(&error), qPrintable(error));
        // The bundled configuration names the demo project; the emulator of this test serves it.
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", m_emulator.host().toUtf8());
    }

    void cleanupTestCase() {
        m_engine.reset();
        m_app.reset();
        m_pulse.stop();
        m_emulator.stop();
        m_secrets.stop();
    }

    void startUpInOrder() {
        StdoutCapture console;
        m_app = std::make_unique<VantaroApp>();
        const auto failure = m_app->start();
        QVERIFY2(!failure, qPrintable(failure ? failure->description() : QString()));

        // The store is a file in the data folder.
        QVERIFY(QFileInfo::exists(m_home.filePath(QStringLiteral("data/Vantaro/default.store"))));
        QVERIFY(m_app->modelContext());
        // The five defaults are registered, never written to the settings file.
        const QVariantMap expected = {{"autoDeleteAudio", true},
                                      {"enableSpeakerDiarization", true},
                                      {"enableSummary", true},
                                      {"autoDetectMicrophone", true},
                                      {kOnboarding, false}};
        QCOMPARE(VantaroApp::registeredDefaults(), expected);
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QCOMPARE(UserDefaults::standard().value(it.key()).typeId(), int(QMetaType::Bool));
            QCOMPARE(UserDefaults::standard().value(it.key()), it.value());
            QVERIFY(!UserDefaults::standard().hasStoredValue(it.key()));
        }
        QVERIFY(!QFileInfo::exists(UserDefaults::standardFilePath()));
        for (const char* key : {"selectedLanguage", "userName", "customPrompt", "customRecordingFolder"})
            QVERIFY2(!UserDefaults::standard().value(key).isValid(), key);
        // A stored false wins over the registered true; removing it brings the true back.
        UserDefaults::standard().setValue(QStringLiteral("enableSpeakerDiarization"), false);
        QCOMPARE(UserDefaults::standard().value(QStringLiteral("enableSpeakerDiarization")), QVariant(false));
        UserDefaults::standard().removeValue(QStringLiteral("enableSpeakerDiarization"));
        QCOMPARE(UserDefaults::standard().value(QStringLiteral("enableSpeakerDiarization")), QVariant(true));

        // The identity client is configured and the listener installed: nobody is signed in.
        QVERIFY(vantaro::platform::identity::IdentityClient::defaultInstance().isConfigured());
        QVERIFY(AuthService::shared().authStateListener().has_value());
        QVERIFY(!m_app->isAuthenticated());
        QVERIFY(!m_app->hasCompletedOnboarding());
        QVERIFY(!m_app->showOnboarding());
    }

    void signedOutWindowShowsTheSignInView() {
        QVERIFY(m_app);
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->setInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(m_app.get())}});
        m_engine->load(QUrl(QStringLiteral("qrc:/Vantaro/Main.qml")));
        QVERIFY(window());
        QCOMPARE(shownView(), QStringLiteral("loginView"));
        QVERIFY(sheet());
        QTest::qWait(200);
        QVERIFY(!sheetOpen());
        QVERIFY(!MicrophoneMonitorService::shared().isMonitoring());
    }

    // Registration signs in: the main window replaces the sign-in view, the onboarding sheet opens over it
    // and the microphone monitor starts, because detection reads as the registered true.
    void firstSignInOpensTheOnboarding() {
        QVERIFY(window());
        QVERIFY(m_emulator.signUp(QStringLiteral("first@example.com"), QStringLiteral("secret1")).status ==
                200);
        signIn(QStringLiteral("first@example.com"));
        QTRY_VERIFY(sheetOpen());
        QVERIFY(m_app->showOnboarding());
        QVERIFY(MicrophoneMonitorService::shared().isMonitoring());
    }

    // The sheet holds the keyboard from the moment it opens: Tab goes round its own controls, Escape does
    // not end it, and nothing behind it (the main window's tabs and buttons) reacts to a key.
    void onboardingSheetHoldsTheKeyboard() {
        QVERIFY(sheetOpen());
        auto* sheetItem = qvariant_cast<QQuickItem*>(sheet()->property("contentItem"))->parentItem();
        QTRY_VERIFY(sheetItem->isAncestorOf(window()->activeFocusItem()));
        for (int i = 0; i < 8; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QVERIFY2(sheetItem->isAncestorOf(window()->activeFocusItem()),
                     qPrintable(window()->activeFocusItem()->objectName()));
        }
        QTest::keyClick(window(), Qt::Key_Escape);
        QTest::qWait(200);
        QVERIFY(sheetOpen());
        QVERIFY(m_app->showOnboarding());
        QVERIFY(!vantaro::services::UpdateService::isCreated());
        const QString screenshots =
            qEnvironmentVariable("VANTARO_BUILD_DIR", QDir::tempPath()) + "/screenshots";
        QDir().mkpath(screenshots);
        window()->grabWindow().save(screenshots + QStringLiteral("/onboarding-sheet-keyboard.png"));
    }

    void onboardingSettingOpensAndClosesTheSheet() {
        QVERIFY(sheetOpen());
        // Finishing the onboarding closes the sheet.
        UserDefaults::standard().setValue(kOnboarding, true);
        QTRY_VERIFY(!sheetOpen());
        QVERIFY(!m_app->showOnboarding());
        // "Repeat Tutorial": at once, over the main window that stays.
        UserDefaults::standard().setValue(kOnboarding, false);
        QTRY_VERIFY(sheetOpen());
        QCOMPARE(shownView(), QStringLiteral("contentView"));
        // A write of the same value is no change.
        UserDefaults::standard().setValue(kOnboarding, false);
        QVERIFY(sheetOpen());
    }

    // Closed in another way: the setting stays false and the sheet opens again when the main window next
    // comes on screen.
    void sheetClosedOtherwiseOpensAgainNextTime() {
        QVERIFY(sheetOpen());
        QMetaObject::invokeMethod(sheet(), "close");
        QTRY_VERIFY(!sheetOpen());
        QVERIFY(!m_app->showOnboarding());
        QCOMPARE(UserDefaults::standard().value(kOnboarding), QVariant(false));

        signOut();
        QTest::qWait(200);
        QVERIFY(!sheetOpen());
        signIn(QStringLiteral("first@example.com"));
        QTRY_VERIFY(sheetOpen());
    }

    void completedOnboardingShowsNoSheet() {
        UserDefaults::standard().setValue(kOnboarding, true);
        QTRY_VERIFY(!sheetOpen());
        signOut();
        // While signed out the setting neither opens nor closes anything.
        UserDefaults::standard().setValue(kOnboarding, false);
        UserDefaults::standard().setValue(kOnboarding, true);
        QTest::qWait(200);
        QVERIFY(!sheetOpen());
        QVERIFY(!m_app->showOnboarding());
        signIn(QStringLiteral("first@example.com"));
        QTest::qWait(500);
        QVERIFY(!sheetOpen());
        QVERIFY(!m_app->showOnboarding());
    }

    // Signing out while a recording runs takes the main window, its toolbar and its recording panel away:
    // the recording must not go on unseen. It is stopped as Stop does it, and kept as a meeting.
    void signingOutWhileRecordingStopsAndKeepsTheRecording() {
        QCOMPARE(shownView(), QStringLiteral("contentView"));
        // Nothing to transcribe with: the kept meeting then says why, which is enough here.
        qputenv("HF_HUB_OFFLINE", "1");
        qputenv("HF_HUB_CACHE", m_home.filePath(QStringLiteral("empty-hub")).toUtf8());
        const int streamsBefore = captureStreams();
        auto* start = findInWindow(window(), "startRecordingButton");
        QVERIFY(start && start->isVisible());
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                          start->mapToScene(QPointF(start->width() / 2, start->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(AudioRecorder::shared()->isRecording(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(captureStreams(), streamsBefore + 2, kWaitMs);
        QTest::qWait(1000);

        signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!AudioRecorder::shared()->isRecording(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(captureStreams(), streamsBefore, kWaitMs);
        vantaro::platform::store::ModelContext reader(m_app->sharedModelContainer());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto meetings =
                    reader.fetch<Meeting>(vantaro::platform::store::FetchDescriptor::of<Meeting>());
                return meetings && meetings.value().size() == 1 &&
                       meetings.value().first()->transcript() != QStringLiteral("Loading AI models...");
            }(),
            kWaitMs);
        signIn(QStringLiteral("first@example.com"));
    }
};

QTEST_MAIN(SignedOutStartTest)
#include "SignedOutStartTest.moc"
