#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

#include "services/Meeting.h"

namespace vantaro::services {
class SummarizationService;
} // namespace vantaro::services

namespace vantaro::app {

// State and actions of the meeting detail view: the shown meeting, the speaker rename sheet, copying, and
// summary generation with the view's own summarization service. Edits go straight into the record; the
// window's store context saves them by itself. The state outlives a change of `meeting` (the selection
// moving), so a running summary keeps its progress indicator and still lands in the meeting it started for.
class MeetingDetailViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The services::Meeting shown, or null. A record deleted meanwhile reads as null.
    Q_PROPERTY(QObject* meeting READ meeting WRITE setMeeting NOTIFY meetingChanged)
    Q_PROPERTY(QString dateText READ dateText NOTIFY dateTextChanged)
    // Whether the recording's audio file is still referenced (the "Audio deleted for privacy" badge when
    // not).
    Q_PROPERTY(bool hasAudio READ hasAudio NOTIFY hasAudioChanged)
    // The transcript with the user's speaker names in place of the labels.
    Q_PROPERTY(QString displayedTranscript READ displayedTranscript NOTIFY displayedTranscriptChanged)
    // The participants strip: the detected speaker labels in order, and each label's display name (kept
    // apart so that naming a speaker relabels its chip instead of rebuilding the strip).
    Q_PROPERTY(QStringList speakerLabels READ speakerLabels NOTIFY speakerLabelsChanged)
    Q_PROPERTY(QVariantMap speakerNames READ speakerNames NOTIFY speakerNamesChanged)
    // The rename sheet: open for one label while isRenaming.
    Q_PROPERTY(bool isRenaming READ isRenaming NOTIFY speakerToRenameChanged)
    Q_PROPERTY(QString speakerToRename READ speakerToRename NOTIFY speakerToRenameChanged)
    Q_PROPERTY(
        QString newSpeakerName READ newSpeakerName WRITE setNewSpeakerName NOTIFY newSpeakerNameChanged)
    Q_PROPERTY(bool isSummarizing READ isSummarizing NOTIFY isSummarizingChanged)
public:
    // The instructions sent with a summary while the user has stored none under "customPrompt".
    static QString defaultCustomPrompt();

    explicit MeetingDetailViewModel(QObject* parent = nullptr);
    ~MeetingDetailViewModel() override;

    QObject* meeting() const;
    void setMeeting(QObject* meeting);
    QString dateText() const;
    bool hasAudio() const;
    QString displayedTranscript() const { return m_displayedTranscript; }
    QStringList speakerLabels() const { return m_speakerLabels; }
    QVariantMap speakerNames() const { return m_speakerNames; }
    bool isRenaming() const { return m_speakerToRename.has_value(); }
    QString speakerToRename() const { return m_speakerToRename.value_or(QString()); }
    QString newSpeakerName() const { return m_newSpeakerName; }
    void setNewSpeakerName(const QString& name);
    bool isSummarizing() const { return m_isSummarizing; }

    // A speaker chip: opens the sheet for label, pre-filled with its display name.
    Q_INVOKABLE void beginRename(const QString& label);
    // The sheet's "Save": a non-empty name (spaces count, nothing is trimmed) becomes the label's name in the
    // record; the sheet closes in every case.
    Q_INVOKABLE void saveSpeakerName();
    // The sheet's "Cancel": closes it; the typed name stays until the next beginRename.
    Q_INVOKABLE void cancelRename();
    // The displayed transcript, or the summary, replaces the clipboard's content as plain text.
    Q_INVOKABLE void copyTranscript();
    Q_INVOKABLE void copySummary();
    // "Generate Summary": sends the displayed transcript with the "customPrompt" instructions to the view's
    // service without blocking, writes the answer into the meeting shown now, and unloads the model
    // afterwards. A failure only writes "Summarization failed: ..." to the console. Ignored while one runs.
    Q_INVOKABLE void generateSummary();

    // The view's own service (tests read what was sent to the model).
    const services::SummarizationService& summarizationService() const { return *m_service; }

signals:
    void meetingChanged();
    void dateTextChanged();
    void hasAudioChanged();
    void displayedTranscriptChanged();
    void speakerLabelsChanged();
    void speakerNamesChanged();
    void speakerToRenameChanged();
    void newSpeakerNameChanged();
    void isSummarizingChanged();

private:
    services::Meeting* shownMeeting() const;
    void updateSpeakerText();
    void setIsSummarizing(bool summarizing);
    // Runs one generation. Holds what it needs itself, so the view model may go away meanwhile.
    static QCoro::Task<> summarizeMeeting(QPointer<MeetingDetailViewModel> view,
                                          std::shared_ptr<services::SummarizationService> service,
                                          QPointer<services::Meeting> meeting, QString transcript,
                                          QString instructions);

    QPointer<services::Meeting> m_meeting;
    QList<QMetaObject::Connection> m_meetingConnections;
    QString m_displayedTranscript;
    QStringList m_speakerLabels;
    QVariantMap m_speakerNames;
    std::optional<QString> m_speakerToRename;
    QString m_newSpeakerName;
    bool m_isSummarizing = false;
    std::shared_ptr<services::SummarizationService> m_service;
};

} // namespace vantaro::app
