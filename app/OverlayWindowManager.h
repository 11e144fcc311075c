#pragma once

#include "platform/ui/FloatingPanel.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;

namespace vantaro::services {
class AudioRecorder;
}

namespace vantaro::app {

// Owns the main window's floating panels: the meeting-detected banner and the recording status panel, one
// slot each. The main window creates one manager and keeps it for its life. Everything runs on the GUI
// thread.
class OverlayWindowManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the main window")
    Q_PROPERTY(
        vantaro::platform::ui::FloatingPanel* overlayPanel READ overlayPanel NOTIFY overlayPanelChanged)
    Q_PROPERTY(vantaro::platform::ui::FloatingPanel* recordingOverlayPanel READ recordingOverlayPanel WRITE
                   setRecordingOverlayPanel NOTIFY recordingOverlayPanelChanged)
public:
    using Action = std::function<void()>;

    // The panels' content is created in `engine` (the application's QML engine).
    explicit OverlayWindowManager(QQmlEngine& engine, QObject* parent = nullptr);
    ~OverlayWindowManager() override;

    platform::ui::FloatingPanel* overlayPanel() const { return m_overlayPanel; }
    platform::ui::FloatingPanel* recordingOverlayPanel() const { return m_recordingOverlayPanel; }
    // The main window closes the recording panel itself and then clears the slot with nullptr.
    void setRecordingOverlayPanel(platform::ui::FloatingPanel* panel);

    // Shows the banner (600 x 120, 20 below the top of the screen's available area) unless one is shown; its
    // start and dismiss actions run the given action and then close the banner.
    void showMeetingDetected(Action onStart, Action onDismiss);
    // Closes the banner if it is shown; never touches the recording panel.
    void hideOverlay();
    // Shows the recording panel (300 x 60, 50 below the top, movable) for `recorder` unless one is shown; its
    // stop button runs onStop and nothing else.
    void showRecordingOverlay(services::AudioRecorder* recorder, Action onStop);

    // Runs `action`, then closes the banner: the wrapper of the banner's two actions.
    void runAndHideOverlay(const Action& action);

signals:
    void overlayPanelChanged();
    void recordingOverlayPanelChanged();

private:
    void setOverlayPanel(platform::ui::FloatingPanel* panel);

    QQmlEngine& m_engine;
    QPointer<platform::ui::FloatingPanel> m_overlayPanel;
    QPointer<platform::ui::FloatingPanel> m_recordingOverlayPanel;
};

} // namespace vantaro::app
