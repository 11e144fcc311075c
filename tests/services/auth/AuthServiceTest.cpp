/*
 * Drives AuthService end to end against a local identity emulator, and for faults the emulator
 * cannot produce, against a scripted IdentityFaultServer; both are reached through the
 * process-wide default IdentityClient, which tests reconfigure. initTestCase starts a
 * secret-service session and the emulator once for the whole run. init then wipes all accounts,
 * turns enumeration protection off, points the default client back at the emulator and signs it
 * out, so each test starts with no user. Tests watch the service through its getters, through its
 * change signals recorded by recordChanges, and through console lines caught by StdoutCapture.
 * They wait with long timeouts because completions arrive asynchronously on the event loop.
 */
#include "services/AuthService.h"

#include "IdentityEmulator.h"
#include "IdentityFaultServer.h"
#include "ReservedPort.h"
#include "SecretServiceSession.h"
#include "StdoutCapture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using vantaro::platform::identity::IdentityClient;
using vantaro::platform::identity::IdentityConfig;
using vantaro::platform::identity::IdentityError;
using vantaro::services::AuthService;
using vantaro::tests::IdentityEmulator;
using vantaro::tests::IdentityFaultServer;
using vantaro::tests::ReservedPort;
using vantaro::tests::SecretServiceSession;
using vantaro::tests::StdoutCapture;

namespace {

// One ceiling for every asynchronous wait; the waits return as soon as their condition holds, so
// the full minute is only spent when a test is about to fail.
constexpr int kWaitMs = 60000;

// Tests configure this shared instance, and the services under test then reach whichever server it
// points at, so a test that aims it at a fault server or a closed port must leave the resetting to
// init.
IdentityClient& client() {
    return IdentityClient::defaultInstance();
}

// Every change notification of a service, in order, with the value after the change.
QStringList* recordChanges(AuthService& service, QObject* context) {
    // The log is freed when context is destroyed, and every connection also uses context as
    // receiver, so destroying context ends both. Tests declare context after the service, so it is
    // destroyed first and no lambda outlives the service it captures by reference.
    auto* log = new QStringList;
    QObject::connect(context, &QObject::destroyed, [log] { delete log; });
    QObject::connect(&service, &AuthService::isAuthenticatedChanged, context, [log, &service] {
        log->append(QStringLiteral("isAuthenticated=%1").arg(service.isAuthenticated()));
    });
    QObject::connect(&service, &AuthService::currentUserChanged, context, [log, &service] {
        log->append(QStringLiteral("currentUser=") +
                    (service.currentUser() ? service.currentUserEmail() : "nil"));
    });
    QObject::connect(&service, &AuthService::errorChanged, context, [log, &service] {
        // error() and successMessage() are optionals; an empty one is logged as "nil", so clearing
        // a value shows up as an entry of its own.
        log->append(QStringLiteral("error=") + service.error().value_or("nil"));
    });
    QObject::connect(&service, &AuthService::isLoadingChanged, context, [log, &service] {
        log->append(QStringLiteral("isLoading=%1").arg(service.isLoading()));
    });
    QObject::connect(&service, &AuthService::successMessageChanged, context, [log, &service] {
        log->append(QStringLiteral("successMessage=") + service.successMessage().value_or("nil"));
    });
    return log;
}

// Polls the captured lines while spinning the event loop until the exact line appears or kWaitMs
// passes; it returns false on timeout so callers can wrap it in QVERIFY.
bool waitForLine(const StdoutCapture& console, const QString& line) {
    return QTest::qWaitFor([&] { return console.lines().contains(line); }, kWaitMs);
}

} // namespace

class AuthServiceTest : public QObject {
    Q_OBJECT

    SecretServiceSession m_secrets;
    // Started once in initTestCase and shared by every test; init deletes its accounts before each
    // one.
    IdentityEmulator m_emulator;

