/*
 * Drives the loaded login view against an account emulator reached through testPeers(), with
 * AuthService as the shared state between view and tests. init empties the emulator's accounts,
 * signs out, clears the service's messages and loads the view at 700 x 900. cleanup waits for any
 * request to finish, then unloads. The tests cover e-mail validation, switching between sign-in
 * and sign-up, the password strength row, the submit states and the forgot-password sheet. The
 * sheet's e-mail field, rules, messages and keyboard focus are checked on their own.
 */
#include "LoginViewTest.h"

#include "TestPeers.h"

#include "app/LoginViewModel.h"
#include "platform/identity/IdentityClient.h"
#include "services/AuthService.h"
#include "services/PasswordStrength.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using vantaro::app::LoginViewModel;
using vantaro::services::AuthService;
using vantaro::tests::testPeers;
using vantaro::tests::ViewHarness;

namespace {

// Sixty seconds for each wait on a round trip to the emulator.
constexpr int kWaitMs = 60000;
// The service's text for an empty e-mail or password, German for "Please enter e-mail and
// password."
const QString kMissingInput = QStringLiteral("Bitte E-Mail und Passwort eingeben.");

AuthService& auth() {
    return AuthService::shared();
}

// A missing item yields an empty string, so the comparison fails rather than dereferencing null.
QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString();
}

} // namespace

void LoginViewTest::init() {
    // Each test starts with no accounts and with e-mail enumeration protection off in the
    // emulator.
    QVERIFY(testPeers().emulator.deleteAllAccounts());
    QVERIFY(testPeers().emulator.setEmailEnumerationProtection(false));
    // A previous test may have signed in. Signing out is awaited until the service reports it, so
    // the new view loads signed out.
    if (auth().isAuthenticated()) {
        auth().signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!auth().isAuthenticated(), kWaitMs);
    }
    // Messages left by an earlier test would otherwise show in the new view.
    auth().setError(std::nullopt);
    auth().setSuccessMessage(std::nullopt);
    QString error;
    QVERIFY2(m_view.load(QStringLiteral("LoginView"), &error, 700, 900), qPrintable(error));
}

void LoginViewTest::cleanup() {
    // A request still running could set messages after the view is gone, or in the next test's
    // view.
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);
    m_view.unload();
}

// An empty address counts as valid: no hint and an enabled submit, leaving the missing input to
// the service. Surrounding spaces, a one-letter top level and a missing domain are invalid.
void LoginViewTest::emailHintAndSubmitState_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("address") << "ada@example.org" << true;
    QTest::newRow("leading space") << " ada@example.org" << false;
    QTest::newRow("trailing space") << "ada@example.org " << false;
    QTest::newRow("one-letter top level") << "ada@example.o" << false;
    QTest::newRow("no domain") << "ada@" << false;
}

void LoginViewTest::emailHintAndSubmitState() {
    QFETCH(QString, email);
    QFETCH(bool, valid);
    // The second pass switches to sign-up and types again, so both modes follow the same rule.
    for (const bool signUp : {false, true}) {
        if (signUp)
            m_view.click(m_view.item("modeToggle"));
        m_view.typeInto(m_view.item("emailField"), email);
        QCOMPARE(textOf(m_view.item("emailField")), email);
        QCOMPARE(ViewHarness::shown(m_view.item("emailHint")), !valid);
        // The hint keeps its text while hidden, so the text is checked in every row.
        QCOMPARE(textOf(m_view.item("emailHint")), QStringLiteral("Ungültige E-Mail-Adresse"));
        QCOMPARE(m_view.item("submitButton")->isEnabled(), valid);
    }
}

