#include "services/MicrophoneMonitorService.h"
#include "MicrophoneUser.h"
#include "PulseDaemon.h"
#include "StdoutCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <memory>
#include <optional>

using vantaro::services::MicrophoneMonitorService;
using vantaro::tests::MicrophoneUser;
using vantaro::tests::PulseDaemon;
using vantaro::tests::sourceIsRunning;
using vantaro::tests::StdoutCapture;

namespace {

const QString kStarted = QStringLiteral("✅ [MicMonitor] Started monitoring microphone");
const QString kResumed = QStringLiteral("✅ [MicMonitor] Resumed monitoring microphone");
const QString kStopped = QStringLiteral("🛑 [MicMonitor] Stopped monitoring");
const QString kActivated = QStringLiteral("🎤 [MicMonitor] Microphone ACTIVATED - starting debounce timer");
const QString kDeactivated = QStringLiteral("🔇 [MicMonitor] Microphone DEACTIVATED");
const QString kTriggering = QStringLiteral("🔔 [MicMonitor] Triggering notification callback");
const QString kAlreadyNotified =
    QStringLiteral("⏭️ [MicMonitor] Already notified for this session, skipping");
const QString kReset = QStringLiteral("🔄 [MicMonitor] Reset notification state");
const QString kNoDevice = QStringLiteral("❌ [MicMonitor] No input device found");

// Well past the 2.0 s debounce, for a loaded machine.
constexpr int kReportTimeoutMs = 15000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 3000;
// Resuming at the real interval: one interval, then the same allowance as for a report.
constexpr int kResumeTimeoutMs = int(MicrophoneMonitorService::resumeInterval.count()) + kReportTimeoutMs;

qint64 daemonPid(const PulseDaemon& daemon) {
    QFile file(daemon.runtimeDir() + QStringLiteral("/pid"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

} // namespace

class MicrophoneMonitorServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void readsTheDefaultMicrophoneAtCreation();
    void withoutAMicrophoneNothingIsWatched_data();
    void withoutAMicrophoneNothingIsWatched();
    void withoutAServerAtCreationNothingIsWatched();
    void startAndStopAreQuietWhenNothingChanges();
    void lastingUseIsReportedOnceAfterTheDelay();
    void shortUseIsNotReported();
    void onlyOneReportPerSessionUntilReset();
    void monitorStartedWhileTheMicrophoneIsInUse();
    void reportWithoutCallbackStillEndsTheSession();
    void callbackIsReadWhenTheReportIsDelivered();
    void stopCancelsAPendingReport();
    void destroyedMonitorReportsNothing();
    void serverExitWhileMonitoringStopsAndRestartResumes();
    void stopWhileTheServerIsAwayKeepsTheMonitorStopped();
    void hungServerDoesNotHangStart();
    void refusedStartIsRetriedLater();

private:
    // Waits until the monitor has read the microphone as active (or idle); returns when (ms of m_clock).
    std::optional<qint64> waitUntilActive(MicrophoneMonitorService& monitor, bool active);
    // The monitor's console lines since the test began or the console was last cleared.
    QStringList monitorLines() const { return m_console->lines().filter(QStringLiteral("[MicMonitor]")); }
    void clearConsole() {
        m_console.reset();
        m_console = std::make_unique<StdoutCapture>();
    }

    std::unique_ptr<PulseDaemon> m_daemon;
    std::unique_ptr<StdoutCapture> m_console;
    QElapsedTimer m_clock;
};

void MicrophoneMonitorServiceTest::initTestCase() {
    m_clock.start();
}

void MicrophoneMonitorServiceTest::init() {
    m_daemon = std::make_unique<PulseDaemon>();
    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
    m_console = std::make_unique<StdoutCapture>();
}

void MicrophoneMonitorServiceTest::cleanup() {
    m_console.reset();
    m_daemon.reset();
}

std::optional<qint64> MicrophoneMonitorServiceTest::waitUntilActive(MicrophoneMonitorService& monitor,
                                                                    bool active) {
    QElapsedTimer waited;
    waited.start();
    while (monitor.isMicrophoneActive() != active) {
        if (waited.elapsed() > kReportTimeoutMs)
            return std::nullopt;
        QTest::qWait(5);
    }
    return m_clock.elapsed();
}

void MicrophoneMonitorServiceTest::readsTheDefaultMicrophoneAtCreation() {
    MicrophoneMonitorService monitor;
    QCOMPARE(monitor.inputDeviceID(), QStringLiteral("mic"));
    QCOMPARE(monitorLines(), QStringList{QStringLiteral("✅ [MicMonitor] Found input device: mic")});
    QVERIFY(!monitor.isMonitoring());
    QVERIFY(!monitor.isMicrophoneActive());
    QVERIFY(!monitor.hasNotifiedForCurrentSession());
    QVERIFY(!monitor.debounceTimer());
    QVERIFY(!monitor.onMicrophoneActivated());

    // A later change of the default does not move the monitor to another device.
    QVERIFY(m_daemon->pactl({QStringLiteral("set-default-source"), QStringLiteral("spk.monitor")}));
    monitor.startMonitoring();
    QVERIFY(monitor.isMonitoring());
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QVERIFY(waitUntilActive(monitor, true));
    monitor.stopMonitoring();

    QCOMPARE(&MicrophoneMonitorService::shared(), &MicrophoneMonitorService::shared());
}

void MicrophoneMonitorServiceTest::withoutAMicrophoneNothingIsWatched_data() {
    QTest::addColumn<bool>("withSink");
    // With a sink only, the server's default source is the sink's monitor: the speakers, not a microphone.
    QTest::newRow("only an output") << true;
    QTest::newRow("no devices at all") << false;
}

void MicrophoneMonitorServiceTest::withoutAMicrophoneNothingIsWatched() {
    QFETCH(bool, withSink);
    PulseDaemon::Options options;
    options.withSink = withSink;
    options.withSource = false;
    QString error;
    QVERIFY2(m_daemon->start(options, &error), qPrintable(error));
    clearConsole();

    MicrophoneMonitorService monitor;
    QSignalSpy monitoringChanged(&monitor, &MicrophoneMonitorService::isMonitoringChanged);
    QCOMPARE(monitor.inputDeviceID(), QString());
    monitor.startMonitoring();
    monitor.startMonitoring();
    QVERIFY(!monitor.isMonitoring());
    QCOMPARE(monitoringChanged.count(), 0);
    QCOMPARE(monitorLines(),
             (QStringList{QStringLiteral("✅ [MicMonitor] Found input device: none"), kNoDevice, kNoDevice}));
}

void MicrophoneMonitorServiceTest::withoutAServerAtCreationNothingIsWatched() {
    m_daemon->stop();
    MicrophoneMonitorService monitor;
    QCOMPARE(monitor.inputDeviceID(), QString());
    monitor.startMonitoring();
    QVERIFY(!monitor.isMonitoring());
    const QStringList lines = monitorLines();
    QCOMPARE(lines.size(), 2);
    // 6: connection refused.
    QCOMPARE(lines[0], QStringLiteral("❌ [MicMonitor] Failed to get input device: 6"));
    QCOMPARE(lines[1], kNoDevice);

    // A server that appears later changes nothing: the device is read only at creation.
    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
    monitor.startMonitoring();
    QVERIFY(!monitor.isMonitoring());
}

void MicrophoneMonitorServiceTest::startAndStopAreQuietWhenNothingChanges() {
    MicrophoneMonitorService monitor;
    QSignalSpy monitoringChanged(&monitor, &MicrophoneMonitorService::isMonitoringChanged);
    QSignalSpy callbackChanged(&monitor, &MicrophoneMonitorService::onMicrophoneActivatedChanged);
    QSignalSpy notifiedChanged(&monitor, &MicrophoneMonitorService::hasNotifiedForCurrentSessionChanged);
    clearConsole();

    monitor.stopMonitoring(); // stopped: no line
    monitor.startMonitoring();
    monitor.startMonitoring(); // monitoring: no line, no change
    QVERIFY(monitor.isMonitoring());
    QCOMPARE(monitoringChanged.count(), 1);
    QVERIFY(!monitor.isMicrophoneActive());
    monitor.stopMonitoring();
    monitor.stopMonitoring();
    QVERIFY(!monitor.isMonitoring());
    QCOMPARE(monitoringChanged.count(), 2);

    // Resetting always writes its line but notifies only on a change; installing a callback always notifies.
    monitor.resetNotificationState();
    QCOMPARE(notifiedChanged.count(), 0);
    monitor.setOnMicrophoneActivated(nullptr);
    monitor.setOnMicrophoneActivated(nullptr);
    QCOMPARE(callbackChanged.count(), 2);

    QCOMPARE(monitorLines(), (QStringList{kStarted, kStopped, kReset}));
}

void MicrophoneMonitorServiceTest::lastingUseIsReportedOnceAfterTheDelay() {
    MicrophoneMonitorService monitor;
    int calls = 0;
    qint64 calledAt = 0;
    bool onGuiThread = false;
    monitor.setOnMicrophoneActivated([&] {
        ++calls;
        calledAt = m_clock.elapsed();
        onGuiThread = QThread::currentThread() == monitor.thread();
    });
    monitor.startMonitoring();
    clearConsole();

    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    const auto activeAt = waitUntilActive(monitor, true);
    QVERIFY(activeAt);
    QVERIFY(monitor.debounceTimer());
    QVERIFY(monitor.debounceTimer()->isActive());

    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kReportTimeoutMs);
    QVERIFY(onGuiThread);
    // The timer started right after the state was read: the report cannot come sooner than the delay.
    QVERIFY2(calledAt - *activeAt >= 1950, qPrintable(QString::number(calledAt - *activeAt)));
    QVERIFY(monitor.hasNotifiedForCurrentSession());
    QVERIFY(monitor.isMicrophoneActive());

    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 1);
    QCOMPARE(monitorLines(), (QStringList{kActivated, kTriggering}));

