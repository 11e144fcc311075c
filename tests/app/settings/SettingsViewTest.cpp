/*
 * Drives the loaded SettingsView through ViewHarness clicks, typing and key presses, then checks
 * what lands in UserDefaults, what the view shows, and what the AuthService,
 * MicrophoneMonitorService and UpdateService instances do. Their state carries from one test to
 * the next. So init removes the settings keys the view writes, empties the identity emulator's
 * accounts and signs out before it loads a fresh view, and cleanup waits out any auth request
 * before unloading. Peers from testPeers() supply the outside services: the identity emulator, a
 * PulseAudio environment and a local update server.
 */
#include "SettingsViewTest.h"

#include "DrawnPixels.h"
#include "TestPeers.h"

#include "app/SettingsViewModel.h"
#include "platform/identity/CredentialStore.h"
#include "platform/identity/IdentityClient.h"
#include "platform/settings/UserDefaults.h"
#include "platform/update/Updater.h"
#include "platform/update/UpdaterController.h"
#include "services/AuthService.h"
#include "services/MicrophoneMonitorService.h"
#include "services/UpdateService.h"

#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>

using vantaro::app::SettingsViewModel;
using vantaro::platform::UserDefaults;
using vantaro::platform::update::Updater;
using vantaro::services::AuthService;
using vantaro::services::MicrophoneMonitorService;
using vantaro::services::UpdateService;
using vantaro::tests::testPeers;
using vantaro::tests::ViewHarness;

namespace {

// Upper bound for emulator round trips, sign-out and update checks, which can take far longer than
// the five seconds plain QTRY waits by default.
constexpr int kWaitMs = 60000;

// Shorthand for the static AuthService::shared() instance; the signed-in state it holds outlives a
// test, which is why init signs out.
AuthService& auth() {
    return AuthService::shared();
}

// Shorthand for the UserDefaults::standard() instance whose keys every test reads and init clears.
UserDefaults& settings() {
    return UserDefaults::standard();
}

// Returns an empty string for a null item, so a lookup that finds nothing fails the comparison
// instead of crashing.
QString textOf(QQuickItem* item) {
    return item ? item->property("text").toString() : QString();
}

// shownVersion goes into sparkle:shortVersionString as it stands: XML markup in it must be escaped.
QByteArray feed(const QString& version, const QString& shownVersion = {}) {
    // Fills a one-item Sparkle appcast: %1 goes into the title, sparkle:version and the enclosure
    // path, and %2 is shownVersion, or version when it is empty. For example, feed("1.0.0") gives
    // version and short version 1.0.0 and the enclosure /Vantaro-1.0.0.tar.gz. The release notes
    // travel as HTML inside CDATA.
    return QStringLiteral(R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel><title>Vantaro</title>
    <item>
      <title>Version %1</title>
      <sparkle:version>%1</sparkle:version>
      <sparkle:shortVersionString>%2</sparkle:shortVersionString>
      <description><![CDATA[<p>Speaker names are remembered.</p>]]></description>
      <enclosure url="/Vantaro-%1.tar.gz" length="10" sparkle:edSignature="c2ln"/>
    </item>
  </channel>
</rss>)")
        .arg(version, shownVersion.isEmpty() ? version : shownVersion)
        .toUtf8();
}

} // namespace

// Runs before every test: clears the view's keys, the emulator's accounts and any leftover
// sign-in, then loads a fresh SettingsView.
void SettingsViewTest::init() {
    // The keys are removed rather than set to defaults, so hasStoredValue is false and the view
    // shows its built-in defaults at the start of each test.
    for (const char* key : {"userName", "selectedLanguage", "autoDetectMicrophone",
                            "enableSpeakerDiarization", "customPrompt", "hasCompletedOnboarding"})
        settings().removeValue(QString::fromLatin1(key));
    QVERIFY(testPeers().emulator.deleteAllAccounts());
    // Sign-out completes later, so the view is only loaded once isAuthenticated has dropped and
    // cannot start out showing the previous test's account.
    if (auth().isAuthenticated()) {
        auth().signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!auth().isAuthenticated(), kWaitMs);
    }
    QString error;
    // QVERIFY2 reports the loader's error text when the view fails to load.
    QVERIFY2(m_view.load(QStringLiteral("SettingsView"), &error, 900, 2400), qPrintable(error));
}

