#pragma once

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace vantaro::app {

// The meeting-detected banner's countdown and its two exits. The countdown starts when the banner appears
// and ticks once a second from remainingSeconds down to 0; the tick after that dismisses the banner. Every
// exit stops the countdown before its action runs, so exactly one of onStart / onDismiss runs, once.
class MeetingDetectedViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the overlay window manager")
    Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY remainingSecondsChanged)
    Q_PROPERTY(bool hasTimer READ hasTimer NOTIFY timerChanged)
public:
    MeetingDetectedViewModel(std::function<void()> onStart, std::function<void()> onDismiss,
                             int remainingSeconds, QObject* parent = nullptr);

    int remainingSeconds() const { return m_remainingSeconds; }
    bool hasTimer() const { return m_timer != nullptr; }
    // The countdown's period (1 s); tests may shorten it.
    void setTickInterval(int milliseconds) { m_tickInterval = milliseconds; }

    Q_INVOKABLE void startCountdown();
    Q_INVOKABLE void stopCountdown();
    Q_INVOKABLE void countdownTick();
    Q_INVOKABLE void acceptDetection();
    Q_INVOKABLE void dismissDetection();

signals:
    void remainingSecondsChanged();
    void timerChanged();

private:
    std::function<void()> m_onStart;
    std::function<void()> m_onDismiss;
    int m_remainingSeconds;
    int m_tickInterval = 1000;
    QTimer* m_timer = nullptr;
};

} // namespace vantaro::app