    user.close();
    QVERIFY(waitUntilActive(monitor, false));
    QVERIFY(!monitor.debounceTimer());
    QCOMPARE(monitorLines(), (QStringList{kActivated, kTriggering, kDeactivated}));
}

void MicrophoneMonitorServiceTest::shortUseIsNotReported() {
    MicrophoneMonitorService monitor;
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    monitor.startMonitoring();

    // On and off well within the delay. A machine too loaded to close the recording in time gets a few tries.
    bool shortEnough = false;
    for (int attempt = 0; attempt < 3 && !shortEnough; ++attempt) {
        monitor.resetNotificationState();
        clearConsole();
        MicrophoneUser user(*m_daemon);
        QVERIFY(user.open());
        const auto on = waitUntilActive(monitor, true);
        QVERIFY(on);
        user.close();
        const auto off = waitUntilActive(monitor, false);
        QVERIFY(off);
        shortEnough = *off - *on < 1500;
        if (!shortEnough)
            QTRY_VERIFY_WITH_TIMEOUT(!monitor.debounceTimer() || !monitor.debounceTimer()->isActive(),
                                     kQuietMs);
    }
    QVERIFY2(shortEnough, "the microphone could not be opened and closed within the delay");
    QVERIFY(!monitor.debounceTimer());

    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 0);
    QVERIFY(!monitor.hasNotifiedForCurrentSession());
    QCOMPARE(monitorLines(), (QStringList{kActivated, kDeactivated}));
}

