#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace vantaro::platform::audio {
class MicrophoneWatcher;
}

namespace vantaro::services {

// Watches whether the default microphone is in use by any process on the computer (a conferencing
// application joining a call is the case it exists for) and, once that use has lasted `debounceDelay`
// seconds, reports one activation through `onMicrophoneActivated`, at most once between two calls of
// `resetNotificationState`. It records nothing itself. When the sound server goes away while monitoring (it
// exited, crashed or was restarted), the monitor tries to resume on its own every `resumeInterval` until it
// succeeds, an explicit start succeeds, or it is stopped explicitly.
//
// Lives on the GUI thread: create it there (shared() included), and call everything there. The sound
// server's thread only posts a fresh check to this thread. Console lines carry the tag [MicMonitor].
class MicrophoneMonitorService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isMicrophoneActive READ isMicrophoneActive NOTIFY isMicrophoneActiveChanged)
    Q_PROPERTY(bool isMonitoring READ isMonitoring NOTIFY isMonitoringChanged)
    Q_PROPERTY(QString inputDeviceID READ inputDeviceID NOTIFY inputDeviceIDChanged)
    Q_PROPERTY(bool hasNotifiedForCurrentSession READ hasNotifiedForCurrentSession NOTIFY
                   hasNotifiedForCurrentSessionChanged)
public:
    using Callback = std::function<void()>;

    // Seconds the microphone must stay in use before an activation is reported.
    static constexpr double debounceDelay = 2.0;
    // Time between two attempts to resume after the sound server went away.
    static constexpr std::chrono::milliseconds resumeInterval{5000};

    // The process-wide monitor, created on first use (on the GUI thread) and kept for the life of the
    // process.
    static MicrophoneMonitorService& shared();

    // Starts with every property at its initial value, then reads the default microphone once
    // (updateInputDevice); nothing re-reads it later.
    explicit MicrophoneMonitorService(QObject* parent = nullptr);
    // Stops monitoring first, so the sound server's thread is gone before anything else is released.
    ~MicrophoneMonitorService() override;

    // The last state read of the watched microphone: true while some client records from it. Stopping
    // does not reset it.
    bool isMicrophoneActive() const { return m_isMicrophoneActive; }
    // Called on the GUI thread for a reported activation; may be empty. Every write notifies.
    const Callback& onMicrophoneActivated() const { return m_onMicrophoneActivated; }
    void setOnMicrophoneActivated(Callback callback);
    // The subscription to the sound server is in place; false while waiting to resume after a lost server.
    bool isMonitoring() const { return m_isMonitoring; }
    // The name of the sound server's source that is watched, read at creation; empty means none (no
    // microphone, or the server could not be asked).
    QString inputDeviceID() const { return m_inputDeviceID; }
    // The pending (or last fired) debounce timer, null when none; notifies when it becomes another object.
    const QTimer* debounceTimer() const { return m_debounceTimer; }
    // An activation was reported since the last resetNotificationState.
    bool hasNotifiedForCurrentSession() const { return m_hasNotifiedForCurrentSession; }
    // The monitor is waiting for a lost sound server to come back.
    bool isResuming() const;
    // Replaces resumeInterval, for tests that cannot wait that long.
    void setResumeInterval(std::chrono::milliseconds interval);

    // Subscribes to the microphone's changes and checks it at once. Does nothing while monitoring; logs and
    // stays stopped without a microphone or when the sound server refuses (a later call tries again; a
    // pending resume goes on). A successful start ends a pending resume.
    Q_INVOKABLE void startMonitoring();
    // Ends the subscription and cancels a pending debounce; keeps isMicrophoneActive and the notified flag.
    // Ends a pending resume, too. Otherwise does nothing (and logs nothing) when stopped.
    Q_INVOKABLE void stopMonitoring();
    // Re-arms the once-per-session report.
    Q_INVOKABLE void resetNotificationState();

signals:
    void isMicrophoneActiveChanged();
    void onMicrophoneActivatedChanged();
    void isMonitoringChanged();
    void inputDeviceIDChanged();
    void debounceTimerChanged();
    void hasNotifiedForCurrentSessionChanged();

private:
    void updateInputDevice();
    void checkMicrophoneState();
    void microphoneDidActivate();
    void microphoneDidDeactivate();
    void debounceTimerFired();
    // The sound server went away while monitoring (exit, crash, restart).
    void monitoringLost(int code, const QString& message);
    // One attempt to subscribe again after monitoringLost; quiet until it succeeds.
    void tryToResume();

    void setIsMicrophoneActive(bool value);
    void setIsMonitoring(bool value);
    void setInputDeviceID(const QString& value);
    void setDebounceTimer(QTimer* timer);
    void setHasNotifiedForCurrentSession(bool value);
    void invalidateDebounceTimer();

    bool m_isMicrophoneActive = false;
    Callback m_onMicrophoneActivated;
    bool m_isMonitoring = false;
    QString m_inputDeviceID;
    QPointer<QTimer> m_debounceTimer;
    bool m_hasNotifiedForCurrentSession = false;

    // Runs from a lost server until monitoring resumes (by itself or by a start) or is stopped explicitly.
    QTimer* m_resumeTimer = nullptr;

    std::unique_ptr<platform::audio::MicrophoneWatcher> m_watcher;
};

} // namespace vantaro::services