void SettingsViewTest::cleanup() {
    // Waits for any auth request still running, so its result lands before the view is unloaded
    // rather than during the next test.
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isLoading(), kWaitMs);
    m_view.unload();
}

// Registers the address at the emulator with the password secret12, expecting HTTP 200, then signs
// in through AuthService. A failed QCOMPARE or QTRY here returns only from this helper; QTest
// still records the failure, but the caller keeps running.
void SettingsViewTest::signInNewAccount(const QString& email) {
    QCOMPARE(testPeers().emulator.signUp(email, QStringLiteral("secret12")).status, 200);
    auth().signIn(email, QStringLiteral("secret12"));
    QTRY_VERIFY_WITH_TIMEOUT(auth().isAuthenticated(), kWaitMs);
    // Loading must also be clear, so a later spy on isLoadingChanged, as in
    // deleteAccountAsksFirst, counts only its own request.
    QTRY_VERIFY(!auth().isLoading());
}

// Pins the default prompt exactly: 22 lines, 577 UTF-16 code units, 603 UTF-8 bytes and no
// trailing newline. The 26 extra bytes come from non-ASCII characters; each en dash (U+2013) is
// one code unit but three bytes.
void SettingsViewTest::defaultPromptIsExact() {
    const QString prompt = SettingsViewModel::defaultCustomPrompt();
    QCOMPARE(prompt.split(u'\n').size(), 22);
    QCOMPARE(prompt.size(), 577);
    QCOMPARE(prompt.toUtf8().size(), 603);
    QVERIFY(!prompt.endsWith(u'\n'));
    // The sixth entry and the last entry of the split are headings that begin with an en dash, so
    // the prompt ends on a heading with nothing after it.
    QCOMPARE(prompt.split(u'\n').at(5), QStringLiteral("\u2013 Key decisions"));
    QCOMPARE(prompt.split(u'\n').at(21), QStringLiteral("\u2013 Open Questions / Risks"));
}

// The editor shows the default while the key is absent and typing stores the text. Reset writes
// the default into the key as a 603-byte QString instead of removing the key.
void SettingsViewTest::promptShowsTheDefaultUntilEditedAndResets() {
    QQuickItem* editor = m_view.item("customPromptEditor");
    QCOMPARE(textOf(editor), SettingsViewModel::defaultCustomPrompt());
    QVERIFY(!settings().hasStoredValue(QStringLiteral("customPrompt")));

    m_view.typeInto(editor, QStringLiteral("Bullet points only."));
    QCOMPARE(settings().storedValue(QStringLiteral("customPrompt")),
             QVariant(QStringLiteral("Bullet points only.")));

    // The spy starts only after typing, so it records just the reset's writes; the first argument
    // of each change is the key name.
    QSignalSpy changes(&settings(), &UserDefaults::valueChanged);
    m_view.click(m_view.item("resetPromptButton"));
    const QVariant stored = settings().storedValue(QStringLiteral("customPrompt"));
    QCOMPARE(stored.typeId(), int(QMetaType::QString));
    QCOMPARE(stored.toString().toUtf8().size(), 603);
    QCOMPARE(stored.toString(), SettingsViewModel::defaultCustomPrompt());
    QCOMPARE(textOf(editor), SettingsViewModel::defaultCustomPrompt());
    // No other key is touched.
    for (const QList<QVariant>& change : changes)
        QCOMPARE(change.at(0).toString(), QStringLiteral("customPrompt"));
}

