#include "app/OverlayWindowManager.h"

#include "app/ActionHandle.h"
#include "app/MeetingDetectedViewModel.h"
#include "platform/console/Console.h"
#include "services/AudioRecorder.h"

#include <QQmlEngine>

#include <memory>

namespace vantaro::app {

using platform::ui::FloatingPanel;

OverlayWindowManager::OverlayWindowManager(QQmlEngine& engine, QObject* parent)
    : QObject(parent), m_engine(engine) {}

OverlayWindowManager::~OverlayWindowManager() {
    // The panels outlive the manager on purpose: a banner still on screen closes itself through its actions.
    platform::printLine(QStringLiteral("♻️ [OverlayWindowManager] deinit called"));
}

void OverlayWindowManager::setOverlayPanel(FloatingPanel* panel) {
    if (m_overlayPanel == panel)
        return;
    m_overlayPanel = panel;
    emit overlayPanelChanged();
}

void OverlayWindowManager::setRecordingOverlayPanel(FloatingPanel* panel) {
    if (m_recordingOverlayPanel == panel)
        return;
    m_recordingOverlayPanel = panel;
    emit recordingOverlayPanelChanged();
}

void OverlayWindowManager::showMeetingDetected(Action onStart, Action onDismiss) {
    if (m_overlayPanel)
        return;
    QPointer<OverlayWindowManager> self(this);
    // The actions are made before the panel that shows them, so they reach it through this shared slot.
    auto banner = std::make_shared<QPointer<FloatingPanel>>();
    // Each exit runs the caller's action, then closes the banner; if the manager is gone by then (it goes
    // with the signed-in content), the banner still closes: frameless and on top, nothing else would.
    auto wrap = [self, banner](Action action) {
        return [self, banner, action = std::move(action)] {
            if (self) {
                self->runAndHideOverlay(action);
                return;
            }
            if (action)
                action();
            if (*banner)
                (*banner)->close();
        };
    };
    auto* model = new MeetingDetectedViewModel(wrap(std::move(onStart)), wrap(std::move(onDismiss)), 10);
    auto* panel = new FloatingPanel(m_engine, QUrl(QStringLiteral("qrc:/Vantaro/MeetingDetectedView.qml")),
                                    {{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(model)}},
                                    {QSize(600, 120), 20, false, false});
    *banner = panel;
    model->setParent(panel);
    connect(panel, &FloatingPanel::closed, panel, [panel] { panel->deleteLater(); });
    setOverlayPanel(panel);
    panel->orderFront();
}

void OverlayWindowManager::runAndHideOverlay(const Action& action) {
    if (action)
        action();
    hideOverlay();
}

void OverlayWindowManager::hideOverlay() {
    if (m_overlayPanel)
        m_overlayPanel->close();
    setOverlayPanel(nullptr);
}

void OverlayWindowManager::showRecordingOverlay(services::AudioRecorder* recorder, Action onStop) {
    if (m_recordingOverlayPanel)
        return;
    auto* stop = new ActionHandle(std::move(onStop));
    auto* panel =
        new FloatingPanel(m_engine, QUrl(QStringLiteral("qrc:/Vantaro/RecordingStatusView.qml")),
                          {{QStringLiteral("audioRecorder"), QVariant::fromValue<QObject*>(recorder)},
                           {QStringLiteral("onStop"), QVariant::fromValue<QObject*>(stop)}},
                          {QSize(300, 60), 50, true, true});
    stop->setParent(panel);
    connect(panel, &FloatingPanel::closed, panel, [panel] { panel->deleteLater(); });
    setRecordingOverlayPanel(panel);
    panel->orderFront();
}

} // namespace vantaro::app
