// A start that cannot open its store, as a desktop user meets it: the real application under a private X
// server shows a small window with the console's line and the store file's place, read the way assistive
// technology reads it and seen on the screen; closing it the user's way (the "Quit" button, or Escape) ends
// the process with status 1, and the store file is left exactly as it was.

#include "services/Meeting.h"
#include "services/MeetingStore.h"

#include "AccessibilityBus.h"
#include "SecretServiceSession.h"
#include "XvfbDisplay.h"

#include "platform/store/ModelContext.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using vantaro::tests::AccessibleNode;

namespace {

constexpr int kWaitMs = 60000;
constexpr int kPollMs = 200;

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class StoreErrorWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_runtime;
    vantaro::tests::SecretServiceSession m_bus;
    vantaro::tests::AccessibilityBus m_accessibility;
    vantaro::tests::XvfbDisplay m_display;
    QString m_error;

    std::optional<AccessibleNode> waitForNode(QProcess& process,
                                              const std::function<bool(const AccessibleNode&)>& matches) {
        const QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            if (const auto application = m_accessibility.application(QStringLiteral("Vantaro")))
                if (auto node = application->find(matches))
                    return node;
            QTest::qWait(kPollMs);
        }
        return std::nullopt;
    }

    // How many different colours the screen shows inside `box`: a drawn line of text has many.
    int coloursIn(const QRect& box) {
        const QString path = m_runtime.filePath(QStringLiteral("screen.png"));
        if (!m_display.screenshot(path, &m_error))
            return 0;
        const QImage screen(path);
        QSet<QRgb> colours;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (screen.rect().contains(x, y))
                    colours.insert(screen.pixel(x, y));
        return int(colours.size());
    }

private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        // A session bus of its own (no keyring), the accessibility bus on it, and the screen.
        QVERIFY2(m_bus.start(false, &m_error), qPrintable(m_error));
        QVERIFY2(m_accessibility.start(&m_error), qPrintable(m_error));
        QVERIFY2(m_display.start(&m_error), qPrintable(m_error));
    }

    void cleanupTestCase() {
        m_display.stop();
        m_accessibility.stop();
        m_bus.stop();
    }

    void storeErrorIsShownUntilTheUserClosesIt_data() {
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<QString>("closeWith");
        QTest::newRow("a file that is no store, closed by Quit") << false << "Quit";
        QTest::newRow("a store another Vantaro runs on, closed by Escape") << true << "Escape";
    }

    void storeErrorIsShownUntilTheUserClosesIt() {
        QFETCH(bool, inUse);
        QFETCH(QString, closeWith);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString storeFile = home.filePath(QStringLiteral("data/Vantaro/default.store"));
        QVERIFY(QDir().mkpath(QFileInfo(storeFile).path()));
        std::unique_ptr<QLockFile> running;
        if (inUse) {
            // A store with a meeting, whose lock a running Vantaro (here: the test) holds.
            auto container = vantaro::services::makeSharedModelContainer(storeFile);
            QVERIFY(container);
            vantaro::platform::store::ModelContext writer(container.value());
            writer.insert(new vantaro::services::Meeting(QStringLiteral("Being transcribed"),
                                                         QDateTime::currentDateTime(), 0,
                                                         QStringLiteral("Loading AI models...")));
            QVERIFY(writer.save());
            running = std::make_unique<QLockFile>(storeFile + QStringLiteral(".lock"));
            QVERIFY(running->tryLock(0));
        } else {
            QFile file(storeFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("these are not the meetings you are looking for\n").repeated(200));
        }
        const QByteArray storeBefore = readAll(storeFile);
        const QStringList filesBefore = QDir(QFileInfo(storeFile).path()).entryList(QDir::Files);

        QProcess application;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("DISPLAY"), m_display.display());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        application.setProcessEnvironment(environment);
        application.start(qEnvironmentVariable("VANTARO_BUILD_DIR") + QStringLiteral("/app/vantaro"));
        QVERIFY2(application.waitForStarted(kWaitMs), qPrintable(application.errorString()));
        const auto stopApplication = qScopeGuard([&] {
            if (application.state() != QProcess::NotRunning) {
                application.kill();
                application.waitForFinished(kWaitMs);
            }
        });

        // The console's line comes first, and the window shows the same text.
        QTRY_VERIFY_WITH_TIMEOUT(application.canReadLine(), kWaitMs);
        const QString line = QString::fromUtf8(application.readLine()).trimmed();
        QVERIFY2(line.startsWith(QStringLiteral("Could not create ModelContainer: ")), qPrintable(line));
        if (inUse)
            QCOMPARE(line,
                     QStringLiteral("Could not create ModelContainer: The store \"%1\" is in use by another "
                                    "running Vantaro (process %2).")
                         .arg(storeFile)
                         .arg(QCoreApplication::applicationPid()));
        const auto message = waitForNode(application, [&](const AccessibleNode& n) {
            return n.roleName() == "label" && n.name() == line;
        });
        QVERIFY2(message, "the window does not show the console's line");
        const auto location = waitForNode(application, [&](const AccessibleNode& n) {
            return n.roleName() == "label" && n.name() == QStringLiteral("Store file: ") + storeFile;
        });
        QVERIFY2(location, "the window does not say where the store file is");
        // Drawn on the screen, not only present in the tree.
        QVERIFY2(coloursIn(message->extents()) > 2, qPrintable(m_error));
        QVERIFY2(coloursIn(location->extents()) > 2, qPrintable(m_error));
        // It stays until the user closes it.
        QTest::qWait(1000);
        QCOMPARE(application.state(), QProcess::Running);

        if (closeWith == QStringLiteral("Quit")) {
            const auto quit = waitForNode(application, [](const AccessibleNode& n) {
                return n.roleName() == "push button" && n.name() == QStringLiteral("Quit");
            });
            QVERIFY(quit);
            QVERIFY2(m_display.click(quit->extents().center(), &m_error), qPrintable(m_error));
        } else {
            // The pointer over the message, then the key: the window under the user's hand gets it.
            QVERIFY2(m_display.click(message->extents().center(), &m_error), qPrintable(m_error));
            QVERIFY2(m_display.key(closeWith, &m_error), qPrintable(m_error));
        }
        QVERIFY2(application.waitForFinished(kWaitMs), "the application did not end when its window closed");
        QCOMPARE(application.exitStatus(), QProcess::NormalExit);
        QCOMPARE(application.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(application.readAllStandardOutput()).trimmed(), QString());

        // The store is untouched: the same bytes, nothing written beside it, no settings.
        QCOMPARE(readAll(storeFile), storeBefore);
        QCOMPARE(QDir(QFileInfo(storeFile).path()).entryList(QDir::Files), filesBefore);
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("config/Vantaro/settings.json"))));
    }
};

QTEST_GUILESS_MAIN(StoreErrorWindowTest)
#include "StoreErrorWindowTest.moc"
