/*
 * Runs IdentityClient against a local identity emulator and against a scripted fault server, with
 * a Secret Service session that may be present or absent. initTestCase starts both services once;
 * init runs before every test function and every data row, emptying the emulator's accounts,
 * turning e-mail enumeration protection off and signing out whatever was remembered. Each
 * asynchronous client call goes through await, which spins the event loop until its completion has
 * run, and codeOf turns the result into a number where 0 means success. The fault-server tests
 * script one reply per endpoint and then inspect the requests the client actually sent. The
 * emulator is shared by every test, so each test depends on the state init leaves behind.
 */
#include "platform/identity/IdentityClient.h"

#include "IdentityEmulator.h"
#include "IdentityFaultServer.h"
#include "SecretServiceSession.h"
#include "StdoutCapture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

using namespace vantaro::platform::identity;
using vantaro::tests::IdentityEmulator;
using vantaro::tests::IdentityFaultServer;
using vantaro::tests::SecretServiceSession;
using vantaro::tests::StdoutCapture;

namespace {

// Upper bound for every wait in the suite (await, signal spies, QTRY with timeout). A run that
// stalls therefore fails after 60 s rather than hanging.
constexpr int kWaitMs = 60000;

// What one asynchronous call of the client reported.
struct Outcome {
    // Set only after error has been stored, so a waiter that sees done also sees the final error.
    bool done = false;
    // Left empty on success; holds the client's error otherwise.
    std::optional<IdentityError> error;
};

// Runs operation with a completion and waits until the completion ran.
template <typename Operation>
std::optional<IdentityError> await(Operation operation) {
    // Held by shared_ptr so the completion can still write safely if it runs after await has given
    // up on a timeout and returned.
    auto outcome = std::make_shared<Outcome>();
    operation([outcome](std::optional<IdentityError> error) {
        outcome->error = std::move(error);
        outcome->done = true;
    });
    // qWaitFor processes events while it waits, which lets completions that the client delivers
    // through the event loop run. On timeout an internal error is returned, so the caller's code
    // comparison fails instead of blocking.
    if (!QTest::qWaitFor([&] { return outcome->done; }, kWaitMs))
        return IdentityError::internal(QStringLiteral("test: the completion never ran"));
    return outcome->error;
}

// Maps success to 0 so tests can compare a whole outcome to one number; for example, a refused
// sign-up with EMAIL_EXISTS gives 17007.
int codeOf(const std::optional<IdentityError>& error) {
    return error ? error->code : 0;
}

} // namespace

// Qt Test object: the private slots run in declaration order, each with its _data rows. That order
// matters because networkDown stops the shared emulator.
class IdentityClientTest : public QObject {
    Q_OBJECT

    SecretServiceSession m_secrets;
    // Shared across all tests; init wipes its accounts, and networkDown stops it for good.
    IdentityEmulator m_emulator;
    // False only when VANTARO_TEST_SECRET_SERVICE is exactly "none". The tests that expect a
    // remembered sign-in then take another branch or skip.
    bool m_withSecretService = true;

    // Points a client at the running emulator under the emulator's own project id, with a fixed
    // API key that the emulator accepts.
    IdentityConfig emulatorConfig() const {
        IdentityConfig config;
        config.projectId = m_emulator.projectId();
        config.apiKey = QStringLiteral("test-api-key");
        config.emulatorHost = m_emulator.host();
        return config;
    }

    // Aims the client at a fault server. requestTimeout defaults to 30 s;
    // brokenAnswersAreNetworkErrors shortens it to 2.5 s so that stalled replies fail quickly.
    static IdentityConfig faultConfig(const IdentityFaultServer& server,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        IdentityConfig config;
        config.projectId = QStringLiteral("demo-faults");
        config.apiKey = QStringLiteral("test-api-key");
        config.emulatorHost = server.host();
        config.requestTimeout = timeout;
        return config;
    }

    // A client as the application has it after start-up: configured, remembered sign-in restored.
    std::unique_ptr<IdentityClient> startClient(const IdentityConfig& config) {
        // Ownership passes to the caller; resetting the pointer plays the part of quitting the
        // application.
        auto client = std::make_unique<IdentityClient>();
        client->configure(config);
        return client;
    }