void MicrophoneMonitorServiceTest::onlyOneReportPerSessionUntilReset() {
    MicrophoneMonitorService monitor;
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    monitor.startMonitoring();
    clearConsole();

    const auto useForLongerThanTheDelay = [&](const QString& expectedLine) {
        MicrophoneUser user(*m_daemon);
        QVERIFY(user.open());
        QVERIFY(waitUntilActive(monitor, true));
        QTRY_VERIFY_WITH_TIMEOUT(monitorLines().endsWith(expectedLine), kReportTimeoutMs);
        user.close();
        QVERIFY(waitUntilActive(monitor, false));
    };

    useForLongerThanTheDelay(kTriggering);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kReportTimeoutMs);
    useForLongerThanTheDelay(kAlreadyNotified);
    useForLongerThanTheDelay(kAlreadyNotified);
    QCOMPARE(calls, 1);
    QVERIFY(monitor.hasNotifiedForCurrentSession());

    monitor.resetNotificationState();
    QVERIFY(!monitor.hasNotifiedForCurrentSession());
    useForLongerThanTheDelay(kTriggering);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, kReportTimeoutMs);

    QCOMPARE(monitorLines(), (QStringList{kActivated, kTriggering, kDeactivated, kActivated, kAlreadyNotified,
                                          kDeactivated, kActivated, kAlreadyNotified, kDeactivated, kReset,
                                          kActivated, kTriggering, kDeactivated}));
}

