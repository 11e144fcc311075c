/*
 * Checks the network-free rules of the account screens with QtTest data-driven slots. Each *_data
 * slot builds a table of named rows, and the slot with the same name without the suffix fetches
 * one row at a time and compares results. The e-mail rows fix an ASCII-only pattern that needs a
 * top level of at least two letters and allows no surrounding whitespace. The password rows fix
 * that strength counts user-perceived characters, not UTF-16 units. The error rows fix which codes
 * get a fixed German text and which fall back to the error's own description plus one console
 * line.
 */
#include "services/AuthService.h"

#include "StdoutCapture.h"

#include <QTest>

using vantaro::services::AuthService;
using vantaro::services::PasswordStrength;
using vantaro::tests::StdoutCapture;
using IdentityError = vantaro::platform::identity::IdentityError;

// Registers the enum with Qt's meta-type system so QTest::addColumn and QFETCH can carry it as a
// column type; without it the strength table cannot hold PasswordStrength values.
Q_DECLARE_METATYPE(PasswordStrength)

// The fixed rules of the account screens: e-mail pattern, password strength and the user texts of the
// identity error codes.
class AccountRulesTest : public QObject {
    Q_OBJECT

private slots:
    void emailPattern_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("matches");
        QTest::newRow("shortest") << "a@b.de" << true;
        QTest::newRow("one-letter top level") << "a@b.c" << false;
        QTest::newRow("domain without dot") << "a@localhost" << false;
        QTest::newRow("leading space") << " a@b.de" << false;
        QTest::newRow("trailing space") << "a@b.de " << false;
        QTest::newRow("inner space") << "a b@c.de" << false;
        QTest::newRow("local part symbols") << "first.last+tag%x-y_z@example.com" << true;
        QTest::newRow("domain hyphens and dots") << "a@mail.my-host.example.co.uk" << true;
        QTest::newRow("upper case") << "First.Last@Example.COM" << true;
        QTest::newRow("non-ASCII local part") << "jürgen@example.de" << false;
        QTest::newRow("non-ASCII domain") << "a@bücher.de" << false;
        QTest::newRow("no at sign") << "a.example.com" << false;
        QTest::newRow("two at signs") << "a@b@c.de" << false;
        QTest::newRow("empty local part") << "@b.de" << false;
        QTest::newRow("digits in top level") << "a@b.d3" << false;
        QTest::newRow("trailing line break") << "a@b.de\n" << false;
        QTest::newRow("empty") << "" << false;
    }
    void emailPattern() {
        QFETCH(QString, email);
        QFETCH(bool, matches);
        // matchesEmailPattern is static, so no service instance is needed for this check.
        QCOMPARE(AuthService::matchesEmailPattern(email), matches);
    }

    // Six or seven characters are weak whatever classes they hold; from eight on, one class is
    // weak, two medium, three good and four strong, e.g. "abcDEF12" has lower, upper and digit, so
    // good. Emoji and a space count as the other class, so "aB1" plus five emoji reaches strong.
    // Length counts grapheme clusters: the joined family emoji is one, making "ab…cd" five and too
    // short, and each "e" plus combining accent is one, five in all.
    void passwordStrength_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<PasswordStrength>("strength");
        QTest::newRow("five of any kind") << "aB3$x" << PasswordStrength::tooShort;
        QTest::newRow("empty") << "" << PasswordStrength::tooShort;
        QTest::newRow("six, all classes") << "aB3$xy" << PasswordStrength::weak;
        QTest::newRow("seven, all classes") << "aB3$xyz" << PasswordStrength::weak;
        QTest::newRow("eight lower") << "abcdefgh" << PasswordStrength::weak;
        QTest::newRow("eight digits") << "12345678" << PasswordStrength::weak;
        QTest::newRow("lower and upper") << "abcdEFGH" << PasswordStrength::medium;
        QTest::newRow("lower, upper, digits") << "abcDEF12" << PasswordStrength::good;
        QTest::newRow("all four") << "abcDE12!" << PasswordStrength::strong;
        QTest::newRow("space counts as other") << "abcd efg" << PasswordStrength::medium;
        QTest::newRow("eight non-ASCII letters") << "äöüßéèêë" << PasswordStrength::weak;
        QTest::newRow("five emoji") << "😀😃😄😁😆" << PasswordStrength::tooShort;
        QTest::newRow("six emoji") << "😀😃😄😁😆😅" << PasswordStrength::weak;
        QTest::newRow("family emoji is one") << "ab👨‍👩‍👧‍👦cd" << PasswordStrength::tooShort;
        QTest::newRow("combining accents")
            << QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301") << PasswordStrength::tooShort;
        QTest::newRow("eight with emoji, lower, upper, digit") << "aB1😀😀😀😀😀" << PasswordStrength::strong;
    }
    // Both the enum result and the integer level are compared, so the level must stay equal to the
    // enum's underlying value for every row.
    void passwordStrength() {
        QFETCH(QString, password);
        QFETCH(PasswordStrength, strength);
        AuthService service;
        QCOMPARE(service.passwordStrength(password), strength);
        QCOMPARE(service.passwordStrengthLevel(password), static_cast<int>(strength));
    }

    // The labels are user-facing texts; the final check fixes that the enum values rise with
    // strength, from tooShort up to strong.
    void strengthLabels() {
        QCOMPARE(passwordStrengthLabel(PasswordStrength::tooShort), QStringLiteral("Too short (min 6)"));
        QCOMPARE(passwordStrengthLabel(PasswordStrength::weak), QStringLiteral("Weak"));
        QCOMPARE(passwordStrengthLabel(PasswordStrength::medium), QStringLiteral("Medium"));
        QCOMPARE(passwordStrengthLabel(PasswordStrength::good), QStringLiteral("Good"));
        QCOMPARE(passwordStrengthLabel(PasswordStrength::strong), QStringLiteral("Strong"));
        QVERIFY(PasswordStrength::tooShort < PasswordStrength::weak &&
                PasswordStrength::good < PasswordStrength::strong);
    }

    // Codes with a fixed text must print nothing; every other code, including ones numerically
    // close to the listed ones, must return the error's own description and print exactly one
    // line. The text column is empty for those rows and goes unused.
    void errorMessages_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("logged");
        QTest::newRow("17007") << 17007 << "Diese E-Mail ist bereits registriert." << false;
        QTest::newRow("17008") << 17008 << "Diese E-Mail-Adresse ist ungültig." << false;
        QTest::newRow("17009") << 17009 << "Falsches Passwort. Bitte versuche es erneut." << false;
        QTest::newRow("17011") << 17011 << "Kein Konto mit dieser E-Mail gefunden." << false;
        QTest::newRow("17020") << 17020 << "Keine Internetverbindung. Bitte prüfe deine Verbindung." << false;
        QTest::newRow("17026") << 17026 << "Das Passwort muss mindestens 6 Zeichen haben." << false;
        QTest::newRow("17014 takes the fallback") << 17014 << "" << true;
        QTest::newRow("17004") << 17004 << "" << true;
        QTest::newRow("17010") << 17010 << "" << true;
        QTest::newRow("17999") << 17999 << "" << true;
    }
    void errorMessages() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(bool, logged);
        IdentityError error = IdentityError::fromCode(code);
        error.domain = QStringLiteral("SomeOtherDomain"); // the code decides, whatever the domain
        AuthService service;
        QString message;
        QStringList lines;
        {
            // The capture is scoped to the single errorMessage call, and lines() is read before it
            // ends, so only what that call printed is compared.
            StdoutCapture console;
            message = service.errorMessage(error);
            lines = console.lines();
        }
        if (logged) {
            // For fallback rows the expected message is whatever description fromCode produced,
            // and the logged line must repeat that same description with the code.
            QCOMPARE(message, error.description);
            QCOMPARE(lines, QStringList{QStringLiteral("❌ [AuthService] Error code: %1, message: %2")
                                            .arg(code)
                                            .arg(error.description)});
        } else {
            QCOMPARE(message, text);
            QVERIFY(lines.isEmpty());
        }
    }
};

// Runs the tests without a GUI application object, since nothing here needs a display.
QTEST_GUILESS_MAIN(AccountRulesTest)
#include "AccountRulesTest.moc"
