/*
 * Drives MicrophoneWatcher directly against a fresh test sound server that init starts and cleanup
 * destroys for each test. The tests check that a read of the source's running state asks the
 * server each time instead of relying on change notices. They check that starting on a missing
 * source fails with a PulseAudio error and leaves nothing watched. They also check that stop drops
 * a notice already waiting in the queue, and that losing the server ends the watch with
 * connectionLost while a later start on the same object works again.
 */
#include "platform/audio/MicrophoneWatcher.h"
#include "MicrophoneUser.h"
#include "PulseDaemon.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

using vantaro::platform::audio::MicrophoneWatcher;
using vantaro::tests::MicrophoneUser;
using vantaro::tests::PulseDaemon;
using vantaro::tests::sourceIsRunning;

// The platform layer under the monitor: what it reads, and that nothing of an ended watch gets through.
class MicrophoneWatcherTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readsRunningStateAfresh();
    void startFailsForAMissingSource();
    void stopDropsQueuedNews();
    void lostConnectionStopsTheWatcher();

private:
    std::unique_ptr<PulseDaemon> m_daemon;
};

void MicrophoneWatcherTest::init() {
    m_daemon = std::make_unique<PulseDaemon>();
    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
}

void MicrophoneWatcherTest::cleanup() {
    m_daemon.reset();
}

void MicrophoneWatcherTest::readsRunningStateAfresh() {
    MicrophoneWatcher watcher;
    // With no connection the read fails instead of answering false.
    QVERIFY(!watcher.readSourceRunning().ok()); // not watching
    const auto none = watcher.start(QStringLiteral("mic"));
    // Start returns an empty result on success and the error otherwise.
    QVERIFY2(!none, none ? qPrintable(none->message) : "");
    QVERIFY(watcher.isWatching());
    QSignalSpy changed(&watcher, &MicrophoneWatcher::sourceMayHaveChanged);
    QCOMPARE(watcher.readSourceRunning().value(), false);

    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    // Waits for the server's own view, so the read below does not race the recording's start.
    QTRY_VERIFY_WITH_TIMEOUT(sourceIsRunning(*m_daemon, QStringLiteral("mic")), 15000);
    // The read asks the server; it does not wait for the change notice.
    QCOMPARE(watcher.readSourceRunning().value(), true);
    // The notice comes separately, through the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 15000);

    user.close();
    // The source goes idle only some time after parec ends, so the read is retried.
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.readSourceRunning().value(), 15000);
}

void MicrophoneWatcherTest::startFailsForAMissingSource() {
    MicrophoneWatcher watcher;
    const auto failure = watcher.start(QStringLiteral("no-such-source"));
    QVERIFY(failure);
    QCOMPARE(failure->domain, QStringLiteral("PulseAudio"));
    QCOMPARE(failure->code, 5); // no such entity
    QVERIFY(!failure->message.isEmpty());
    QVERIFY(!watcher.isWatching());
}

void MicrophoneWatcherTest::stopDropsQueuedNews() {
    MicrophoneWatcher watcher;
    QVERIFY(!watcher.start(QStringLiteral("mic")));
    QSignalSpy changed(&watcher, &MicrophoneWatcher::sourceMayHaveChanged);
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    // No event loop turn while the server reports the new recording: its notice waits in the queue.
    const QDeadlineTimer deadline(15000);
    // Sleeps instead of qWait, so no event loop turn runs and the notice stays queued.
    while (!sourceIsRunning(*m_daemon, QStringLiteral("mic")) && !deadline.hasExpired())
        QThread::msleep(20);
    // Gives the server's notice time to reach the queue before the stop.
    QThread::msleep(300);
    watcher.stop();
    // Anything still queued gets delivered here; a count of 0 shows the stop discarded it.
    QCoreApplication::processEvents();
    QTest::qWait(300);
    QCOMPARE(changed.count(), 0);

    // The same sequence without the stop does deliver the notice.
    QVERIFY(!watcher.start(QStringLiteral("mic")));
    // Closing changes the state again, so a notice is due.
    user.close();
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 15000);
}

void MicrophoneWatcherTest::lostConnectionStopsTheWatcher() {
    MicrophoneWatcher watcher;
    QVERIFY(!watcher.start(QStringLiteral("mic")));
    QSignalSpy lost(&watcher, &MicrophoneWatcher::connectionLost);
    // The watcher must find out from the connection alone; nothing tells it directly.
    m_daemon->stop();
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 15000);
    QVERIFY(!watcher.isWatching());
    QCOMPARE(qvariant_cast<MicrophoneWatcher::Error>(lost.at(0).at(0)).code, 11); // connection terminated
    QVERIFY(!watcher.readSourceRunning().ok());

    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
    // The same watcher object can be started again once the server is back.
    QVERIFY(!watcher.start(QStringLiteral("mic")));
    QCOMPARE(watcher.readSourceRunning().value(), false);
}

int runMicrophoneWatcherTest(int argc, char** argv) {
    MicrophoneWatcherTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MicrophoneWatcherTest.moc"