    // Builds a config aimed at the running emulator, taking its project id and host from it so the
    // default client talks to that emulator instance.
    IdentityConfig emulatorConfig() const {
        IdentityConfig config;
        config.projectId = m_emulator.projectId();
        config.apiKey = QStringLiteral("test-api-key");
        config.emulatorHost = m_emulator.host();
        return config;
    }

    // Builds a config aimed at any host, such as a fault server's address or a port with no
    // listener.
    static IdentityConfig configFor(const QString& host) {
        IdentityConfig config;
        config.projectId = QStringLiteral("demo-faults");
        config.apiKey = QStringLiteral("test-api-key");
        config.emulatorHost = host;
        return config;
    }

    // Signs in through the service and waits for the listener to report it.
    void signInThrough(AuthService& service, const QString& email, const QString& password) {
        service.signIn(email, password);
        // Loading ends when the request completes, but isAuthenticated only turns true once the
        // listener reports the user, so the two are awaited separately and the error is checked in
        // between, with its text as the failure message.
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        QVERIFY2(!service.error(), qPrintable(service.error().value_or(QString())));
        QTRY_VERIFY_WITH_TIMEOUT(service.isAuthenticated(), kWaitMs);
    }

private slots:
    void initTestCase() {
        QString error;
        // Both services must be up before any test runs; each failure reason is passed to QVERIFY2
        // so it appears in the test log.
        QVERIFY2(m_secrets.start(true, &error), qPrintable(error));
        QVERIFY2(m_emulator.start(&error), qPrintable(error));
    }

    void cleanupTestCase() {
        // Stops in the reverse order of start.
        m_emulator.stop();
        m_secrets.stop();
    }

    // Runs before every test: no accounts, protection off unless a row turns it on, the default
    // client aimed back at the emulator after tests that pointed it elsewhere, and a sign-out
    // whose result must be empty.
    void init() {
        QVERIFY(m_emulator.deleteAllAccounts());
        QVERIFY(m_emulator.setEmailEnumerationProtection(false));
        client().configure(emulatorConfig());
        QVERIFY(!client().signOut());
    }

    // The shared instance must be the same object on each call and start with every state empty
    // and no listener handle.
    void sharedStartsAtInitialValues() {
        AuthService& shared = AuthService::shared();
        QCOMPARE(&shared, &AuthService::shared());
        QVERIFY(!shared.isAuthenticated());
        QVERIFY(!shared.currentUser());
        QVERIFY(!shared.error());
        QVERIFY(!shared.isLoading());
        QVERIFY(!shared.successMessage());
        QVERIFY(!shared.authStateListener());
    }