// Each control must write its key with the right QVariant type: an emptied name is stored as an
// empty QString, not removed, and both switches store Bool.
void SettingsViewTest::controlsWriteTheirKeysTyped() {
    QQuickItem* name = m_view.item("userNameField");
    // With nothing stored, the field shows the fallback name "Me".
    QCOMPARE(textOf(name), QStringLiteral("Me"));
    QVERIFY(!settings().hasStoredValue(QStringLiteral("userName")));
    m_view.typeInto(name, QStringLiteral("Ada"));
    QCOMPARE(settings().storedValue(QStringLiteral("userName")), QVariant(QStringLiteral("Ada")));
    // Clearing the field keeps the key present with an empty string, so hasStoredValue stays true.
    m_view.typeInto(name, QString());
    QVERIFY(settings().hasStoredValue(QStringLiteral("userName")));
    QCOMPARE(settings().storedValue(QStringLiteral("userName")), QVariant(QString()));
    QCOMPARE(settings().storedValue(QStringLiteral("userName")).typeId(), int(QMetaType::QString));

    QQuickItem* picker = m_view.item("languagePicker");
    QCOMPARE(picker->property("currentText").toString(), QStringLiteral("Auto-Detect"));
    // The picker needs active focus for the window's key presses to reach it. Each Down moves one
    // entry and stores that entry's code: Auto-Detect, then en, then de.
    picker->forceActiveFocus();
    QTest::keyClick(m_view.window(), Qt::Key_Down);
    QCOMPARE(settings().storedValue(QStringLiteral("selectedLanguage")), QVariant(QStringLiteral("en")));
    QTest::keyClick(m_view.window(), Qt::Key_Down);
    QCOMPARE(settings().storedValue(QStringLiteral("selectedLanguage")), QVariant(QStringLiteral("de")));
    QCOMPARE(picker->property("currentText").toString(), QStringLiteral("German"));
    const QStringList shown = {QStringLiteral("Auto-Detect"), QStringLiteral("English"),
                               QStringLiteral("German"), QStringLiteral("French"), QStringLiteral("Spanish")};
    for (int i = 0; i < shown.size(); ++i) {
        QString text;
        // textAt is reached through the meta-object because the picker is a QML item with no C++
        // type here; the loop pins the five names and their order.
        QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
        QCOMPARE(text, shown.at(i));
    }
    // A value stored elsewhere shows up in the picker.
    settings().setValue(QStringLiteral("selectedLanguage"), QStringLiteral("es"));
    // QTRY lets the picker follow the outside write after setValue returns.
    QTRY_COMPARE(picker->property("currentText").toString(), QStringLiteral("Spanish"));

    QQuickItem* diarization = m_view.item("diarizationSwitch");
    QVERIFY(diarization->property("checked").toBool());
    // The switch starts checked while the key is unset; the first click stores false and the
    // second stores true.
    m_view.click(diarization);
    QCOMPARE(settings().storedValue(QStringLiteral("enableSpeakerDiarization")), QVariant(false));
    QCOMPARE(settings().storedValue(QStringLiteral("enableSpeakerDiarization")).typeId(),
             int(QMetaType::Bool));
    m_view.click(diarization);
    QCOMPARE(settings().storedValue(QStringLiteral("enableSpeakerDiarization")), QVariant(true));

    QQuickItem* detect = m_view.item("detectMicrophoneSwitch");
    // The status row is shown only while auto-detection is on, which is the default.
    QVERIFY(ViewHarness::shown(m_view.item("microphoneStatusRow")));
    m_view.click(detect);
    QCOMPARE(settings().storedValue(QStringLiteral("autoDetectMicrophone")), QVariant(false));
    QCOMPARE(settings().storedValue(QStringLiteral("autoDetectMicrophone")).typeId(), int(QMetaType::Bool));
    QVERIFY(!ViewHarness::shown(m_view.item("microphoneStatusRow")));
}

void SettingsViewTest::repeatTutorialOpensTheOnboarding() {
    settings().setValue(QStringLiteral("hasCompletedOnboarding"), true);
    QSignalSpy changes(&settings(), &UserDefaults::valueChanged);
    m_view.click(m_view.item("repeatTutorialButton"));
    const QVariant stored = settings().storedValue(QStringLiteral("hasCompletedOnboarding"));
    QCOMPARE(stored.typeId(), int(QMetaType::Bool));
    QCOMPARE(stored.toBool(), false);
    // The main window watches this key's change to present the onboarding.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.at(0).at(0).toString(), QStringLiteral("hasCompletedOnboarding"));
}