    // Leaves nothing remembered for config, whatever a test did before.
    void forgetSignIn(const IdentityConfig& config) {
        // Configuring first restores any remembered user, so the following signOut clears both the
        // live session and what was stored. signOut returns an optional error, so !signOut()
        // asserts that it succeeded.
        auto client = startClient(config);
        QVERIFY(!client->signOut());
    }

private slots:
    void initTestCase() {
        // An unset variable compares unequal to "none", so the default is to run with a Secret
        // Service.
        m_withSecretService = qEnvironmentVariable("VANTARO_TEST_SECRET_SERVICE") != QLatin1String("none");
        QString error;
        // m_secrets is started even in the "none" mode; it is told whether to provide a service.
        QVERIFY2(m_secrets.start(m_withSecretService, &error), qPrintable(error));
        QVERIFY2(m_emulator.start(&error), qPrintable(error));
    }

    void cleanupTestCase() {
        m_emulator.stop();
        m_secrets.stop();
    }

    void init() {
        QVERIFY(m_emulator.deleteAllAccounts());
        QVERIFY(m_emulator.setEmailEnumerationProtection(false));
        // Runs after the accounts are wiped, so a remembered user from an earlier test cannot be
        // restored into this one.
        forgetSignIn(emulatorConfig());
    }

    void bundledConfigurationNamesTheDemoProject() {
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        QString error;
        std::optional<IdentityConfig> config = IdentityConfig::bundled(&error);
        QVERIFY2(config, qPrintable(error));
        QCOMPARE(config->projectId, QStringLiteral("demo-vantaro"));
        QVERIFY(!config->apiKey.isEmpty());
        QCOMPARE(config->emulatorHost, QStringLiteral("127.0.0.1:9099"));
        QCOMPARE(
            config->identityToolkitUrl(QStringLiteral("accounts:signUp")).toString(),
            QStringLiteral("http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signUp?key=") +
                config->apiKey);

        // The environment variable overrides the bundled host. It is unset right after reading so
        // later tests see the default again.
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:4321");
        config = IdentityConfig::bundled(&error);
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        QVERIFY(config);
        QCOMPARE(config->secureTokenUrl().toString(),
                 QStringLiteral("http://127.0.0.1:4321/securetoken.googleapis.com/v1/token?key=") +
                     config->apiKey);

        IdentityClient bundledClient;
        // configureFromBundle reads the variable at call time. Pointing it at the live emulator
        // lets the createUser below really succeed.
        qputenv("FIREBASE_AUTH_EMULATOR_HOST", m_emulator.host().toUtf8());
        QVERIFY2(bundledClient.configureFromBundle(&error), qPrintable(error));
        qunsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        QCOMPARE(bundledClient.config().emulatorHost, m_emulator.host());
        QCOMPARE(codeOf(await([&](auto done) {
                     bundledClient.createUser(QStringLiteral("bundled@example.com"),
                                              QStringLiteral("secret1"), done);
                 })),
                 0);
        QVERIFY(!bundledClient.signOut());

        // Without an emulator host, URLs go over https straight to the service host. The next two
        // checks show that a missing apiKey or text that is not JSON yields no configuration.
        const std::optional<IdentityConfig> hosted =
            IdentityConfig::fromJson(R"({"projectId":"vantaro-prod","apiKey":"AIza-test"})", &error);
        QVERIFY(hosted);
        QCOMPARE(hosted->identityToolkitUrl(QStringLiteral("accounts:lookup")).toString(),
                 QStringLiteral("https://identitytoolkit.googleapis.com/v1/accounts:lookup?key=AIza-test"));
        QVERIFY(!IdentityConfig::fromJson(R"({"projectId":"vantaro-prod"})", &error));
        QVERIFY(!IdentityConfig::fromJson("not json", &error));
    }