void LoginViewTest::modeToggleSwitchesTextsAndClearsMessages() {
    QCOMPARE(textOf(m_view.item("subtitle")),
             QStringLiteral("Melde dich an, um dein Profil zu synchronisieren."));
    QCOMPARE(textOf(m_view.item("submitText")), QStringLiteral("Anmelden"));
    QCOMPARE(textOf(m_view.item("modeToggle")), QStringLiteral("Noch kein Konto? Registrieren"));
    QVERIFY(ViewHarness::shown(m_view.item("forgotPasswordLink")));
    QCOMPARE(textOf(m_view.item("forgotPasswordLink")), QStringLiteral("Passwort vergessen?"));

    m_view.typeInto(m_view.item("emailField"), QStringLiteral("ada@example.org"));
    m_view.typeInto(m_view.item("passwordField"), QStringLiteral("secret1"));
    // Messages are set on the service directly; the view must show them, the error in red.
    auth().setError(QStringLiteral("Ein Fehler"));
    auth().setSuccessMessage(QStringLiteral("Erledigt"));
    QVERIFY(ViewHarness::shown(m_view.item("errorText")));
    QCOMPARE(textOf(m_view.item("errorText")), QStringLiteral("Ein Fehler"));
    QCOMPARE(m_view.item("errorText")->property("color").value<QColor>(), QColor(Qt::red));
    QVERIFY(ViewHarness::shown(m_view.item("successText")));
    QCOMPARE(textOf(m_view.item("successText")), QStringLiteral("Erledigt"));

    // The spies start after the messages were set, so only the toggle's clearing is counted.
    QSignalSpy errors(&auth(), &AuthService::errorChanged);
    QSignalSpy successes(&auth(), &AuthService::successMessageChanged);
    m_view.click(m_view.item("modeToggle"));
    QVERIFY(!auth().error());
    QVERIFY(!auth().successMessage());
    // Exactly one notification each: the toggle clears both messages once.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(successes.size(), 1);
    QVERIFY(!ViewHarness::shown(m_view.item("errorText")));
    QVERIFY(!ViewHarness::shown(m_view.item("successText")));
    QCOMPARE(textOf(m_view.item("subtitle")), QStringLiteral("Erstelle ein Konto, um zu starten."));
    QCOMPARE(textOf(m_view.item("submitText")), QStringLiteral("Konto erstellen"));
    QCOMPARE(textOf(m_view.item("modeToggle")), QStringLiteral("Schon ein Konto? Anmelden"));
    QVERIFY(!ViewHarness::shown(m_view.item("forgotPasswordLink")));
    // The typed texts stay.
    QCOMPARE(textOf(m_view.item("emailField")), QStringLiteral("ada@example.org"));
    QCOMPARE(textOf(m_view.item("passwordField")), QStringLiteral("secret1"));

    // Toggling without messages notifies nothing.
    m_view.click(m_view.item("modeToggle"));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(successes.size(), 1);
    QCOMPARE(textOf(m_view.item("submitText")), QStringLiteral("Anmelden"));
}

void LoginViewTest::strengthRow_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("color");
    // Red is taken from the view model's own colour for strength 0; "Too short" and "Weak" both
    // use it.
    const QColor red = LoginViewModel::colorForStrength(0);
    // Worked rows: three letters is under the minimum of six. Six letters is weak, a digit makes
    // it medium, a capital makes it good and a symbol makes it strong.
    QTest::newRow("empty") << "" << QString() << QColor();
    QTest::newRow("too short") << "abc"
                               << "Too short (min 6)" << red;
    QTest::newRow("weak") << "abcdef"
                          << "Weak" << red;
    QTest::newRow("medium") << "abcdefg1"
                            << "Medium" << QColor(QStringLiteral("#ff9500"));
    QTest::newRow("good") << "Abcdefg1"
                          << "Good" << QColor(QStringLiteral("#ffcc00"));
    QTest::newRow("strong") << "Abcdef1!"
                            << "Strong" << QColor(QStringLiteral("#34c759"));
}

