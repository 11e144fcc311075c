#include "app/MeetingDetailViewModel.h"

#include "app/MeetingDateFormat.h"
#include "app/SpeakerNames.h"
#include "platform/console/Console.h"
#include "platform/settings/UserDefaults.h"
#include "services/EngineJob.h"
#include "services/Meeting.h"
#include "services/SummarizationService.h"

#include <QClipboard>
#include <QGuiApplication>

namespace vantaro::app {

using services::Meeting;
using services::SummarizationService;

namespace {

void replaceClipboardText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// The instructions as the user stored them; only a stored text counts, an empty one included.
QString customPrompt() {
    const QVariant stored = platform::UserDefaults::standard().value(QStringLiteral("customPrompt"));
    if (stored.typeId() == QMetaType::QString)
        return stored.toString();
    return MeetingDetailViewModel::defaultCustomPrompt();
}

} // namespace

QString MeetingDetailViewModel::defaultCustomPrompt() {
    return QStringLiteral("Please summarize the following meeting transcript concisely, highlighting key "
                          "decisions and action items:");
}

MeetingDetailViewModel::MeetingDetailViewModel(QObject* parent)
    : QObject(parent), m_service(new SummarizationService, [](SummarizationService* service) {
          // A finished job may drop the last reference while its own completion is being delivered.
          service->deleteLater();
      }) {}

MeetingDetailViewModel::~MeetingDetailViewModel() = default;

Meeting* MeetingDetailViewModel::shownMeeting() const {
    // A record removed from the store stays a valid object; it is neither shown nor edited any more.
    return m_meeting && !m_meeting->isDeleted() ? m_meeting.data() : nullptr;
}

QObject* MeetingDetailViewModel::meeting() const {
    return shownMeeting();
}

void MeetingDetailViewModel::setMeeting(QObject* meeting) {
    auto* typed = qobject_cast<Meeting*>(meeting);
    if (typed == m_meeting)
        return;
    // The rename sheet names a speaker of the meeting it was opened on: a name saved after the selection
    // moved (a stopped recording selects its new meeting) would land in the other meeting.
    cancelRename();
    for (const auto& connection : std::as_const(m_meetingConnections))
        disconnect(connection);
    m_meetingConnections.clear();
    m_meeting = typed;
    if (typed) {
        m_meetingConnections = {
            connect(typed, &Meeting::transcriptChanged, this, &MeetingDetailViewModel::updateSpeakerText),
            connect(typed, &Meeting::detectedSpeakersDataChanged, this,
                    &MeetingDetailViewModel::updateSpeakerText),
            connect(typed, &Meeting::speakerMappingChanged, this, &MeetingDetailViewModel::updateSpeakerText),
            connect(typed, &Meeting::dateChanged, this, &MeetingDetailViewModel::dateTextChanged),
            connect(typed, &Meeting::audioFilePathChanged, this, &MeetingDetailViewModel::hasAudioChanged),
            connect(typed, &Meeting::isDeletedChanged, this,
                    [this] {
                        emit meetingChanged();
                        emit dateTextChanged();
                        emit hasAudioChanged();
                        updateSpeakerText();
                    }),
        };
    }
    emit meetingChanged();
    emit dateTextChanged();
    emit hasAudioChanged();
    updateSpeakerText();
}

QString MeetingDetailViewModel::dateText() const {
    Meeting* meeting = shownMeeting();
    return meeting ? abbreviatedDateTimeText(meeting->date()) : QString();
}

bool MeetingDetailViewModel::hasAudio() const {
    Meeting* meeting = shownMeeting();
    return meeting && meeting->audioFilePath().has_value();
}

void MeetingDetailViewModel::updateSpeakerText() {
    Meeting* meeting = shownMeeting();
    QString transcript;
    QStringList labels;
    QVariantMap names;
    if (meeting) {
        labels = meeting->detectedSpeakers();
        const services::SpeakerMapping mapping = meeting->speakerMapping();
        transcript = vantaro::app::displayedTranscript(meeting->transcript(), labels, mapping);
        for (const QString& label : std::as_const(labels))
            names.insert(label, displayName(label, mapping));
    }
    if (transcript != m_displayedTranscript) {
        m_displayedTranscript = transcript;
        emit displayedTranscriptChanged();
    }
    if (names != m_speakerNames) {
        m_speakerNames = names;
        emit speakerNamesChanged();
    }
    if (labels != m_speakerLabels) {
        m_speakerLabels = labels;
        emit speakerLabelsChanged();
    }
}

void MeetingDetailViewModel::setNewSpeakerName(const QString& name) {
    if (name == m_newSpeakerName)
        return;
    m_newSpeakerName = name;
    emit newSpeakerNameChanged();
}

void MeetingDetailViewModel::beginRename(const QString& label) {
    Meeting* meeting = shownMeeting();
    if (!meeting)
        return;
    if (m_speakerToRename != label) {
        m_speakerToRename = label;
        emit speakerToRenameChanged();
    }
    setNewSpeakerName(displayName(label, meeting->speakerMapping()));
}

void MeetingDetailViewModel::saveSpeakerName() {
    Meeting* meeting = shownMeeting();
    if (meeting && m_speakerToRename && !m_newSpeakerName.isEmpty()) {
        services::SpeakerMapping mapping = meeting->speakerMapping();
        mapping.insert(*m_speakerToRename, m_newSpeakerName);
        meeting->setSpeakerMapping(mapping);
    }
    cancelRename();
}

void MeetingDetailViewModel::cancelRename() {
    if (!m_speakerToRename)
        return;
    m_speakerToRename.reset();
    emit speakerToRenameChanged();
}

void MeetingDetailViewModel::copyTranscript() {
    replaceClipboardText(m_displayedTranscript);
}

void MeetingDetailViewModel::copySummary() {
    if (Meeting* meeting = shownMeeting())
        replaceClipboardText(meeting->summary());
}

void MeetingDetailViewModel::setIsSummarizing(bool summarizing) {
    if (summarizing == m_isSummarizing)
        return;
    m_isSummarizing = summarizing;
    emit isSummarizingChanged();
}

void MeetingDetailViewModel::generateSummary() {
    Meeting* meeting = shownMeeting();
    // The hidden button is the guard in the view; this one keeps a second caller from starting a parallel job
    // on the same service.
    if (!meeting || m_isSummarizing)
        return;
    setIsSummarizing(true);
    // Nobody awaits the job: it runs on its own and reports back through the pointers it holds.
    summarizeMeeting(this, m_service, meeting, m_displayedTranscript, customPrompt());
}

QCoro::Task<> MeetingDetailViewModel::summarizeMeeting(QPointer<MeetingDetailViewModel> view,
                                                       std::shared_ptr<SummarizationService> service,
                                                       QPointer<Meeting> meeting, QString transcript,
                                                       QString instructions) {
    auto job = service->summarize(std::move(transcript), std::optional<QString>(std::move(instructions)));
    // Nobody awaits this task, so an exception would end it silently with the progress indicator left on for
    // good: it takes the failure's way instead.
    engines::core::Result<QString> answer = QString();
    try {
        answer = co_await std::move(job);
    } catch (...) {
        answer = services::engineJobError(SummarizationService::errorDomain,
                                          SummarizationService::runtimeStoppedCode, std::current_exception());
    }
    if (answer) {
        // The meeting the job started for, wherever the selection went meanwhile; a record deleted in the
        // meantime is left alone.
        if (meeting && !meeting->isDeleted())
            meeting->setSummary(*answer);
    } else {
        const auto& error = answer.error();
        platform::printLine(QStringLiteral("Summarization failed: Error Domain=%1 Code=%2 \"%3\"")
                                .arg(QString::fromStdString(error.domain), QString::number(error.code),
                                     QString::fromStdString(error.message)));
    }
    if (view)
        view->setIsSummarizing(false);
    QCoro::Task<> unload = service->unloadModel();
    co_await std::move(unload);
}

} // namespace vantaro::app