    // Rows pair a raw server message with its expected code. "weak, with detail" shows that text
    // after " : " is ignored, "prefix only" shows that a longer token is not matched by its
    // prefix, and anything unrecognised falls to 17999.
    void serverMessagesBecomeCodes_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("code");
        QTest::newRow("exists") << "EMAIL_EXISTS" << 17007;
        QTest::newRow("invalid email") << "INVALID_EMAIL" << 17008;
        QTest::newRow("wrong password") << "INVALID_PASSWORD" << 17009;
        QTest::newRow("too many") << "TOO_MANY_ATTEMPTS_TRY_LATER" << 17010;
        QTest::newRow("email not found") << "EMAIL_NOT_FOUND" << 17011;
        QTest::newRow("user not found") << "USER_NOT_FOUND" << 17011;
        QTest::newRow("too old") << "CREDENTIAL_TOO_OLD_LOGIN_AGAIN" << 17014;
        QTest::newRow("weak, with detail")
            << "WEAK_PASSWORD : Password should be at least 6 characters" << 17026;
        QTest::newRow("disabled") << "USER_DISABLED" << 17005;
        QTest::newRow("protected credentials") << "INVALID_LOGIN_CREDENTIALS" << 17004;
        QTest::newRow("id token") << "INVALID_ID_TOKEN" << 17017;
        QTest::newRow("expired") << "TOKEN_EXPIRED" << 17021;
        QTest::newRow("missing email") << "MISSING_EMAIL" << 17034;
        QTest::newRow("unknown") << "OPERATION_NOT_ALLOWED" << 17999;
        QTest::newRow("prefix only") << "EMAIL_EXISTS_SOMEWHERE" << 17999;
    }
    void serverMessagesBecomeCodes() {
        QFETCH(QString, message);
        QFETCH(int, code);
        // Each error keeps the raw server text in serverMessage alongside the mapped code and a
        // description.
        const IdentityError error = IdentityError::fromServerMessage(message);
        QCOMPARE(error.code, code);
        QCOMPARE(error.domain, IdentityError::errorDomain());
        QVERIFY(!error.description.isEmpty());
        QCOMPARE(error.serverMessage, message);
        // For the catch-all code the description must quote the server's text, so an unexpected
        // refusal can still be identified.
        if (code == 17999)
            QVERIFY(error.description.contains(message));
    }

    void signUpSignsInAndNotifiesListeners() {
        auto client = startClient(emulatorConfig());
        QVERIFY(!client->currentUser());
        QList<std::shared_ptr<IdentityUser>> reports;
        client->addStateListener(
            [&](IdentityClient&, std::shared_ptr<IdentityUser> user) { reports.append(user); });
        // Installing a listener reports the current state once, from the event loop, hence the
        // QTRY wait; with no one signed in that state is null.
        QTRY_COMPARE(reports.size(), 1); // the report of the state at installation
        QCOMPARE(reports.first(), nullptr);

        QCOMPARE(codeOf(await([&](auto done) {
                     client->createUser(QStringLiteral("new.user@example.com"), QStringLiteral("secret1"),
                                        done);
                 })),
                 0);
        QVERIFY(client->currentUser());
        QCOMPARE(client->currentUser()->email(), QStringLiteral("new.user@example.com"));
        QVERIFY(!client->currentUser()->uid().isEmpty());
        QCOMPARE(reports.size(), 1); // reported from the event loop, after the completion
        // QTRY processes events until the sign-in report arrives, within Qt's default timeout.
        QTRY_COMPARE(reports.size(), 2);
        QCOMPARE(reports.last(), client->currentUser());

        // The account exists at the service: a second client signs in with it and looks it up.
        auto other = std::make_unique<IdentityClient>();
        // This second client uses a config with project "demo-vantaro" and key "another-key"
        // against the same emulator host, yet it reaches the account created by the first client.
        other->configure(faultConfigFor(m_emulator.host()));
        QCOMPARE(codeOf(await([&](auto done) {
                     other->signIn(QStringLiteral("new.user@example.com"), QStringLiteral("secret1"), done);
                 })),
                 0);
        QCOMPARE(other->currentUser()->uid(), client->currentUser()->uid());
        // reload asks the service for the account again; the e-mail that follows comes from that
        // answer.
        QCOMPARE(codeOf(await([&](auto done) { other->currentUser()->reload(done); })), 0);
        QCOMPARE(other->currentUser()->email(), QStringLiteral("new.user@example.com"));
        QVERIFY(!other->signOut());
        QVERIFY(!client->signOut());
    }

    void refusalsFromTheService_data() {
        QTest::addColumn<bool>("protection");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("code");
        // Every case is added once per protection mode. Protection changes only the sign-in
        // refusals, both to 17004 so the caller cannot tell which was wrong; sign-up refusals stay
        // the same.
        for (const bool protection : {false, true}) {
            const char* mode = protection ? "protected" : "open";
            QTest::addRow("%s: wrong password", mode) << protection << "signIn"
                                                      << "known@example.com"
                                                      << "wrong-password" << (protection ? 17004 : 17009);
            QTest::addRow("%s: unknown e-mail", mode) << protection << "signIn"
                                                      << "nobody@example.com"
                                                      << "secret1" << (protection ? 17004 : 17011);
            QTest::addRow("%s: e-mail taken", mode) << protection << "signUp"
                                                    << "known@example.com"
                                                    << "secret1" << 17007;
            QTest::addRow("%s: weak password", mode) << protection << "signUp"
                                                     << "fresh@example.com"
                                                     << "abc" << 17026;
            QTest::addRow("%s: malformed e-mail", mode) << protection << "signUp"
                                                        << "not-an-address"
                                                        << "secret1" << 17008;
            QTest::addRow("%s: missing e-mail", mode) << protection << "signUp"
                                                      << ""
                                                      << "secret1" << 17034;
        }
    }
    void refusalsFromTheService() {
        QFETCH(bool, protection);
        QFETCH(QString, operation);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, code);
        // Seeds the known account directly through the emulator, bypassing the client under test.
        QCOMPARE(m_emulator.signUp(QStringLiteral("known@example.com"), QStringLiteral("secret1")).status,
                 200);
        // Protection is switched per row after init reset it to off.
        QVERIFY(m_emulator.setEmailEnumerationProtection(protection));
        auto client = startClient(emulatorConfig());
        const std::optional<IdentityError> error = await([&](auto done) {
            if (operation == QLatin1String("signIn"))
                client->signIn(email, password, done);
            else
                client->createUser(email, password, done);
        });
        QCOMPARE(codeOf(error), code);
        // Every row expects a non-zero code, so a passing comparison above guarantees that error
        // is set here.
        QVERIFY(!error->description.isEmpty());
        QVERIFY(!client->currentUser());
    }

    void passwordResetMail_data() {
        QTest::addColumn<bool>("protection");
        QTest::newRow("open") << false;
        QTest::newRow("protected") << true;
    }
    void passwordResetMail() {
        QFETCH(bool, protection);
        QCOMPARE(m_emulator.signUp(QStringLiteral("forgetful@example.com"), QStringLiteral("secret1")).status,
                 200);
        QVERIFY(m_emulator.setEmailEnumerationProtection(protection));
        auto client = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     client->sendPasswordReset(QStringLiteral("forgetful@example.com"), done);
                 })),
                 0);
        bool found = false;
        // The emulator lists every out-of-band code it issued. The test accepts any entry with the
        // right address, request type PASSWORD_RESET and a non-empty code.
        for (const QJsonValue code : m_emulator.oobCodes().value(QStringLiteral("oobCodes")).toArray()) {
            const QJsonObject entry = code.toObject();
            if (entry.value(QStringLiteral("email")).toString() == QLatin1String("forgetful@example.com") &&
                entry.value(QStringLiteral("requestType")).toString() == QLatin1String("PASSWORD_RESET") &&
                !entry.value(QStringLiteral("oobCode")).toString().isEmpty())
                found = true;
        }
        QVERIFY2(found, "the emulator holds no reset code for the address");

        // An unknown address is refused unless the service hides which addresses exist.
        const std::optional<IdentityError> unknown = await(
            [&](auto done) { client->sendPasswordReset(QStringLiteral("stranger@example.com"), done); });
        // Open mode refuses the unknown address with 17011; protected mode reports success so that
        // address existence is not revealed.
        QCOMPARE(codeOf(unknown), protection ? 0 : 17011);
    }

    void deletionSignsOutAndForgets() {
        auto client = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     client->createUser(QStringLiteral("leaving@example.com"), QStringLiteral("secret1"),
                                        done);
                 })),
                 0);
        QList<std::shared_ptr<IdentityUser>> reports;
        client->addStateListener(
            [&](IdentityClient&, std::shared_ptr<IdentityUser> user) { reports.append(user); });
        // Waits for the installation report to catch up with the signed-in user before the reports
        // are cleared.
        QTRY_VERIFY(!reports.isEmpty() && reports.last() == client->currentUser());
        QTest::qWait(100); // any report still under way
        // Only reports caused by the deletion are counted from here.
        reports.clear();
        const std::shared_ptr<IdentityUser> user = client->currentUser();
        QCOMPARE(codeOf(await([&](auto done) { user->deleteUser(done); })), 0);
        QVERIFY(!client->currentUser());
        // The deletion must produce exactly one report, and that report is null.
        QTRY_COMPARE(reports, (QList<std::shared_ptr<IdentityUser>>{nullptr}));

        // Protection is off after init, so signing in to the deleted account yields 17011 rather
        // than 17004.
        QCOMPARE(codeOf(await([&](auto done) {
                     client->signIn(QStringLiteral("leaving@example.com"), QStringLiteral("secret1"), done);
                 })),
                 17011);
        // A fresh client restores nothing, which shows the deletion also cleared the stored
        // sign-in.
        QVERIFY(!startClient(emulatorConfig())->currentUser());
    }

    void signOutForgetsTheRememberedUser() {
        auto client = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     client->createUser(QStringLiteral("short.visit@example.com"), QStringLiteral("secret1"),
                                        done);
                 })),
                 0);
        QList<std::shared_ptr<IdentityUser>> reports;
        client->addStateListener(
            [&](IdentityClient&, std::shared_ptr<IdentityUser> user) { reports.append(user); });
        QTRY_VERIFY(!reports.isEmpty() && reports.last() == client->currentUser());
        QTest::qWait(100);
        reports.clear();
        QVERIFY(!client->signOut());
        QVERIFY(!client->currentUser());
        QVERIFY(reports.isEmpty()); // reported from the event loop
        QTRY_COMPARE(reports, (QList<std::shared_ptr<IdentityUser>>{nullptr}));
        QVERIFY(!startClient(emulatorConfig())->currentUser());
    }

    void rememberedUserAtNextStart() {
        // Created before any client so that every console line the clients print is captured; it
        // stays alive until the test ends.
        std::unique_ptr<StdoutCapture> console = std::make_unique<StdoutCapture>();
        auto first = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     first->createUser(QStringLiteral("returning@example.com"), QStringLiteral("secret1"),
                                       done);
                 })),
                 0);
        const QString uid = first->currentUser()->uid();
        // The keychain write lands in the background; the "next start" comes after it.
        QTest::qWait(1000);
        // Destroying the first client before creating the next one stands for quitting and
        // restarting the application.
        first.reset();

        auto next = std::make_unique<IdentityClient>();
        // The spy is attached before configure, so a renewal started during configure is not
        // missed.
        QSignalSpy renewed(next.get(), &IdentityClient::idTokenRenewed);
        next->configure(emulatorConfig());
        if (!m_withSecretService) {
            // Signed in for this run only, and the console says why it will not last.
            QVERIFY(!next->currentUser());
            QVERIFY(
                !console->lines()
                     .filter(QStringLiteral("Identity: no Secret Service available, the sign-in will not be "
                                            "remembered"))
                     .isEmpty());
            return;
        }
        QVERIFY(next->currentUser());
        QCOMPARE(next->currentUser()->uid(), uid);
        QCOMPARE(next->currentUser()->email(), QStringLiteral("returning@example.com"));
        // With a Secret Service present, nothing is printed about it.
        QVERIFY(console->lines().filter(QStringLiteral("Secret Service")).isEmpty());
        // The remembered refresh token is exchanged for an ID token right away, and it works.
        QVERIFY(renewed.wait(kWaitMs));
        QCOMPARE(codeOf(await([&](auto done) { next->currentUser()->reload(done); })), 0);
        // Tokens never reach the console.
        for (const QString& line : console->lines())
            QVERIFY2(!line.contains(QStringLiteral("eyJ")), qPrintable(line));
    }

    void rememberedUserDeletedElsewhereIsSignedOut() {
        // Without a Secret Service nothing is restored, so the test has no remembered user to
        // check.
        if (!m_withSecretService)
            QSKIP("needs a Secret Service to remember the user");
        auto first = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     first->createUser(QStringLiteral("gone@example.com"), QStringLiteral("secret1"), done);
                 })),
                 0);
        // Gives the background keychain write time to land before the restart.
        QTest::qWait(500);
        first.reset();
        // The account disappears at the service while it is still remembered locally.
        QVERIFY(m_emulator.deleteAllAccounts());

        auto next = startClient(emulatorConfig());
        QVERIFY(next->currentUser()); // answered at once, before the service was asked
        QList<std::shared_ptr<IdentityUser>> reports;
        next->addStateListener(
            [&](IdentityClient&, std::shared_ptr<IdentityUser> user) { reports.append(user); });
        // The client finds out from the service that the account is gone and signs out. This can
        // take up to kWaitMs.
        QTRY_VERIFY_WITH_TIMEOUT(!next->currentUser(), kWaitMs);
        QTRY_VERIFY(!reports.isEmpty() && reports.last() == nullptr);
        // The stored sign-in was cleared as well, not only the live session.
        QVERIFY(!startClient(emulatorConfig())->currentUser());
    }

    void idTokenRenewedBeforeItExpires() {
        auto client = startClient(emulatorConfig());
        // The emulator's tokens live an hour; a margin of 3598 s brings the renewal about two seconds after
        // sign-in.
        client->setTokenRenewalMargin(std::chrono::seconds(3598));
        QSignalSpy renewed(client.get(), &IdentityClient::idTokenRenewed);
        QCOMPARE(codeOf(await([&](auto done) {
                     client->createUser(QStringLiteral("busy@example.com"), QStringLiteral("secret1"), done);
                 })),
                 0);
        // Waits for the scheduled renewal to fire, well within kWaitMs.
        QVERIFY(renewed.wait(kWaitMs));
        QVERIFY(client->currentUser());
        QString token;
        auto outcome = std::make_shared<Outcome>();
        // Called with first argument false. The completion writes to token by reference, so the
        // QTRY below must finish before token goes out of scope.
        client->currentUser()->getIdToken(false,
                                          [&, outcome](QString value, std::optional<IdentityError> error) {
                                              token = value;
                                              outcome->error = error;
                                              outcome->done = true;
                                          });
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, kWaitMs);
        QVERIFY(!outcome->error);
        QVERIFY(!token.isEmpty());
        QVERIFY(!client->signOut());
    }

    // Replies the emulator cannot produce. Only the well-formed TOO_MANY_ATTEMPTS error maps to
    // its own code; each malformed or unexpected body gives 17999.
    void answersTheEmulatorCannotGive_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        // Takes only the body of the scripted service-error reply, so this row can be given its
        // own status code.
        const auto error = [](const char* message) {
            return IdentityFaultServer::serviceError(QString::fromLatin1(message)).body;
        };
        QTest::newRow("too many attempts")
            << "signInWithPassword" << 400 << error("TOO_MANY_ATTEMPTS_TRY_LATER") << 17010;
        QTest::newRow("not JSON") << "signInWithPassword" << 200 << QByteArray("<html>hello</html>") << 17999;
        QTest::newRow("no tokens") << "signInWithPassword" << 200 << QByteArray(R"({"localId":"u1"})")
                                   << 17999;
        QTest::newRow("error without message")
            << "signInWithPassword" << 400 << QByteArray(R"({"error":{}})") << 17999;
        QTest::newRow("gateway page")
            << "signInWithPassword" << 503 << QByteArray("Service Unavailable") << 17999;
        QTest::newRow("array") << "signInWithPassword" << 200 << QByteArray("[1,2]") << 17999;
    }
    void answersTheEmulatorCannotGive() {
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        IdentityFaultServer server;
        QVERIFY(server.listen());
        // Only this endpoint is scripted; the sign-in request is expected to hit it.
        server.script(endpoint, {status, body});
        auto client = startClient(faultConfig(server));
        const std::optional<IdentityError> error = await([&](auto done) {
            client->signIn(QStringLiteral("someone@example.com"), QStringLiteral("secret1"), done);
        });
        QCOMPARE(codeOf(error), code);
        QVERIFY(!client->currentUser());
        // Exactly one request: the client does not retry. The API key travels in the query string.
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().target.contains("key=test-api-key"));
    }

    void deletionRefusedForAnOldSignIn() {
        IdentityFaultServer server;
        QVERIFY(server.listen());
        // Sign-in succeeds for user u-old, and the delete endpoint then refuses with
        // CREDENTIAL_TOO_OLD_LOGIN_AGAIN.
        server.script(
            QStringLiteral("signInWithPassword"),
            IdentityFaultServer::signedIn(QStringLiteral("u-old"), QStringLiteral("old@example.com")));
        server.script(QStringLiteral("accounts:delete"),
                      IdentityFaultServer::serviceError(QStringLiteral("CREDENTIAL_TOO_OLD_LOGIN_AGAIN")));
        auto client = startClient(faultConfig(server));
        QCOMPARE(codeOf(await([&](auto done) {
                     client->signIn(QStringLiteral("old@example.com"), QStringLiteral("secret1"), done);
                 })),
                 0);
        const std::shared_ptr<IdentityUser> user = client->currentUser();
        QCOMPARE(codeOf(await([&](auto done) { user->deleteUser(done); })), 17014);
        // A refused deletion leaves the same user object signed in.
        QCOMPARE(client->currentUser(), user);
        QCOMPARE(server.requests().last().target.contains("accounts:delete"), true);
        // The delete request must carry the ID token that the scripted sign-in reply handed out.
        QVERIFY(server.requests().last().body.contains("id-token-of-u-old"));
        QVERIFY(!client->signOut());
    }

    // Answers that never arrive whole are network failures, however the bytes trickle in: silence, a drip
    // of one byte a second past the whole-request deadline, a body that breaks off short of its length.
    void brokenAnswersAreNetworkErrors_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("silent") << "silent";
        QTest::newRow("drip at 1 byte/s") << "drip";
        QTest::newRow("cut mid-body") << "cut";
    }
    void brokenAnswersAreNetworkErrors() {
        QFETCH(QString, fault);
        IdentityFaultServer server;
        QVERIFY(server.listen());
        IdentityFaultServer::Reply reply =
            IdentityFaultServer::signedIn(QStringLiteral("u-drip"), QStringLiteral("drip@example.com"));
        // cutAfter is half the body length, so the reply stops well short of its declared size.
        if (fault == u"silent")
            reply.silent = true;
        else if (fault == u"drip")
            reply.dripIntervalMs = 1000;
        else
            reply.cutAfter = reply.body.size() / 2;
        server.script(QStringLiteral("signInWithPassword"), reply);
        // With a 2500 ms deadline, each of the three faults ends as network error 17020.
        auto client = startClient(faultConfig(server, std::chrono::milliseconds(2500)));
        const std::optional<IdentityError> error = await([&](auto done) {
            client->signIn(QStringLiteral("drip@example.com"), QStringLiteral("secret1"), done);
        });
        QCOMPARE(codeOf(error), 17020);
        QVERIFY(!client->currentUser());
    }

    // Last: stops the emulator.
    void networkDown() {
        auto client = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     client->createUser(QStringLiteral("offline@example.com"), QStringLiteral("secret1"),
                                        done);
                 })),
                 0);
        // Lets the sign-in be written to the keychain before the emulator goes away.
        QTest::qWait(500);
        m_emulator.stop();
        // Starts after the emulator has stopped. With a Secret Service it still restores the
        // remembered user from local storage.
        auto other = startClient(emulatorConfig());
        QCOMPARE(codeOf(await([&](auto done) {
                     other->signIn(QStringLiteral("offline@example.com"), QStringLiteral("secret1"), done);
                 })),
                 17020);
        if (m_withSecretService) {
            // Offline at start-up: the remembered user stays signed in, the renewal simply waits.
            QVERIFY(other->currentUser());
            QTest::qWait(1000);
            QVERIFY(other->currentUser());
            // Deletion offline fails with 17020 and leaves the user signed in.
            QCOMPARE(codeOf(await([&](auto done) { other->currentUser()->deleteUser(done); })), 17020);
            QVERIFY(other->currentUser());
        }
        // Sign-out needs no server, so it succeeds even with the emulator stopped.
        QVERIFY(!client->signOut());
    }

private:
    // Used with the emulator host in signUpSignsInAndNotifiesListeners; it differs from
    // emulatorConfig in project id and API key.
    static IdentityConfig faultConfigFor(const QString& host) {
        IdentityConfig config;
        config.projectId = QStringLiteral("demo-vantaro");
        config.apiKey = QStringLiteral("another-key");
        config.emulatorHost = host;
        return config;
    }
};

// Provides main with a non-GUI Qt application, whose event loop the waits in this suite spin.
QTEST_GUILESS_MAIN(IdentityClientTest)
#include "IdentityClientTest.moc"
