/*
 * Runs two test classes in one process: the meeting grouping test, then the meetings views test.
 * Before either runs, the time zone is pinned to UTC and the XDG config, data and runtime folders
 * point into a fresh temporary directory. The exit code is 0 only when neither run reports a
 * failure.
 */
#include "MeetingGroupingTest.h"
#include "MeetingsViewsTest.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <ctime>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

int main(int argc, char* argv[]) {
    // Day boundaries of the grouping table are written in UTC.
    qputenv("TZ", "UTC");
    // tzset makes the C library reread TZ now, before any local-time conversion happens.
    tzset();
    // Settings, data and runtime folders of this run only.
    QTemporaryDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = home.filePath(QString::fromLatin1(name));
        QDir().mkpath(path);
        // The runtime folder is owner-only, as XDG requires for a runtime directory.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, path.toUtf8());
    }
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    int failures = 0;
    {
        MeetingGroupingTest grouping;
        failures += QTest::qExec(&grouping, argc, argv);
    }
    {
        MeetingsViewsTest views;
        failures += QTest::qExec(&views, argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