void LoginViewTest::strengthRow() {
    QFETCH(QString, password);
    QFETCH(QString, label);
    QFETCH(QColor, color);
    // Sign-in mode never rates the password.
    m_view.typeInto(m_view.item("passwordField"), password);
    QVERIFY(!ViewHarness::shown(m_view.item("strengthRow")));
    m_view.click(m_view.item("modeToggle"));
    // In sign-up the row appears only for a non-empty password; an empty row has nothing more to
    // check.
    QCOMPARE(ViewHarness::shown(m_view.item("strengthRow")), !password.isEmpty());
    if (password.isEmpty())
        return;
    QCOMPARE(textOf(m_view.item("strengthLabel")), label);
    QCOMPARE(m_view.item("strengthLabel")->property("color").value<QColor>(), color);
    // The field never shows what was typed.
    QCOMPARE(m_view.item("passwordField")->property("echoMode").toInt(), 2 /* TextInput.Password */);
    QVERIFY(!m_view.item("passwordField")->property("displayText").toString().contains(password));
}

// Both modes are run, since each sends its own request.
void LoginViewTest::emptySubmitShowsTheServiceText_data() {
    QTest::addColumn<bool>("signUp");
    QTest::newRow("sign-in") << false;
    QTest::newRow("registration") << true;
}

void LoginViewTest::emptySubmitShowsTheServiceText() {
    QFETCH(bool, signUp);
    if (signUp)
        m_view.click(m_view.item("modeToggle"));
    // Empty fields still leave submit enabled; the empty-input error comes from the service, not
    // from the view.
    QVERIFY(m_view.item("submitButton")->isEnabled());
    m_view.click(m_view.item("submitButton"));
    QTRY_VERIFY(ViewHarness::shown(m_view.item("errorText")));
    QCOMPARE(textOf(m_view.item("errorText")), kMissingInput);
    // The same text is held by the service and shown by the view.
    QCOMPARE(auth().error(), std::optional<QString>(kMissingInput));
}

void LoginViewTest::pendingRequestShowsOnlyTheSpinner() {
    // The account is created on the emulator directly; status 200 means it exists before the view
    // signs in.
    QCOMPARE(
        testPeers().emulator.signUp(QStringLiteral("ada@example.org"), QStringLiteral("secret12")).status,
        200);
    m_view.typeInto(m_view.item("emailField"), QStringLiteral("ada@example.org"));
    m_view.typeInto(m_view.item("passwordField"), QStringLiteral("secret12"));
    QVERIFY(!ViewHarness::shown(m_view.item("submitSpinner")));
    QVERIFY(ViewHarness::shown(m_view.item("submitLabel")));

    m_view.click(m_view.item("submitButton"));
    // Checked right after the click, before the reply arrives, so loading begins synchronously.
    QVERIFY(auth().isLoading());
    QVERIFY(ViewHarness::shown(m_view.item("submitSpinner")));
    QVERIFY(!ViewHarness::shown(m_view.item("submitLabel")));
    QVERIFY(!m_view.item("submitButton")->isEnabled());
    // Only submit is disabled while loading; the fields and the mode toggle stay usable.
    QVERIFY(m_view.item("emailField")->isEnabled());
    QVERIFY(m_view.item("passwordField")->isEnabled());
    QVERIFY(m_view.item("modeToggle")->isEnabled());

    // Success keeps the view in sign-in mode with the typed e-mail, as checked below.
    QTRY_VERIFY_WITH_TIMEOUT(auth().isAuthenticated(), kWaitMs);
    QTRY_VERIFY(!auth().isLoading());
    QVERIFY(m_view.item("submitButton")->isEnabled());
    QVERIFY(ViewHarness::shown(m_view.item("submitLabel")));
    // Nothing else changed: same mode, same texts.
    QCOMPARE(textOf(m_view.item("emailField")), QStringLiteral("ada@example.org"));
    QCOMPARE(textOf(m_view.item("submitText")), QStringLiteral("Anmelden"));
}

void LoginViewTest::failedSignInShowsTheServiceError() {
    QCOMPARE(
        testPeers().emulator.signUp(QStringLiteral("ada@example.org"), QStringLiteral("secret12")).status,
        200);
    m_view.typeInto(m_view.item("emailField"), QStringLiteral("ada@example.org"));
    m_view.typeInto(m_view.item("passwordField"), QStringLiteral("wrong-password"));
    m_view.click(m_view.item("submitButton"));
    // The wrong password ends the request unauthenticated, with the service's German
    // wrong-password message shown.
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);
    QVERIFY(!auth().isAuthenticated());
    QVERIFY(ViewHarness::shown(m_view.item("errorText")));
    QCOMPARE(textOf(m_view.item("errorText")),
             QStringLiteral("Falsches Passwort. Bitte versuche es erneut."));
}