void MicrophoneMonitorServiceTest::monitorStartedWhileTheMicrophoneIsInUse() {
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QTRY_VERIFY_WITH_TIMEOUT(sourceIsRunning(*m_daemon, QStringLiteral("mic")), kReportTimeoutMs);

    MicrophoneMonitorService monitor;
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    clearConsole();
    monitor.startMonitoring();
    // The check at start reads the state at once.
    QVERIFY(monitor.isMicrophoneActive());
    QVERIFY(monitor.debounceTimer());
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kReportTimeoutMs);

    // Stopped and started again while still in use: no change seen, so no new debounce.
    monitor.stopMonitoring();
    QVERIFY(monitor.isMicrophoneActive());
    monitor.resetNotificationState();
    monitor.startMonitoring();
    QVERIFY(monitor.isMicrophoneActive());
    QVERIFY(!monitor.debounceTimer());
    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 1);

    QCOMPARE(monitorLines(), (QStringList{kStarted, kActivated, kTriggering, kStopped, kReset, kStarted}));
}

void MicrophoneMonitorServiceTest::reportWithoutCallbackStillEndsTheSession() {
    MicrophoneMonitorService monitor;
    monitor.startMonitoring();
    clearConsole();
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QTRY_VERIFY_WITH_TIMEOUT(monitor.hasNotifiedForCurrentSession(), kReportTimeoutMs);
    QTest::qWait(200); // lets the posted report run and find no callback
    QCOMPARE(monitorLines(), (QStringList{kActivated, kTriggering}));
}

void MicrophoneMonitorServiceTest::callbackIsReadWhenTheReportIsDelivered() {
    MicrophoneMonitorService monitor;
    int firstCalls = 0;
    int secondCalls = 0;
    monitor.setOnMicrophoneActivated([&] { ++firstCalls; });
    // Replaced between the timer firing and the delivery one event-loop turn later: the new one is called.
    connect(&monitor, &MicrophoneMonitorService::hasNotifiedForCurrentSessionChanged, this, [&] {
        if (monitor.hasNotifiedForCurrentSession())
            monitor.setOnMicrophoneActivated([&] { ++secondCalls; });
    });
    monitor.startMonitoring();
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QTRY_COMPARE_WITH_TIMEOUT(secondCalls, 1, kReportTimeoutMs);
    QCOMPARE(firstCalls, 0);
}

void MicrophoneMonitorServiceTest::stopCancelsAPendingReport() {
    MicrophoneMonitorService monitor;
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    monitor.startMonitoring();
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QVERIFY(waitUntilActive(monitor, true));
    QSignalSpy timerChanged(&monitor, &MicrophoneMonitorService::debounceTimerChanged);
    monitor.stopMonitoring();
    QVERIFY(!monitor.debounceTimer());
    QCOMPARE(timerChanged.count(), 1);
    QVERIFY(monitor.isMicrophoneActive()); // kept by stop

    // Neither the pending timer nor the closing recorder reaches a stopped monitor.
    user.close();
    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 0);
    QVERIFY(monitor.isMicrophoneActive());
    QVERIFY(!monitor.hasNotifiedForCurrentSession());
}

void MicrophoneMonitorServiceTest::destroyedMonitorReportsNothing() {
    int calls = 0;
    auto monitor = std::make_unique<MicrophoneMonitorService>();
    monitor->setOnMicrophoneActivated([&] { ++calls; });
    monitor->startMonitoring();
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QVERIFY(waitUntilActive(*monitor, true));
    monitor.reset();
    QVERIFY(monitorLines().endsWith(kStopped));

    // Changes on the server after the destruction reach nobody.
    user.close();
    QVERIFY(user.open());
    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 0);
}

void MicrophoneMonitorServiceTest::serverExitWhileMonitoringStopsAndRestartResumes() {
    MicrophoneMonitorService monitor;
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    monitor.startMonitoring();
    QSignalSpy monitoringChanged(&monitor, &MicrophoneMonitorService::isMonitoringChanged);
    {
        MicrophoneUser user(*m_daemon);
        QVERIFY(user.open());
        QVERIFY(waitUntilActive(monitor, true));
        QVERIFY(monitor.debounceTimer());
        clearConsole();

        // The server goes away while a report is pending.
        m_daemon->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.isMonitoring(), kReportTimeoutMs);
    }
    QVERIFY(!monitor.debounceTimer());
    QVERIFY(monitor.isResuming());
    QTest::qWait(kQuietMs);
    QCOMPARE(calls, 0);
    QVERIFY(!monitor.isMonitoring());
    const QStringList lines = monitorLines();
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("❌ [MicMonitor] Lost connection to the sound server: ")),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], kStopped);
    clearConsole();

    // The server comes back (as after a restart by a package upgrade); nobody starts the monitor, and it
    // still picks up where the old server left.
    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(monitor.isMonitoring(), kResumeTimeoutMs);
    QVERIFY(!monitor.isResuming());
    QCOMPARE(monitoringChanged.count(), 2);
    QVERIFY(!monitor.isMicrophoneActive()); // the new server's microphone is idle
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kReportTimeoutMs);
    QCOMPARE(monitorLines(), (QStringList{kResumed, kDeactivated, kActivated, kTriggering}));
}