// Starts the monitor, then has parec record from the mic source of the test PulseAudio server. The
// row must change to Microphone Active with the dot in #34c759, keep that state across turning the
// switch off and on, and go back to Monitoring... once the recorder exits.
void SettingsViewTest::microphoneStatusRowFollowsTheMonitor() {
    MicrophoneMonitorService& monitor = MicrophoneMonitorService::shared();
    monitor.startMonitoring();
    QVERIFY(monitor.isMonitoring());
    QQuickItem* text = m_view.item("microphoneStatusText");
    QQuickItem* dot = m_view.item("microphoneStatusDot");
    QTRY_COMPARE(textOf(text), QStringLiteral("Monitoring..."));
    // Before anything records, the dot must not have the active colour.
    QVERIFY(dot->property("color").value<QColor>() != QColor(QStringLiteral("#34c759")));

    // Another program records from the microphone, as a conferencing application does.
    QProcess recorder;
    // parec reaches the test's PulseAudio server through its environment. Its audio goes to the
    // null device because only the open recording stream matters.
    recorder.setProcessEnvironment(testPeers().pulse.environment());
    recorder.setStandardOutputFile(QProcess::nullDevice());
    recorder.start(QStringLiteral("parec"),
                   {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), QStringLiteral("mic")});
    QVERIFY(recorder.waitForStarted(10000));
    // The monitor may take a while to notice the new stream, so up to 15 seconds are allowed.
    QTRY_COMPARE_WITH_TIMEOUT(textOf(text), QStringLiteral("Microphone Active"), 15000);
    QCOMPARE(dot->property("color").value<QColor>(), QColor(QStringLiteral("#34c759")));

    // Switched off the row disappears; switched on again it shows the last known state at once.
    m_view.click(m_view.item("detectMicrophoneSwitch"));
    QVERIFY(!ViewHarness::shown(m_view.item("microphoneStatusRow")));
    m_view.click(m_view.item("detectMicrophoneSwitch"));
    QVERIFY(ViewHarness::shown(m_view.item("microphoneStatusRow")));
    QCOMPARE(textOf(text), QStringLiteral("Microphone Active"));

    // The recorder is terminated and reaped so its stream closes before the row is expected to
    // fall back. stopMonitoring comes last so the shared monitor does not keep running into the
    // next test.
    recorder.terminate();
    QVERIFY(recorder.waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(textOf(text), QStringLiteral("Monitoring..."), 15000);
    monitor.stopMonitoring();
}

// With no user signed in, only the not-signed-in text shows, and the section's footer carries the
// exact deletion notice.
void SettingsViewTest::accountSectionWithoutAUser() {
    QVERIFY(ViewHarness::shown(m_view.item("notSignedInText")));
    QCOMPARE(textOf(m_view.item("notSignedInText")), QStringLiteral("Not signed in"));
    QVERIFY(!ViewHarness::shown(m_view.item("signOutButton")));
    QVERIFY(!ViewHarness::shown(m_view.item("deleteAccountButton")));
    QVERIFY(!ViewHarness::shown(m_view.item("accountEmailText")));
    QCOMPARE(
        m_view.item("accountSection")->property("footer").toString(),
        QStringLiteral("Deleting your account will permanently remove all associated data from our servers. "
                       "Local meeting recordings and transcripts on your computer are not affected."));
}

void SettingsViewTest::accountSectionSignsOut() {
    signInNewAccount(QStringLiteral("ada@example.org"));
    // QTRY because the account row appears only after the view reacts to the auth change.
    QTRY_VERIFY(ViewHarness::shown(m_view.item("accountEmailText")));
    QCOMPARE(textOf(m_view.item("accountEmailText")), QStringLiteral("ada@example.org"));
    QVERIFY(!ViewHarness::shown(m_view.item("notSignedInText")));
    QVERIFY(ViewHarness::shown(m_view.item("signOutButton")));

    m_view.click(m_view.item("signOutButton"));
    // A sign-out that fails (the Secret Service not answering in time) says why.
    QTRY_VERIFY2_WITH_TIMEOUT(!auth().isAuthenticated(), qPrintable(auth().error().value_or(QString())),
                              kWaitMs);
    QTRY_VERIFY(ViewHarness::shown(m_view.item("notSignedInText")));
    QVERIFY(!ViewHarness::shown(m_view.item("signOutButton")));
}

