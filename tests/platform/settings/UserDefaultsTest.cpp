/*
 * Checks UserDefaults, which keeps settings in a JSON file, and SettingValue, which binds one key
 * to a default shown to views. Before each test, init empties and recreates a temporary folder, so
 * no file carries over from one test to the next. Tests check persistence by opening the same path
 * again with a new UserDefaults, and they count valueChanged emissions with QSignalSpy.
 */
#include "platform/settings/UserDefaults.h"
#include "platform/settings/SettingValue.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using vantaro::platform::SettingValue;
using vantaro::platform::UserDefaults;

class UserDefaultsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The Vantaro folder is not made by init, so the first write has to create it.
    QString path() const { return m_dir.filePath("Vantaro/settings.json"); }

private slots:
    // The comma operator runs both calls in order: the folder is removed, then made again empty.
    void init() { QDir(m_dir.path()).removeRecursively(), QDir().mkpath(m_dir.path()); }

    // An absolute XDG_CONFIG_HOME is used as given, while a relative one is ignored in favour of
    // the home folder's .config.
    void standardPathFollowsXdgConfigHome() {
        qputenv("XDG_CONFIG_HOME", "/tmp/xdg-example");
        QCOMPARE(UserDefaults::standardFilePath(), QStringLiteral("/tmp/xdg-example/Vantaro/settings.json"));
        qputenv("XDG_CONFIG_HOME", "relative/ignored");
        QCOMPARE(UserDefaults::standardFilePath(), QDir::homePath() + "/.config/Vantaro/settings.json");
    }

    // Every kind comes back as the same kind after a restart.
    void valuesKeepTheirKindAcrossReopening() {
        {
            UserDefaults defaults(path());
            QVERIFY(defaults.setValue("flag", false));
            defaults.setValue("count", qlonglong(42));
            defaults.setValue("ratio", 0.25);
            defaults.setValue("huge", 1e300); // beyond every integer type
            defaults.setValue("name", QStringLiteral("Jörg"));
            defaults.setValue("bytes", QByteArray("\x00\x01[]", 4));
            defaults.setValue("list", QVariantList{1, "two", true});
            defaults.setValue("map", QVariantMap{{"a", 1}, {"b", QVariantList{}}});
        }
        UserDefaults reopened(path());
        QCOMPARE(reopened.value("flag").typeId(), QMetaType::Bool);
        QCOMPARE(reopened.value("flag").toBool(), false);
        QCOMPARE(reopened.value("count").typeId(), QMetaType::LongLong);
        QCOMPARE(reopened.value("count").toLongLong(), 42);
        QCOMPARE(reopened.value("ratio").toDouble(), 0.25);
        QCOMPARE(reopened.value("huge").typeId(), QMetaType::Double);
        QCOMPARE(reopened.value("huge").toDouble(), 1e300);
        QCOMPARE(reopened.value("name").toString(), QStringLiteral("Jörg"));
        QCOMPARE(reopened.value("bytes").typeId(), QMetaType::QByteArray);
        QCOMPARE(reopened.value("bytes").toByteArray(), QByteArray("\x00\x01[]", 4));
        QCOMPARE(reopened.value("list").toList().size(), 3);
        QCOMPARE(reopened.value("list").toList().at(2).typeId(), QMetaType::Bool);
        QCOMPARE(reopened.value("map").toMap().value("a").toLongLong(), 1);
        QVERIFY(!reopened.value("absent").isValid());
    }

    // The settings are the user's own: the folders made for them and the file are for the owner only, also
    // a file that an earlier version left readable by others.
    void settingsFileAndFoldersArePrivate() {
        // None of the three folders exist yet, so UserDefaults creates all of them on the first
        // write.
        const QString nested = m_dir.filePath("config/deeper/Vantaro/settings.json");
        {
            UserDefaults defaults(nested);
            QVERIFY(defaults.setValue("userName", QStringLiteral("Ada")));
        }
        // The unmasked comparison includes the owner flags, so the file must have exactly these
        // four flags.
        QCOMPARE(QFile::permissions(nested),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // The mask keeps only the user, group and other flags, so group or other access on a
        // folder fails the check.
        for (const char* folder : {"config", "config/deeper", "config/deeper/Vantaro"})
            QCOMPARE(QFile::permissions(m_dir.filePath(folder)) & 0x0777,
                     QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        // The file is widened to be readable by group and others, so that the next write must
        // narrow it again.
        QVERIFY(
            QFile::setPermissions(nested, QFile::permissions(nested) | QFile::ReadOther | QFile::ReadGroup));
        UserDefaults reopened(nested);
        QVERIFY(reopened.setValue("userName", QStringLiteral("Grace")));
        QCOMPARE(QFile::permissions(nested) & 0x0777, QFile::ReadUser | QFile::WriteUser);
    }

    // Registering emits valueChanged once per new key (2 here) and does not create the file. A
    // stored value then hides the default, registering again over it emits nothing, and removing
    // it shows the default with one emission carrying the key.
    void registeredDefaultsStayInMemoryAndStoredValuesWin() {
        UserDefaults defaults(path());
        QSignalSpy changed(&defaults, &UserDefaults::valueChanged);
        defaults.registerDefaults({{"autoDeleteAudio", true}, {"hasCompletedOnboarding", false}});
        QVERIFY(!QFile::exists(path()));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(defaults.boolValue("autoDeleteAudio"), true);
        QVERIFY(!defaults.hasStoredValue("autoDeleteAudio"));

        defaults.setValue("autoDeleteAudio", false);
        QCOMPARE(defaults.boolValue("autoDeleteAudio"), false);
        QCOMPARE(changed.count(), 3);
        defaults.registerDefaults({{"autoDeleteAudio", true}});
        QCOMPARE(defaults.value("autoDeleteAudio"), QVariant(false)); // stored still wins
        QCOMPARE(changed.count(), 3);

        defaults.removeValue("autoDeleteAudio");
        QCOMPARE(defaults.value("autoDeleteAudio"), QVariant(true));
        QCOMPARE(changed.count(), 4);
        QCOMPARE(changed.last().at(0).toString(), QStringLiteral("autoDeleteAudio"));

        // The file never holds registered values.
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(file.readAll()).object().isEmpty());
    }

    // A change needs a different value or a different kind: the string 1 would compare as text,
    // but the int 1 is another kind.
    void writingTheSameValueDoesNotNotify() {
        UserDefaults defaults(path());
        QSignalSpy changed(&defaults, &UserDefaults::valueChanged);
        defaults.setValue("userName", QStringLiteral("Ann"));
        defaults.setValue("userName", QStringLiteral("Ann"));
        QCOMPARE(changed.count(), 1);
        defaults.setValue("userName", 1); // another kind is a change
        QCOMPARE(changed.count(), 2);
    }

    // Each row gives a stored value and the expected reads. boolValue is true only for true and
    // the nonzero number. stringValue gives text for strings and numbers and a null string
    // otherwise.
    void convenienceReads_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("asBool");
        QTest::addColumn<QString>("asString");
        QTest::newRow("absent") << QVariant() << false << QString();
        QTest::newRow("false") << QVariant(false) << false << QString();
        QTest::newRow("true") << QVariant(true) << true << QString();
        QTest::newRow("number") << QVariant(qlonglong(3)) << true << "3";
        QTest::newRow("text") << QVariant("de") << false << "de";
        QTest::newRow("list") << QVariant(QVariantList{1}) << false << QString();
    }
    void convenienceReads() {
        QFETCH(QVariant, stored);
        QFETCH(bool, asBool);
        QFETCH(QString, asString);
        UserDefaults defaults(path());
        defaults.setValue("key", stored);
        QCOMPARE(defaults.boolValue("key"), asBool);
        QCOMPARE(defaults.stringValue("key"), asString);
        // Separates a null result from an empty one, which QCOMPARE on the strings alone does not.
        QCOMPARE(defaults.stringValue("key").isNull(), asString.isNull());
    }

    // One content is truncated JSON and the other is valid JSON that is an array rather than an
    // object; both must be treated as corrupt. The original bytes must end up in exactly one
    // settings.json.corrupt-* file, and the loaded settings must start empty.
    void corruptFileIsKeptAsideAndSettingsStartEmpty() {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        for (const QByteArray& content : {QByteArray("{\"userName\": \"Ann\""), QByteArray("[1,2]")}) {
            // The folder is recreated each round, so exactly one set-aside file is present to
            // count.
            QDir(QFileInfo(path()).absolutePath()).removeRecursively();
            QDir().mkpath(QFileInfo(path()).absolutePath());
            QFile file(path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();

            UserDefaults defaults(path());
            QVERIFY(!defaults.value("userName").isValid());
            const QStringList aside =
                QDir(QFileInfo(path()).absolutePath()).entryList({"settings.json.corrupt-*"}, QDir::Files);
            QCOMPARE(aside.size(), 1);
            QFile kept(QFileInfo(path()).absolutePath() + "/" + aside.first());
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), content);
            // Writing works again and leaves no temporary file behind.
            QVERIFY(defaults.setValue("userName", QStringLiteral("Bo")));
            QCOMPARE(UserDefaults(path()).value("userName").toString(), QStringLiteral("Bo"));
            // The two files are the new settings file and the kept corrupt copy; a leftover
            // temporary file would make three.
            QCOMPARE(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files).size(), 2);
        }
    }

    // SettingValue shows the stored value only when it has the same kind as the view's default,
    // and shows the default otherwise. Its setValue writes through to UserDefaults and emits its
    // own valueChanged.
    void settingValueBindsAKeyWithTheViewsDefault() {
        UserDefaults defaults(path());
        SettingValue detect(defaults, "autoDetectMicrophone", true);
        QSignalSpy changed(&detect, &SettingValue::valueChanged);
        QCOMPARE(detect.value(), QVariant(true));
        detect.setValue(false);
        QCOMPARE(defaults.storedValue("autoDetectMicrophone"), QVariant(false));
        QCOMPARE(detect.value(), QVariant(false));
        QCOMPARE(changed.count(), 1);
        defaults.setValue("autoDetectMicrophone", QStringLiteral("yes")); // another kind: the default shows
        QCOMPARE(detect.value(), QVariant(true));
        // A string default works the same way: the stored string replaces it once written.
        SettingValue language(defaults, "selectedLanguage", QStringLiteral("auto"));
        QCOMPARE(language.value(), QVariant(QStringLiteral("auto")));
        defaults.setValue("selectedLanguage", QStringLiteral("de"));
        QCOMPARE(language.value(), QVariant(QStringLiteral("de")));
    }
};

QTEST_GUILESS_MAIN(UserDefaultsTest)
#include "UserDefaultsTest.moc"
