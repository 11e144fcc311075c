/*
 * Exposes the loading state of the shared transcription service and the state of the shared
 * recorder to the home tab as read-through properties. Both services are held by reference, and
 * every getter reads them live. Two notify signals group the sources: any of four transcription
 * signals raises loadingChanged, and either recorder signal raises recordingChanged.
 */
#include "app/HomeViewModel.h"

#include "services/AudioRecorder.h"
#include "services/TranscriptionService.h"

namespace vantaro::app {

using services::AudioRecorder;
using services::TranscriptionService;

// Delegates with the shared instances. AudioRecorder::shared() is dereferenced here, so it has to
// return a live object.
HomeViewModel::HomeViewModel(QObject* parent)
    : HomeViewModel(TranscriptionService::shared(), *AudioRecorder::shared(), parent) {}

HomeViewModel::HomeViewModel(TranscriptionService& transcription, AudioRecorder& recorder, QObject* parent)
    : QObject(parent), m_transcription(transcription), m_recorder(recorder) {
    // A braced list in a range-for deduces one element type, so the four member pointers must
    // share one signature to compile.
    for (auto signal :
         {&TranscriptionService::isReadyChanged, &TranscriptionService::currentStatusChanged,
          &TranscriptionService::loadingProgressChanged, &TranscriptionService::detailedStatusChanged})
        connect(&m_transcription, signal, this, &HomeViewModel::loadingChanged);
    connect(&m_recorder, &AudioRecorder::isRecordingChanged, this, &HomeViewModel::recordingChanged);
    connect(&m_recorder, &AudioRecorder::elapsedSecondsChanged, this, &HomeViewModel::recordingChanged);
}

bool HomeViewModel::shouldShowLoadingBlock(bool isReady, const QString& currentStatus) {
    // Example: isReady false with any other status yields true; "Ready to load" yields false;
    // isReady true yields false for every status.
    return !isReady && currentStatus != QLatin1String("Models unloaded") &&
           currentStatus != QLatin1String("Ready to load");
}

bool HomeViewModel::showsLoadingBlock() const {
    return shouldShowLoadingBlock(m_transcription.isReady(), m_transcription.currentStatus());
}

double HomeViewModel::loadingProgress() const {
    return m_transcription.loadingProgress();
}

QString HomeViewModel::detailedStatus() const {
    return m_transcription.detailedStatus();
}

bool HomeViewModel::isRecording() const {
    return m_recorder.isRecording();
}

QString HomeViewModel::formattedTime() const {
    return m_recorder.formattedTime();
}

} // namespace vantaro::app
