#include "services/MicrophoneMonitorService.h"

#include "platform/audio/MicrophoneWatcher.h"
#include "platform/console/Console.h"

#include <QTimer>

#include <chrono>
#include <cmath>

namespace vantaro::services {

using platform::printLine;
using platform::audio::MicrophoneWatcher;

MicrophoneMonitorService& MicrophoneMonitorService::shared() {
    // Never destroyed: the monitor lives as long as the process, also past the application object.
    static MicrophoneMonitorService* const instance = new MicrophoneMonitorService;
    return *instance;
}

MicrophoneMonitorService::MicrophoneMonitorService(QObject* parent)
    : QObject(parent), m_resumeTimer(new QTimer(this)), m_watcher(std::make_unique<MicrophoneWatcher>()) {
    m_resumeTimer->setInterval(resumeInterval);
    connect(m_resumeTimer, &QTimer::timeout, this, &MicrophoneMonitorService::tryToResume);
    connect(m_watcher.get(), &MicrophoneWatcher::sourceMayHaveChanged, this,
            &MicrophoneMonitorService::checkMicrophoneState);
    connect(m_watcher.get(), &MicrophoneWatcher::connectionLost, this,
            [this](const MicrophoneWatcher::Error& error) { monitoringLost(error.code, error.message); });
    updateInputDevice();
}

MicrophoneMonitorService::~MicrophoneMonitorService() {
    stopMonitoring();
    m_watcher.reset();
    m_onMicrophoneActivated = nullptr;
    delete m_debounceTimer.data();
}

void MicrophoneMonitorService::setOnMicrophoneActivated(Callback callback) {
    m_onMicrophoneActivated = std::move(callback);
    emit onMicrophoneActivatedChanged();
}

void MicrophoneMonitorService::updateInputDevice() {
    const auto device = MicrophoneWatcher::readDefaultSource();
    if (!device.ok()) {
        printLine(QStringLiteral("❌ [MicMonitor] Failed to get input device: %1").arg(device.error().code));
        return;
    }
    setInputDeviceID(device.value());
    printLine(QStringLiteral("✅ [MicMonitor] Found input device: %1")
                  .arg(device.value().isEmpty() ? QStringLiteral("none") : device.value()));
}

bool MicrophoneMonitorService::isResuming() const {
    return m_resumeTimer->isActive();
}

void MicrophoneMonitorService::setResumeInterval(std::chrono::milliseconds interval) {
    m_resumeTimer->setInterval(interval);
}

void MicrophoneMonitorService::startMonitoring() {
    if (m_isMonitoring)
        return;
    if (m_inputDeviceID.isEmpty()) {
        printLine(QStringLiteral("❌ [MicMonitor] No input device found"));
        return;
    }
    if (const auto failure = m_watcher->start(m_inputDeviceID)) {
        printLine(QStringLiteral("❌ [MicMonitor] Failed to add listener: %1").arg(failure->code));
        return;
    }
    // Only a start that worked ends a pending resume: the window may start the monitor while the server is
    // still away, and detection must still come back with the server.
    m_resumeTimer->stop();
    setIsMonitoring(true);
    printLine(QStringLiteral("✅ [MicMonitor] Started monitoring microphone"));
    checkMicrophoneState();
}

void MicrophoneMonitorService::stopMonitoring() {
    // Also while stopped: turning detection off while the server is away must keep the monitor from resuming.
    m_resumeTimer->stop();
    if (!m_isMonitoring)
        return;
    m_watcher->stop();
    setIsMonitoring(false);
    invalidateDebounceTimer();
    setDebounceTimer(nullptr);
    printLine(QStringLiteral("🛑 [MicMonitor] Stopped monitoring"));
}

void MicrophoneMonitorService::monitoringLost(int code, const QString& message) {
    if (!m_isMonitoring)
        return;
    // The subscription died with the connection; stopping makes the state say so. Nobody else starts the
    // monitor again while detection stays on, so it waits for the server (restarted by an upgrade, by the
    // user or after a crash) itself.
    printLine(
        QStringLiteral("❌ [MicMonitor] Lost connection to the sound server: %1 (%2)").arg(code).arg(message));
    stopMonitoring();
    m_resumeTimer->start();
}

void MicrophoneMonitorService::tryToResume() {
    // While the server is away every attempt fails the same way; the lost-connection line already said why.
    if (m_watcher->start(m_inputDeviceID))
        return;
    m_resumeTimer->stop();
    setIsMonitoring(true);
    printLine(QStringLiteral("✅ [MicMonitor] Resumed monitoring microphone"));
    checkMicrophoneState();
}

void MicrophoneMonitorService::resetNotificationState() {
    setHasNotifiedForCurrentSession(false);
    printLine(QStringLiteral("🔄 [MicMonitor] Reset notification state"));
}

void MicrophoneMonitorService::checkMicrophoneState() {
    const auto running = m_watcher->readSourceRunning();
    if (!running.ok())
        return;
    const bool previous = m_isMicrophoneActive;
    setIsMicrophoneActive(running.value());
    if (running.value() && !previous)
        microphoneDidActivate();
    else if (previous && !running.value())
        microphoneDidDeactivate();
}

void MicrophoneMonitorService::microphoneDidActivate() {
    printLine(QStringLiteral("🎤 [MicMonitor] Microphone ACTIVATED - starting debounce timer"));
    invalidateDebounceTimer();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the delay is a promise to the user.
    timer->setTimerType(Qt::PreciseTimer);
    // The connection's context is this monitor: a destroyed monitor's timer calls nothing.
    connect(timer, &QTimer::timeout, this, &MicrophoneMonitorService::debounceTimerFired);
    timer->start(std::chrono::milliseconds(std::lround(debounceDelay * 1000)));
    setDebounceTimer(timer);
}

void MicrophoneMonitorService::microphoneDidDeactivate() {
    printLine(QStringLiteral("🔇 [MicMonitor] Microphone DEACTIVATED"));
    invalidateDebounceTimer();
    setDebounceTimer(nullptr);
}

void MicrophoneMonitorService::debounceTimerFired() {
    if (m_hasNotifiedForCurrentSession) {
        printLine(QStringLiteral("⏭️ [MicMonitor] Already notified for this session, skipping"));
        return;
    }
    if (!m_isMicrophoneActive) {
        printLine(QStringLiteral("⏭️ [MicMonitor] Mic no longer active, skipping notification"));
        return;
    }
    setHasNotifiedForCurrentSession(true);
    printLine(QStringLiteral("🔔 [MicMonitor] Triggering notification callback"));
    // One more turn of the event loop; the callback is read when it runs, and a monitor destroyed
    // meanwhile calls nothing.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_onMicrophoneActivated) {
                // A copy: the callback may install another one while it runs.
                const Callback callback = m_onMicrophoneActivated;
                callback();
            }
        },
        Qt::QueuedConnection);
}