void MicrophoneMonitorServiceTest::stopWhileTheServerIsAwayKeepsTheMonitorStopped() {
    MicrophoneMonitorService monitor;
    // Many attempts fit into each wait below.
    monitor.setResumeInterval(std::chrono::milliseconds(100));
    int calls = 0;
    monitor.setOnMicrophoneActivated([&] { ++calls; });
    monitor.startMonitoring();
    QSignalSpy monitoringChanged(&monitor, &MicrophoneMonitorService::isMonitoringChanged);
    clearConsole();
    m_daemon->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!monitor.isMonitoring(), kReportTimeoutMs);

    // Failed attempts neither write nor flip the state.
    QTest::qWait(kQuietMs);
    QVERIFY(monitor.isResuming());
    QCOMPARE(monitoringChanged.count(), 1);
    QCOMPARE(monitorLines().size(), 2);
    QCOMPARE(monitorLines().last(), kStopped);

    // A start that fails while the server is away (the window appearing again) leaves the resume running;
    // a stop (detection switched off) ends it, quietly since the monitor is already stopped.
    monitor.startMonitoring();
    QVERIFY(!monitor.isMonitoring());
    QVERIFY(monitor.isResuming());
    QVERIFY2(monitorLines().last().startsWith(QStringLiteral("❌ [MicMonitor] Failed to add listener: ")),
             qPrintable(monitorLines().last()));
    clearConsole();
    monitor.stopMonitoring();
    QVERIFY(!monitor.isResuming());

    QString error;
    QVERIFY2(m_daemon->start(&error), qPrintable(error));
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QTest::qWait(kQuietMs);
    QVERIFY(!monitor.isMonitoring());
    QCOMPARE(monitoringChanged.count(), 1);
    QCOMPARE(calls, 0);
    QCOMPARE(monitorLines(), QStringList());

    // Switched on again: an explicit start works as always.
    monitor.startMonitoring();
    QVERIFY(monitor.isMonitoring());
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kReportTimeoutMs);
}

void MicrophoneMonitorServiceTest::hungServerDoesNotHangStart() {
    MicrophoneMonitorService monitor;
    const qint64 pid = daemonPid(*m_daemon);
    QVERIFY(pid > 0);
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    QElapsedTimer took;
    took.start();
    monitor.startMonitoring();
    const qint64 elapsed = took.elapsed();
    ::kill(static_cast<pid_t>(pid), SIGCONT);

    QVERIFY(!monitor.isMonitoring());
    // Bounded by the client's own timeouts (a few seconds per step), not by the server.
    QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
    // 8: timeout.
    QCOMPARE(monitorLines().last(), QStringLiteral("❌ [MicMonitor] Failed to add listener: 8"));

    // Once the server answers again, a new start works.
    monitor.startMonitoring();
    QVERIFY(monitor.isMonitoring());
}

void MicrophoneMonitorServiceTest::refusedStartIsRetriedLater() {
    MicrophoneMonitorService monitor;
    // The microphone read at creation is gone by the time monitoring starts.
    QString modules;
    QVERIFY(m_daemon->pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")},
                            &modules));
    QString remapModule;
    for (const QString& line : modules.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("module-remap-source")))
            remapModule = line.section(QLatin1Char('\t'), 0, 0);
    QVERIFY(!remapModule.isEmpty());
    QVERIFY(m_daemon->pactl({QStringLiteral("unload-module"), remapModule}));
    clearConsole();
    monitor.startMonitoring();
    QVERIFY(!monitor.isMonitoring());
    // 5: no such entity.
    QCOMPARE(monitorLines(), QStringList{QStringLiteral("❌ [MicMonitor] Failed to add listener: 5")});

    // Back again: the next start succeeds and watches it.
    QVERIFY(m_daemon->pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                             QStringLiteral("master=micfeed.monitor"), QStringLiteral("source_name=mic")}));
    monitor.startMonitoring();
    QVERIFY(monitor.isMonitoring());
    MicrophoneUser user(*m_daemon);
    QVERIFY(user.open());
    QVERIFY(waitUntilActive(monitor, true));
}

int runMicrophoneMonitorServiceTest(int argc, char** argv) {
    MicrophoneMonitorServiceTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "MicrophoneMonitorServiceTest.moc"
