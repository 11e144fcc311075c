#pragma once

// The road from Stop to the stored transcript as the main window takes it: the window's finish step stores
// and selects the new meeting for the recorder's two files, and ContentViewModel's background job runs the
// shared TranscriptionService (speech model, diarizer), stores the transcript, deletes the audio and unloads
// the models. Lives on the GUI thread; run() serves the event loop while it waits.

#include "ProcessFigures.h"

#include "app/ContentViewModel.h"
#include "platform/store/ModelContext.h" // the window keeps a QPointer to its context

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace vantaro::platform::store {
class ModelContainer;
}

namespace vantaro::services {
class Meeting;
}

namespace vantaro::bench {

struct MeetingAudio;

struct TranscriptionFigures {
    double toTranscriptStored = 0;       // seconds from Stop until the window shows the saved transcript
    double toJobFinished = 0;            // ... until the audio is deleted and the models are unloaded
    std::optional<double> toModelsReady; // ... until the speech model and the diarizer were loaded
    struct EngineJobSpan {
        const char* name;
        double start = 0, end = 0; // seconds from Stop
    };
    std::vector<EngineJobSpan> engineJobs; // system audio, diarization, microphone (those that ran)
    long long peakBytes = 0;               // resident high-water mark from Stop on
    bool audioDeleted = false;             // both files gone and the meeting's audio path cleared
    QString transcript;
    QStringList speakers;
};

class TranscriptionLeg {
public:
    explicit TranscriptionLeg(std::shared_ptr<platform::store::ModelContainer> container);
    ~TranscriptionLeg();

    // Stops: stores the meeting for `audio` and waits until its background job has ended and the transcript
    // is in the store. Returns the figures, or none with `error` set (nothing stored, transcription failed).
    std::optional<TranscriptionFigures> run(const MeetingAudio& audio, QString* error);

    // The meeting as the window holds it (owned by the window's store context); null before run().
    services::Meeting* meeting() const { return m_meeting; }

private:
    struct EngineJobTimes;

    std::shared_ptr<platform::store::ModelContainer> m_container;
    app::ContentViewModel m_window;
    std::shared_ptr<EngineJobTimes> m_jobTimes;
    services::Meeting* m_meeting = nullptr;
};

} // namespace vantaro::bench