    // Rows fix the order of the local checks: emptiness before pattern, pattern before password
    // strength, with whitespace around the address failing the pattern. Reset has its own
    // emptiness text, and deletion with nobody signed in fails before any request. Strength counts
    // characters as the rules test does, so five emoji are too short.
    void checksStopBeforeAnyRequest_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        const QString fields = QStringLiteral("Bitte E-Mail und Passwort eingeben.");
        const QString pattern = QStringLiteral("Bitte eine gültige E-Mail-Adresse eingeben.");
        const QString tooShort = QStringLiteral("Das Passwort muss mindestens 6 Zeichen haben.");
        QTest::newRow("sign-in: emptiness before pattern") << "signIn"
                                                           << "not-an-address"
                                                           << "" << fields;
        QTest::newRow("sign-in: empty e-mail") << "signIn"
                                               << ""
                                               << "secret1" << fields;
        QTest::newRow("sign-in: pattern") << "signIn"
                                          << "a@b"
                                          << "secret1" << pattern;
        QTest::newRow("sign-in: leading space") << "signIn"
                                                << " a@b.de"
                                                << "secret1" << pattern;
        QTest::newRow("sign-in: trailing space") << "signIn"
                                                 << "a@b.de "
                                                 << "secret1" << pattern;
        QTest::newRow("sign-up: empty") << "signUp"
                                        << ""
                                        << "" << fields;
        QTest::newRow("sign-up: pattern before strength") << "signUp"
                                                          << "a@b"
                                                          << "abc" << pattern;
        QTest::newRow("sign-up: five characters") << "signUp"
                                                  << "a@b.de"
                                                  << "abcde" << tooShort;
        QTest::newRow("sign-up: five emoji") << "signUp"
                                             << "a@b.de"
                                             << "😀😃😄😁😆" << tooShort;
        QTest::newRow("reset: empty") << "reset"
                                      << ""
                                      << "" << QStringLiteral("Bitte deine E-Mail-Adresse eingeben.");
        QTest::newRow("reset: pattern") << "reset"
                                        << "x@y"
                                        << "" << pattern;
        QTest::newRow("delete: nobody signed in") << "delete"
                                                  << ""
                                                  << "" << QStringLiteral("No user signed in.");
    }
    void checksStopBeforeAnyRequest() {
        QFETCH(QString, operation);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, error);
        IdentityFaultServer server;
        QVERIFY(server.listen());
        // The default client is pointed at a fresh fault server, so any request that slips past
        // the checks is recorded there instead of reaching the emulator.
        client().configure(configFor(server.host()));
        AuthService service;
        // Leftover texts make the expected sequence visible: each operation must first clear the
        // error, then the success message, and only then set its own error.
        service.setError(QStringLiteral("left over"));
        service.setSuccessMessage(QStringLiteral("left over too"));
        QObject context;
        QStringList* changes = recordChanges(service, &context);
        if (operation == QLatin1String("signIn"))
            service.signIn(email, password);
        else if (operation == QLatin1String("signUp"))
            service.signUp(email, password);
        else if (operation == QLatin1String("reset"))
            service.resetPassword(email);
        else
            service.deleteAccount();
        QCOMPARE(*changes, (QStringList{QStringLiteral("error=nil"), QStringLiteral("successMessage=nil"),
                                        QStringLiteral("error=") + error}));
        // Gives a wrongly sent request time to arrive before the server's record is read.
        QTest::qWait(200);
        // Says what arrived: once, under a full parallel run, a request reached the first row's server.
        QStringList arrived;
        for (const IdentityFaultServer::Request& request : server.requests())
            arrived << QString::fromUtf8(request.method + ' ' + request.target + ' ' + request.body);
        QVERIFY2(arrived.isEmpty(), qPrintable(arrived.join(u'\n')));
        // A failed check must leave loading off, since no request was started.
        QVERIFY(!service.isLoading());
    }

    void registrationSignInAndSignOut() {
        StdoutCapture console;
        AuthService service;
        // The listener is needed here because isAuthenticated only changes through it.
        service.setupAuthStateListener();
        QVERIFY(service.authStateListener());
        QVERIFY(!service.isAuthenticated());

        // Six characters of one class are weak but accepted.
        service.signUp(QStringLiteral("new.user@example.com"), QStringLiteral("abcdef"));
        // isLoading turns true inside signUp, before any answer, and the error stays empty while
        // the request runs.
        QVERIFY(service.isLoading());
        QVERIFY(!service.error());
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        QVERIFY2(!service.error(), qPrintable(service.error().value_or(QString())));
        QTRY_VERIFY_WITH_TIMEOUT(service.isAuthenticated(), kWaitMs);
        QCOMPARE(service.currentUserEmail(), QStringLiteral("new.user@example.com"));
        QCOMPARE(service.currentUser(), client().currentUser());
        QVERIFY(waitForLine(console, QStringLiteral("✅ [AuthService] Successfully created account!")));
        QVERIFY(waitForLine(console, QStringLiteral("👤 [AuthService] User state changed: Logged In")));

        // Sign-out is synchronous, but the signed-out state comes through the listener, later.
        service.signOut();
        // The sign-out line is printed during the call itself, before the listener's event
        // arrives.
        QVERIFY(console.lines().contains(QStringLiteral("👋 [AuthService] Signed out")));
        QVERIFY(service.isAuthenticated());
        QTRY_VERIFY_WITH_TIMEOUT(!service.isAuthenticated(), kWaitMs);
        QVERIFY(!service.currentUser());
        QVERIFY(waitForLine(console, QStringLiteral("👤 [AuthService] User state changed: Logged Out")));

        service.signIn(QStringLiteral("new.user@example.com"), QStringLiteral("wrong-password"));
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        // With enumeration protection off, as init leaves it, a wrong password comes back with its
        // own fixed text and the user stays signed out.
        QCOMPARE(service.error(), QStringLiteral("Falsches Passwort. Bitte versuche es erneut."));
        QVERIFY(!service.isAuthenticated());

        signInThrough(service, QStringLiteral("new.user@example.com"), QStringLiteral("abcdef"));
        QVERIFY(console.lines().contains(QStringLiteral("✅ [AuthService] Successfully signed in!")));
    }

    // loggedCode is the code expected in the one console line for rows that take the fallback
    // text. With protection on, the wrong-password row is expected to come back as code 17004,
    // which has no fixed text, so its message is the error's description and is logged.
    void refusalsBecomeUserTexts_data() {
        QTest::addColumn<bool>("protection");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("loggedCode"); // 0: no console line
        QTest::newRow("e-mail taken") << false << "signUp"
                                      << "known@example.com"
                                      << "secret1"
                                      << "Diese E-Mail ist bereits registriert." << 0;
        QTest::newRow("unknown e-mail") << false << "signIn"
                                        << "nobody@example.com"
                                        << "secret1"
                                        << "Kein Konto mit dieser E-Mail gefunden." << 0;
        QTest::newRow("protected: wrong password")
            << true << "signIn"
            << "known@example.com"
            << "wrong-pw" << IdentityError::fromCode(17004).description << 17004;
        QTest::newRow("reset to unknown e-mail") << false << "reset"
                                                 << "nobody@example.com"
                                                 << ""
                                                 << "Kein Konto mit dieser E-Mail gefunden." << 0;
    }
    void refusalsBecomeUserTexts() {
        QFETCH(bool, protection);
        QFETCH(QString, operation);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, error);
        QFETCH(int, loggedCode);
        // Each row starts from a known account created directly on the emulator, so the service
        // under test sends only the request being refused.
        QCOMPARE(m_emulator.signUp(QStringLiteral("known@example.com"), QStringLiteral("secret1")).status,
                 200);
        // Protection is set per row after init turned it off.
        QVERIFY(m_emulator.setEmailEnumerationProtection(protection));
        StdoutCapture console;
        AuthService service;
        if (operation == QLatin1String("signIn"))
            service.signIn(email, password);
        else if (operation == QLatin1String("signUp"))
            service.signUp(email, password);
        else
            service.resetPassword(email);
        // Loading is on at once, showing the request went out asynchronously before any refusal
        // could arrive.
        QVERIFY(service.isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        QCOMPARE(service.error(), error);
        QVERIFY(!service.successMessage());
        // Only rows that took the fallback may print an error line, and then exactly one with the
        // code and text; no refusal may print a success line.
        const QStringList errorLines = console.lines().filter(QStringLiteral("❌ [AuthService] Error code: "));
        if (loggedCode)
            QCOMPARE(errorLines, QStringList{QStringLiteral("❌ [AuthService] Error code: %1, message: %2")
                                                 .arg(loggedCode)
                                                 .arg(error)});
        else
            QVERIFY(errorLines.isEmpty());
        QVERIFY(console.lines().filter(QStringLiteral("✅")).isEmpty());
    }

    void passwordResetMail() {
        QCOMPARE(m_emulator.signUp(QStringLiteral("forgetful@example.com"), QStringLiteral("secret1")).status,
                 200);
        StdoutCapture console;
        AuthService service;
        service.resetPassword(QStringLiteral("forgetful@example.com"));
        QVERIFY(service.isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        // On success the service sets successMessage, not error, and prints the mail line.
        QCOMPARE(service.successMessage(), QStringLiteral("Eine E-Mail zum Zurücksetzen wurde gesendet."));
        QVERIFY(!service.error());
        QVERIFY(console.lines().contains(QStringLiteral("📧 [AuthService] Password reset email sent")));
        // The emulator's oobCodes listing must mention the address, showing the reset request
        // reached it for this account.
        QVERIFY(QJsonDocument(m_emulator.oobCodes()).toJson().contains("forgetful@example.com"));
    }

    void accountDeletion() {
        QCOMPARE(m_emulator.signUp(QStringLiteral("leaving@example.com"), QStringLiteral("secret1")).status,
                 200);
        StdoutCapture console;
        AuthService service;
        service.setupAuthStateListener();
        signInThrough(service, QStringLiteral("leaving@example.com"), QStringLiteral("secret1"));
        QObject context;
        // Recording starts after sign-in, so the list holds only the effects of deletion.
        QStringList* changes = recordChanges(service, &context);
        service.deleteAccount();
        QVERIFY(waitForLine(console, QStringLiteral("🗑️ [AuthService] Account deleted permanently")));
        // Deletion turns loading on and off, then clears the user, the authenticated flag and sets
        // the success text itself, in this order, without waiting for the listener.
        QCOMPARE(*changes,
                 (QStringList{QStringLiteral("isLoading=1"), QStringLiteral("isLoading=0"),
                              QStringLiteral("currentUser=nil"), QStringLiteral("isAuthenticated=0"),
                              QStringLiteral("successMessage=Your account has been deleted.")}));
        // The listener's later report of no user changes nothing.
        QVERIFY(waitForLine(console, QStringLiteral("👤 [AuthService] User state changed: Logged Out")));
        // Still five entries after the listener's Logged Out line, so that later report of no user
        // emitted no change signal.
        QCOMPARE(changes->size(), 5);
        QCOMPARE(service.successMessage(), QStringLiteral("Your account has been deleted."));
        QVERIFY(!service.error());
        QVERIFY(!client().currentUser());

        // Signing in again reports the unknown-e-mail text, showing the account is gone on the
        // emulator, not just locally.
        service.signIn(QStringLiteral("leaving@example.com"), QStringLiteral("secret1"));
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        QCOMPARE(service.error(), QStringLiteral("Kein Konto mit dieser E-Mail gefunden."));
    }

    void deletionNeedsARecentSignIn() {
        IdentityFaultServer server;
        QVERIFY(server.listen());
        // The fault server signs anyone in as u-old and refuses deletion with the
        // too-old-credential reason; the service must map that reason to an English text, print
        // nothing and keep the user signed in.
        server.script(
            QStringLiteral("signInWithPassword"),
            IdentityFaultServer::signedIn(QStringLiteral("u-old"), QStringLiteral("old@example.com")));
        server.script(QStringLiteral("accounts:delete"),
                      IdentityFaultServer::serviceError(QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")));
        client().configure(configFor(server.host()));
        StdoutCapture console;
        AuthService service;
        service.setupAuthStateListener();
        signInThrough(service, QStringLiteral("old@example.com"), QStringLiteral("secret1"));

        const QStringList before = console.lines();
        service.deleteAccount();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        const QString text =
            QStringLiteral("Please sign out and sign in again before deleting your account.");
        QCOMPARE(service.error(), text);
        QVERIFY(service.isAuthenticated());
        QVERIFY(!service.successMessage());
        QCOMPARE(console.lines(), before); // no console line for this refusal
        // The last recorded request was the delete, so this refusal came from the server rather
        // than a local check.
        QVERIFY(server.requests().last().target.contains("accounts:delete"));

        // As the text asks: sign out. The text stays for the sign-in view.
        service.signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!service.isAuthenticated(), kWaitMs);
        // Signing out does not clear the error, so the text is still there after the listener
        // reports no user.
        QCOMPARE(service.error(), text);
    }

    void rememberedUserIsSignedInAtOnce() {
        {
            // The previous run of the application.
            IdentityClient previous;
            previous.configure(emulatorConfig());
            bool done = false;
            previous.createUser(QStringLiteral("returning@example.com"), QStringLiteral("secret1"),
                                [&](std::optional<IdentityError> error) {
                                    QVERIFY(!error);
                                    done = true;
                                });
            QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
            QTest::qWait(1000); // the keychain write lands in the background
        }
        // Reconfiguring the default client is enough for the new service to find the stored user.
        client().configure(emulatorConfig());
        AuthService service;
        service.setupAuthStateListener();
        // Checked right after setupAuthStateListener returns, with no waiting, so a stored user
        // must already be reported during set-up.
        QVERIFY(service.isAuthenticated());
        QCOMPARE(service.currentUserEmail(), QStringLiteral("returning@example.com"));

        // A second set-up changes nothing.
        const auto handle = service.authStateListener();
        QObject context;
        QStringList* changes = recordChanges(service, &context);
        QSignalSpy listenerChanges(&service, &AuthService::authStateListenerChanged);
        service.setupAuthStateListener();
        QCOMPARE(service.authStateListener(), handle);
        QVERIFY(changes->isEmpty());
        QCOMPARE(listenerChanges.size(), 0);
        QVERIFY(!client().signOut());
    }

    // No service, or one that drips its answer a byte a second past the request deadline: the same text.
    void noNetwork_data() {
        QTest::addColumn<bool>("dripping");
        QTest::newRow("nobody listens") << false;
        QTest::newRow("drip at 1 byte/s") << true;
    }
    void noNetwork() {
        QFETCH(bool, dripping);
        // The reserved port has nothing listening on it, so connecting fails; its number must be
        // non-zero for the address to be usable.
        const ReservedPort closed; // a port nobody listens on
        QVERIFY(closed.port() != 0);
        IdentityFaultServer server;
        QVERIFY(server.listen());
        IdentityFaultServer::Reply reply =
            IdentityFaultServer::signedIn(QStringLiteral("u-drip"), QStringLiteral("someone@example.com"));
        // The dripping reply sends one byte a second, so with the 3-second request deadline below,
        // the request times out long before the reply completes.
        reply.dripIntervalMs = 1000;
        server.script(QStringLiteral("signInWithPassword"), reply);
        IdentityConfig config =
            configFor(dripping ? server.host() : QStringLiteral("127.0.0.1:%1").arg(closed.port()));
        config.requestTimeout = std::chrono::seconds(3);
        client().configure(config);
        AuthService service;
        service.signIn(QStringLiteral("someone@example.com"), QStringLiteral("secret1"));
        QTRY_VERIFY_WITH_TIMEOUT(!service.isLoading(), kWaitMs);
        // Both the refused connection and the timeout must map to the same no-connection text.
        QCOMPARE(service.error(), QStringLiteral("Keine Internetverbindung. Bitte prüfe deine Verbindung."));
    }

    void completionOutlivesTheService() {
        QCOMPARE(m_emulator.signUp(QStringLiteral("hasty@example.com"), QStringLiteral("secret1")).status,
                 200);
        StdoutCapture console;
        // The service is destroyed while its sign-in is still in flight; the test passes only if
        // the completion still prints its success line and the shared client ends up holding the
        // user.
        auto service = std::make_unique<AuthService>();
        service->signIn(QStringLiteral("hasty@example.com"), QStringLiteral("secret1"));
        service.reset();
        QVERIFY(waitForLine(console, QStringLiteral("✅ [AuthService] Successfully signed in!")));
        QVERIFY(client().currentUser());
    }
};

// Runs the tests without a GUI application object; the event loop is still there for the
// asynchronous waits.
QTEST_GUILESS_MAIN(AuthServiceTest)
#include "AuthServiceTest.moc"
