/*
 * Runs the detected-meeting banner's countdown. startCountdown creates a precise QTimer owned by
 * this object, and each of its timeouts calls countdownTick. A tick lowers remainingSeconds, or,
 * once that is already 0, removes the timer and runs the dismiss action. Accepting and dismissing
 * both stop the timer before they run their action.
 */
#include "app/MeetingDetectedViewModel.h"

namespace vantaro::app {

MeetingDetectedViewModel::MeetingDetectedViewModel(std::function<void()> onStart,
                                                   std::function<void()> onDismiss, int remainingSeconds,
                                                   QObject* parent)
    : QObject(parent), m_onStart(std::move(onStart)), m_onDismiss(std::move(onDismiss)),
      m_remainingSeconds(remainingSeconds) {}

void MeetingDetectedViewModel::startCountdown() {
    // Clearing any running timer first means a second start replaces the first timer instead of
    // leaving two ticking.
    stopCountdown();
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(m_tickInterval);
    connect(m_timer, &QTimer::timeout, this, &MeetingDetectedViewModel::countdownTick);
    m_timer->start();
    emit timerChanged();
}

void MeetingDetectedViewModel::stopCountdown() {
    if (!m_timer)
        return;
    m_timer->stop();
    // deleteLater because this can run inside the timer's own timeout through countdownTick; the
    // timer is freed once control returns to the event loop.
    m_timer->deleteLater();
    m_timer = nullptr;
    emit timerChanged();
}

void MeetingDetectedViewModel::countdownTick() {
    // Starting from 2, the ticks show 1 and 0, and the third tick dismisses, so the banner lasts
    // remainingSeconds + 1 intervals.
    if (m_remainingSeconds <= 0) {
        stopCountdown();
        if (m_onDismiss)
            m_onDismiss();
        return;
    }
    --m_remainingSeconds;
    emit remainingSecondsChanged();
}

void MeetingDetectedViewModel::acceptDetection() {
    stopCountdown();
    if (m_onStart)
        m_onStart();
}

void MeetingDetectedViewModel::dismissDetection() {
    stopCountdown();
    if (m_onDismiss)
        m_onDismiss();
}

} // namespace vantaro::app