// Clicks the link, then waits for the sheet's view to be created and for the sheet to report
// itself opened.
void LoginViewTest::openSheet() {
    m_view.click(m_view.item("forgotPasswordLink"));
    QTRY_VERIFY(m_view.item("forgotPasswordView"));
    QTRY_VERIFY(m_view.object("forgotPasswordSheet")->property("opened").toBool());
}

// Unlike the main field, an empty address cannot send, and an address without a top level is
// rejected.
void LoginViewTest::resetSheetSendRule_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("canSend");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("address") << "ada@example.org" << true;
    QTest::newRow("leading space") << " ada@example.org" << false;
    QTest::newRow("trailing space") << "ada@example.org " << false;
    QTest::newRow("no top level") << "ada@example" << false;
}

void LoginViewTest::resetSheetSendRule() {
    QFETCH(QString, email);
    QFETCH(bool, canSend);
    // Typed in the sign-in view, then carried into the sheet; empty stays empty.
    m_view.typeInto(m_view.item("emailField"), email);
    openSheet();
    QCOMPARE(textOf(m_view.item("resetEmailField")), email);
    QCOMPARE(m_view.item("sendButton")->isEnabled(), canSend);
    QVERIFY(m_view.item("cancelButton")->isEnabled());
    // Typed in the sheet itself.
    m_view.typeInto(m_view.item("resetEmailField"), QString());
    QVERIFY(!m_view.item("sendButton")->isEnabled());
    m_view.typeInto(m_view.item("resetEmailField"), email);
    QCOMPARE(m_view.item("sendButton")->isEnabled(), canSend);
}

// The sheet starts from the sign-in field's e-mail, but edits in the sheet are not copied back.
void LoginViewTest::resetSheetSendsAndKeepsItsOwnEmail() {
    QCOMPARE(
        testPeers().emulator.signUp(QStringLiteral("ada@example.org"), QStringLiteral("secret12")).status,
        200);
    m_view.typeInto(m_view.item("emailField"), QStringLiteral("ada@example"));
    openSheet();
    QCOMPARE(textOf(m_view.item("resetEmailField")), QStringLiteral("ada@example"));
    m_view.typeInto(m_view.item("resetEmailField"), QStringLiteral("ada@example.org"));
    QCOMPARE(textOf(m_view.item("emailField")), QStringLiteral("ada@example")); // not copied back

    QVERIFY(m_view.item("sendButton")->isEnabled());
    m_view.click(m_view.item("sendButton"));
    // Loading starts at the click. The sheet's send is disabled while cancel stays enabled, and
    // the spinner shows in the view behind.
    QVERIFY(auth().isLoading());
    QVERIFY(!m_view.item("sendButton")->isEnabled());
    QVERIFY(m_view.item("cancelButton")->isEnabled());
    QVERIFY(ViewHarness::shown(m_view.item("submitSpinner"))); // the view behind the sheet
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);

    const QString sent = QStringLiteral("Eine E-Mail zum Zurücksetzen wurde gesendet.");
    QVERIFY(ViewHarness::shown(m_view.item("resetSuccessText")));
    QCOMPARE(textOf(m_view.item("resetSuccessText")), sent);
    QVERIFY(!ViewHarness::shown(m_view.item("resetErrorText")));
    QVERIFY(m_view.item("sendButton")->isEnabled()); // the mail can be requested again
    QCOMPARE(textOf(m_view.item("resetEmailField")), QStringLiteral("ada@example.org"));
    QVERIFY(m_view.object("forgotPasswordSheet")->property("opened").toBool());
    // The emulator's out-of-band codes mention the address, showing the reset mail was requested
    // for it.
    const QJsonObject codes = testPeers().emulator.oobCodes();
    QVERIFY2(QJsonDocument(codes).toJson().contains("ada@example.org"),
             QJsonDocument(codes).toJson().constData());

    // After cancelling, the sheet's view is destroyed and the sign-in view shows the same success
    // text.
    m_view.click(m_view.item("cancelButton"));
    QTRY_VERIFY(!m_view.object("forgotPasswordSheet")->property("visible").toBool());
    QTRY_VERIFY(!m_view.item("forgotPasswordView"));
    QVERIFY(ViewHarness::shown(m_view.item("successText")));
    QCOMPARE(textOf(m_view.item("successText")), sent);

    // A new presentation starts from the sign-in view's e-mail of that moment.
    m_view.typeInto(m_view.item("emailField"), QStringLiteral("bob@example.org"));
    openSheet();
    QCOMPARE(textOf(m_view.item("resetEmailField")), QStringLiteral("bob@example.org"));
}

