/*
 * Times the main window's path from a stopped recording to a stored transcript. The constructor
 * binds the window view model to the container's main context and installs an observer on the
 * shared TranscriptionService that stamps each engine job's start and end into EngineJobTimes; the
 * destructor removes it. run() hands the two audio files to storeStoppedRecording and serves the
 * event loop until the window reports its job finished. It then reads the meeting back through a
 * fresh context and turns every timestamp into seconds since the stop.
 */
#include "TranscriptionLeg.h"

#include "MeetingAudio.h"
#include "StoredMeeting.h"

#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"
#include "services/TranscriptionService.h"

#include <QFileInfo>
#include <QPointer>

#include <map>
#include <mutex>

namespace vantaro::bench {

using app::ContentViewModel;
using services::Meeting;
using services::TranscriptionService;

namespace {

// Only the first transcript that differs from this text stamps transcriptShown.
const QString kPlaceholder = QStringLiteral("Loading AI models...");

// Hours at most: random weights make every window as slow as a window can be, never endless.
constexpr double kTranscriptionLimitSeconds = 6 * 3600.0;

} // namespace

// When each engine job of the run started and ended; recorded on the service's worker threads.
struct TranscriptionLeg::EngineJobTimes {
    // Guards both maps: worker threads write them while run() reads them.
    std::mutex mutex;
    // One time per job and side, so a job that starts twice keeps only its latest start.
    std::map<TranscriptionService::EngineJob, Clock::time_point> started, ended;

    void record(const TranscriptionService::EngineJobEvent& event) {
        std::lock_guard lock(mutex);
        (event.started ? started : ended)[event.job] = Clock::now();
    }
};

TranscriptionLeg::TranscriptionLeg(std::shared_ptr<platform::store::ModelContainer> container)
    : m_container(std::move(container)), m_jobTimes(std::make_shared<EngineJobTimes>()) {
    m_window.setModelContext(m_container->mainContext());
    // The observer holds its own reference to the times, so they stay alive as long as the service
    // keeps this observer.
    TranscriptionService::shared().setEngineJobObserver(
        [times = m_jobTimes](const TranscriptionService::EngineJobEvent& event) { times->record(event); });
}

TranscriptionLeg::~TranscriptionLeg() {
    // An empty observer; jobs after this leg are no longer recorded.
    TranscriptionService::shared().setEngineJobObserver({});
}

std::optional<TranscriptionFigures> TranscriptionLeg::run(const MeetingAudio& audio, QString* error) {
    TranscriptionService& service = TranscriptionService::shared();
    platform::store::ModelContext* context = m_container->mainContext();
    std::optional<Clock::time_point> modelsReady, transcriptShown, jobFinished;
    QObject guard; // ends the connections below with this run
    // Stamps only the first change that finds the service ready.
    QObject::connect(&service, &TranscriptionService::isReadyChanged, &guard, [&] {
        if (service.isReady() && !modelsReady)
            modelsReady = Clock::now();
    });
    // Every finish overwrites the stamp; the wait below ends at the first one.
    QObject::connect(&m_window, &ContentViewModel::transcriptionJobFinished, &guard,
                     [&] { jobFinished = Clock::now(); });

    resetPeakResident();
    const Clock::time_point stop = Clock::now();
    // The application's own step after the recorder has stopped and handed over its two files.
    m_meeting = ContentViewModel::storeStoppedRecording(QPointer(&m_window), *context,
                                                        QUrl::fromLocalFile(audio.systemPath),
                                                        QUrl::fromLocalFile(audio.micPath));
    QObject::connect(m_meeting, &Meeting::transcriptChanged, &guard, [&] {
        if (!transcriptShown && m_meeting->transcript() != kPlaceholder)
            transcriptShown = Clock::now();
    });

    // Serves the event loop for up to six hours; reaching the limit gives an error instead of
    // figures.
    if (!serveUntil([&] { return jobFinished.has_value(); }, kTranscriptionLimitSeconds)) {
        *error = QStringLiteral("the transcription did not end within six hours");
        return std::nullopt;
    }
    TranscriptionFigures figures;
    figures.peakBytes = peakResidentBytes();
    // The fresh read shows what was saved, not what the window's object holds.
    const std::optional<StoredMeeting> stored = StoredMeeting::read(m_container, m_meeting->id());
    // Fails when nothing was read, the transcript never left the placeholder, the stored text
    // differs from the shown one, or the job wrote its failure text; the error carries the shown
    // transcript.
    if (!stored || !transcriptShown || stored->transcript != m_meeting->transcript() ||
        stored->transcript.startsWith(QStringLiteral("Transcription failed"))) {
        *error = QStringLiteral("no transcript was stored: ") + m_meeting->transcript();
        return std::nullopt;
    }
    // Shown equals stored here, so the moment it was shown serves as the moment it was stored.
    figures.toTranscriptStored = secondsBetween(stop, *transcriptShown);
    figures.toJobFinished = secondsBetween(stop, *jobFinished);
    // Stays empty when the service never turned ready during this run.
    if (modelsReady)
        figures.toModelsReady = secondsBetween(stop, *modelsReady);
    // This order sets the order of engineJobs.
    const std::pair<TranscriptionService::EngineJob, const char*> names[] = {
        {TranscriptionService::EngineJob::systemTranscription, "system-audio transcription"},
        {TranscriptionService::EngineJob::diarization, "diarization of the system audio"},
        {TranscriptionService::EngineJob::micTranscription, "microphone transcription"}};
    {
        std::lock_guard lock(m_jobTimes->mutex);
        for (const auto& [role, name] : names) {
            const auto started = m_jobTimes->started.find(role);
            const auto ended = m_jobTimes->ended.find(role);
            // A job with no start or no end is left out; with two of the three jobs recorded, two
            // spans result.
            if (started != m_jobTimes->started.end() && ended != m_jobTimes->ended.end())
                figures.engineJobs.push_back(
                    {name, secondsBetween(stop, started->second), secondsBetween(stop, ended->second)});
        }
    }
    // True only when both files are gone and the stored meeting has no audio path.
    figures.audioDeleted =
        !QFileInfo::exists(audio.systemPath) && !QFileInfo::exists(audio.micPath) && !stored->hasAudioPath;
    figures.transcript = stored->transcript;
    figures.speakers = stored->speakers;
    return figures;
}

} // namespace vantaro::bench
