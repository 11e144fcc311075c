#pragma once

#include "platform/store/EntityType.h"
#include "platform/store/PersistentModel.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace vantaro::services {

// Raw speaker label, exactly as written in the transcript, to the name the user gave it.
using SpeakerMapping = QMap<QString, QString>;

// The persisted record of one finished recording. Every write of a property notifies, also when the value
// does not change, so that views redraw whenever the transcription or the user writes a record. Equality is
// identity (see PersistentModel); `id` identifies the meeting across store contexts.
class Meeting : public platform::store::PersistentModel {
    Q_OBJECT
    // The stored attributes, in their declared order.
    Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDateTime date READ date WRITE setDate NOTIFY dateChanged)
    Q_PROPERTY(double duration READ duration WRITE setDuration NOTIFY durationChanged)
    Q_PROPERTY(QString transcript READ transcript WRITE setTranscript NOTIFY transcriptChanged)
    Q_PROPERTY(std::optional<QString> audioFilePath READ audioFilePath WRITE setAudioFilePath NOTIFY
                   audioFilePathChanged)
    Q_PROPERTY(QByteArray detectedSpeakersData READ detectedSpeakersData WRITE setDetectedSpeakersData NOTIFY
                   detectedSpeakersDataChanged)
    Q_PROPERTY(QByteArray attachmentsData READ attachmentsData WRITE setAttachmentsData NOTIFY
                   attachmentsDataChanged)
    Q_PROPERTY(vantaro::services::SpeakerMapping speakerMapping READ speakerMapping WRITE setSpeakerMapping
                   NOTIFY speakerMappingChanged)
    Q_PROPERTY(QString userNotes READ userNotes WRITE setUserNotes NOTIFY userNotesChanged)
    Q_PROPERTY(QString summary READ summary WRITE setSummary NOTIFY summaryChanged)
    // Computed from detectedSpeakersData, not stored.
    Q_PROPERTY(QStringList detectedSpeakers READ detectedSpeakers WRITE setDetectedSpeakers NOTIFY
                   detectedSpeakersChanged)
public:
    // A new meeting: a random id, the given title, date, duration and transcript, no audio file, no speaker
    // names, empty notes and summary, and the JSON of an empty list ("[]") in both byte strings.
    Meeting(const QString& title, const QDateTime& date, double duration, const QString& transcript);

    // How the store keeps meetings: the attributes above in order; the last five declare defaults (zero
    // bytes, zero bytes, no names, "", "") that a stored record lacking them reads as.
    static platform::store::EntityType entityType();

    QUuid id() const { return m_id; }
    void setId(const QUuid& id);
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QDateTime date() const { return m_date; }
    void setDate(const QDateTime& date);
    double duration() const { return m_duration; }
    void setDuration(double duration);
    QString transcript() const { return m_transcript; }
    void setTranscript(const QString& transcript);
    std::optional<QString> audioFilePath() const { return m_audioFilePath; }
    void setAudioFilePath(const std::optional<QString>& path);
    QByteArray detectedSpeakersData() const { return m_detectedSpeakersData; }
    void setDetectedSpeakersData(const QByteArray& data);
    QByteArray attachmentsData() const { return m_attachmentsData; }
    void setAttachmentsData(const QByteArray& data);
    SpeakerMapping speakerMapping() const { return m_speakerMapping; }
    void setSpeakerMapping(const SpeakerMapping& mapping);
    QString userNotes() const { return m_userNotes; }
    void setUserNotes(const QString& notes);
    QString summary() const { return m_summary; }
    void setSummary(const QString& summary);

    // The speaker labels kept in detectedSpeakersData, in stored order. Zero bytes, or bytes that are not a
    // JSON array of strings, read as the empty list; nothing is reported and nothing is written back.
    QStringList detectedSpeakers() const;
    // Stores labels as a compact UTF-8 JSON array (["Me","Person 1"]) through setDetectedSpeakersData. A list
    // that cannot be encoded (a text that is not valid Unicode) stores zero bytes instead.
    void setDetectedSpeakers(const QStringList& labels);

signals:
    void idChanged();
    void titleChanged();
    void dateChanged();
    void durationChanged();
    void transcriptChanged();
    void audioFilePathChanged();
    void detectedSpeakersDataChanged();
    void attachmentsDataChanged();
    void speakerMappingChanged();
    void userNotesChanged();
    void summaryChanged();
    void detectedSpeakersChanged();

private:
    // An empty record for the store to fill from stored data.
    Meeting() = default;

    QUuid m_id;
    QString m_title;
    QDateTime m_date;
    double m_duration = 0;
    QString m_transcript;
    std::optional<QString> m_audioFilePath;
    QByteArray m_detectedSpeakersData;
    QByteArray m_attachmentsData;
    SpeakerMapping m_speakerMapping;
    QString m_userNotes;
    QString m_summary;
};

} // namespace vantaro::services