// Opening the confirmation must not touch the account. Escape and Cancel both close it with the
// user still signed in and no request running, and focus returns to the delete button. Only
// Confirm deletes, and it does so in exactly one request.
void SettingsViewTest::deleteAccountAsksFirst() {
    signInNewAccount(QStringLiteral("ada@example.org"));
    QObject* dialog = m_view.object("deleteConfirmation");
    QVERIFY(dialog);
    QVERIFY(!dialog->property("visible").toBool());

    QTRY_VERIFY(ViewHarness::shown(m_view.item("deleteAccountButton")));
    m_view.click(m_view.item("deleteAccountButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Delete Account"));
    QTRY_VERIFY(ViewHarness::shown(m_view.item("cancelDeleteButton")));
    // The dialog holds the keys, on "Cancel"; Escape is Cancel and gives the keys back.
    QTRY_VERIFY(m_view.item("cancelDeleteButton")->hasActiveFocus());
    QTest::keyClick(m_view.window(), Qt::Key_Escape);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(!auth().isLoading());
    QVERIFY(auth().isAuthenticated());
    QTRY_VERIFY(m_view.item("deleteAccountButton")->hasActiveFocus());
    m_view.click(m_view.item("deleteAccountButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    m_view.click(m_view.item("cancelDeleteButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QVERIFY(auth().isAuthenticated());

    m_view.click(m_view.item("deleteAccountButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QSignalSpy loading(&auth(), &AuthService::isLoadingChanged);
    m_view.click(m_view.item("confirmDeleteButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QTRY_VERIFY_WITH_TIMEOUT(!auth().isAuthenticated(), kWaitMs);
    QTRY_VERIFY(!auth().isLoading());
    // Each request toggles loading twice, on and then off, so two notifications mean a single
    // request.
    QCOMPARE(loading.size(), 2); // one request
    QCOMPARE(auth().successMessage(),
             std::optional<QString>(QStringLiteral("Your account has been deleted.")));
    // The account is gone at the service: the address can be registered anew.
    QCOMPARE(
        testPeers().emulator.signUp(QStringLiteral("ada@example.org"), QStringLiteral("secret12")).status,
        200);
}

// A signed-in user without an e-mail address (an account made without one, remembered from an earlier run)
// is named "Apple User" in the account row.
void SettingsViewTest::accountWithoutEmailIsNamedAsSpecified() {
    // An account without an e-mail address: signed in with a custom token, which the emulator takes unsigned.
    const auto base64 = [](const QByteArray& data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    // An unsigned JWT: a base64url header with alg none, a payload naming the uid and the Identity
    // Toolkit audience, and an empty signature after the final dot.
    const QByteArray token =
        base64(R"({"alg":"none","typ":"JWT"})") + '.' +
        base64(
            R"({"uid":"no-email-user","aud":"https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit"})") +
        '.';
    // Exchanges the token at the emulator's signInWithCustomToken endpoint; the reply must carry a
    // refreshToken for the client to resume from.
    const auto answer = testPeers().emulator.request(
        "POST", QStringLiteral("/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=test"),
        R"({"returnSecureToken":true,"token":")" + token + R"("})");
    QCOMPARE(answer.status, 200);
    QJsonObject account = answer.json();
    // insert replaces any localId in the reply, so the remembered uid is always the token's.
    account.insert("localId", "no-email-user");
    QVERIFY2(!account.value("refreshToken").toString().isEmpty(), answer.body.constData());
    auto& client = vantaro::platform::identity::IdentityClient::defaultInstance();
    const vantaro::platform::identity::IdentityConfig config = client.config();
    // The store key below is built from the emulator host, so this path only applies when the
    // client talks to the emulator.
    QVERIFY(config.usesEmulator());
    // The remembered record has an explicit null email, which is the case under test.
    const QJsonObject remembered{{"uid", account.value("localId")},
                                 {"email", QJsonValue()},
                                 {"refreshToken", account.value("refreshToken")}};
    // Stores under the service name Vantaro and the key identity/<projectId>@<emulatorHost>, taken
    // from the live config so the client finds the record.
    vantaro::platform::identity::CredentialStore store(
        QStringLiteral("Vantaro"),
        QStringLiteral("identity/%1@%2").arg(config.projectId, config.emulatorHost));
    bool written = false;
    // The write reports through a callback, where an empty error means success. The written flag
    // gates the wait below, since the callback may run after write returns.
    store.write(QJsonDocument(remembered).toJson(QJsonDocument::Compact), [&](const QString& error) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        written = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(written, kWaitMs);
    // The next start of the client takes the remembered sign-in over.
    client.configure(config);
    QTRY_VERIFY_WITH_TIMEOUT(auth().isAuthenticated(), kWaitMs);

    QQuickItem* name = m_view.item("accountEmailText");
    QTRY_VERIFY(ViewHarness::shown(name));
    QCOMPARE(textOf(name), QStringLiteral("Apple User"));
}

// The first press creates the updater, starts its controller and begins the check in that same
// press. A 1.0.0 feed ends UpToDate after one feed request. A second press reuses the same
// updater, and a 9.1.0 feed whose short version holds escaped markup must show that markup as
// literal text without requesting the image.
void SettingsViewTest::checkForUpdatesCreatesTheUpdaterOnFirstPress() {
    // Starting from an empty server lets requestedPaths list only this test's requests.
    testPeers().updateServer.clear();
    testPeers().updateServer.serve(QStringLiteral("/feed.xml"), feed(QStringLiteral("1.0.0")),
                                   "application/rss+xml");
    auto* model = m_view.window()->findChild<SettingsViewModel*>();
    QVERIFY(model);
    // Loading the view does not create the update service; only the button press does.
    QVERIFY(!UpdateService::isCreated());
    QVERIFY(!model->updater());
    QObject* dialog = m_view.object("updateDialog");
    QVERIFY(!dialog->property("visible").toBool());

    m_view.click(m_view.item("checkForUpdatesButton"));
    QVERIFY(UpdateService::isCreated());
    auto* updater = qobject_cast<Updater*>(model->updater());
    QVERIFY(updater);
    QVERIFY(UpdateService::shared().updaterController().isStarted());
    // Checked without QTRY: the state must already be Checking when the click returns.
    QCOMPARE(updater->state(), Updater::Checking); // requested in the same press
    QTRY_COMPARE_WITH_TIMEOUT(updater->state(), Updater::UpToDate, kWaitMs);
    QCOMPARE(testPeers().updateServer.requestedPaths(), QStringList{QStringLiteral("/feed.xml")});
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("You're up to date!"));
    QVERIFY(textOf(m_view.item("updateMessage")).contains(QStringLiteral("is currently the newest version")));
    m_view.click(m_view.item("updateOkButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // Dismissing with OK returns the updater to Idle.
    QCOMPARE(updater->state(), Updater::Idle);

    // A second press uses the same updater. The feed's texts are shown as text: markup in a version
    // neither styles the dialog nor makes it load an image.
    const QString tracker = testPeers().updateServer.url(QStringLiteral("/tracker.png")).toString();
    testPeers().updateServer.serve(QStringLiteral("/tracker.png"), QByteArray("GIF89a"), "image/gif");
    testPeers().updateServer.serve(
        QStringLiteral("/feed.xml"),
        feed(QStringLiteral("9.1.0"), QStringLiteral("9.1.0&lt;b&gt;&lt;img src='%1'&gt;").arg(tracker)),
        "application/rss+xml");
    m_view.click(m_view.item("checkForUpdatesButton"));
    QCOMPARE(model->updater(), updater);
    QCOMPARE(UpdateService::shared().updaterController().updater(), updater);
    QTRY_COMPARE_WITH_TIMEOUT(updater->state(), Updater::UpdateAvailable, kWaitMs);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("A new version of Vantaro is available!"));
    // The message must contain the raw tags, which only happens when the label shows plain text;
    // rich text would consume them and load the image.
    QVERIFY(textOf(m_view.item("updateMessage"))
                .contains(QStringLiteral("9.1.0<b><img src='%1'> is now available").arg(tracker)));
    QCOMPARE(textOf(m_view.item("releaseNotes")), QStringLiteral("Speaker names are remembered."));
    for (const char* button : {"installUpdateButton", "remindLaterButton", "skipVersionButton"})
        QVERIFY2(ViewHarness::shown(m_view.item(button)), button);
    // Give a styled text's image request time to arrive.
    QTest::qWait(500);
    // Exactly two feed fetches and no /tracker.png means the image was never requested.
    QCOMPARE(testPeers().updateServer.requestedPaths(),
             (QStringList{QStringLiteral("/feed.xml"), QStringLiteral("/feed.xml")}));
    m_view.click(m_view.item("remindLaterButton"));
    QTRY_VERIFY(!dialog->property("visible").toBool());
    QCOMPARE(updater->state(), Updater::Idle);
}

// The tab's navigation title heads the form, drawn where the user looks first.
void SettingsViewTest::navigationTitleIsShown() {
    QQuickItem* title = m_view.item("settingsTitle");
    QVERIFY(title);
    QCOMPARE(textOf(title), QStringLiteral("Settings"));
    // Mapping the item's origin to the scene gives its top edge in window coordinates.
    QVERIFY(title->mapToScene(QPointF(0, 0)).y() < 100);
    QVERIFY(vantaro::tests::drawnPixels(m_view.window(), title) > 20);
    m_view.window()
        ->grabWindow()
        .copy(0, 0, 900, 700)
        .save(vantaro::tests::screenshotFolder() + "/settings-title.png");
}