void LoginViewTest::resetSheetShowsAnErrorLeftBehind() {
    // Signing in with an account that does not exist leaves an error on the service, which the
    // sheet then shows.
    m_view.typeInto(m_view.item("emailField"), QStringLiteral("nobody@example.org"));
    m_view.typeInto(m_view.item("passwordField"), QStringLiteral("secret12"));
    m_view.click(m_view.item("submitButton"));
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);
    QVERIFY(auth().error());
    const QString error = *auth().error();
    openSheet();
    QVERIFY(ViewHarness::shown(m_view.item("resetErrorText")));
    QCOMPARE(textOf(m_view.item("resetErrorText")), error);
    // Sending clears it (the service starts every request with clean messages).
    m_view.click(m_view.item("sendButton"));
    // Hidden at once after the click, before the request returns.
    QVERIFY(!ViewHarness::shown(m_view.item("resetErrorText")));
    // Waiting here keeps the request inside this test.
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);
}

// The sheet takes the keys when it opens: what the user types lands in its own field, not in the sign-in
// view's behind it; Tab stays inside; Escape closes it like "Abbrechen" and the keys go back to the link
// that opened it.
void LoginViewTest::resetSheetHoldsTheKeyboard() {
    QQuickItem* email = m_view.item("emailField");
    // Real key clicks rather than typeInto, so text goes wherever focus is.
    m_view.click(email);
    // Each character is sent as its Latin-1 key; the addresses typed here are plain ASCII.
    for (const QChar c : QStringLiteral("ada@example"))
        QTest::keyClick(m_view.window(), c.toLatin1());
    QCOMPARE(textOf(email), QStringLiteral("ada@example"));
    openSheet();
    // Opening the sheet moves active focus to its own field.
    QTRY_VERIFY(m_view.item("resetEmailField")->hasActiveFocus());
    for (const QChar c : QStringLiteral(".org"))
        QTest::keyClick(m_view.window(), c.toLatin1());
    QCOMPARE(textOf(m_view.item("resetEmailField")), QStringLiteral("ada@example.org"));
    QCOMPARE(textOf(email), QStringLiteral("ada@example"));
    QVERIFY(m_view.item("sendButton")->isEnabled());

    QQuickItem* sheet = m_view.item("forgotPasswordView");
    // Five Tabs in a row each leave focus on an item inside the sheet; a failure prints the
    // focused item's name.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(m_view.window(), Qt::Key_Tab);
        QVERIFY2(sheet->isAncestorOf(m_view.window()->activeFocusItem()),
                 qPrintable(m_view.window()->activeFocusItem()->objectName()));
    }
    QTest::keyClick(m_view.window(), Qt::Key_Escape);
    // Escape hides the sheet the way cancel does.
    QTRY_VERIFY(!m_view.object("forgotPasswordSheet")->property("visible").toBool());
    // The link that opened the sheet has the keys again.
    QTRY_VERIFY(m_view.item("forgotPasswordLink")->hasActiveFocus());
    QCOMPARE(textOf(email), QStringLiteral("ada@example"));
}