void MicrophoneMonitorService::invalidateDebounceTimer() {
    if (m_debounceTimer)
        m_debounceTimer->stop();
}

void MicrophoneMonitorService::setIsMicrophoneActive(bool value) {
    if (m_isMicrophoneActive == value)
        return;
    m_isMicrophoneActive = value;
    emit isMicrophoneActiveChanged();
}

void MicrophoneMonitorService::setIsMonitoring(bool value) {
    if (m_isMonitoring == value)
        return;
    m_isMonitoring = value;
    emit isMonitoringChanged();
}

void MicrophoneMonitorService::setInputDeviceID(const QString& value) {
    if (m_inputDeviceID == value)
        return;
    m_inputDeviceID = value;
    emit inputDeviceIDChanged();
}

void MicrophoneMonitorService::setDebounceTimer(QTimer* timer) {
    if (m_debounceTimer == timer)
        return;
    QTimer* const previous = m_debounceTimer;
    m_debounceTimer = timer;
    // Later, not now: a write may come from within the old timer's own timeout.
    if (previous)
        previous->deleteLater();
    emit debounceTimerChanged();
}

void MicrophoneMonitorService::setHasNotifiedForCurrentSession(bool value) {
    if (m_hasNotifiedForCurrentSession == value)
        return;
    m_hasNotifiedForCurrentSession = value;
    emit hasNotifiedForCurrentSessionChanged();
}

} // namespace vantaro::services
