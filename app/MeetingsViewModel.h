#pragma once

#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace vantaro::app {

// State and actions of the meetings tab. The main window hands in its live query of all meetings (newest
// first), its store context, and shares the selection through `selectedMeeting`. The tab keeps nothing of
// its own: the sections are derived from the query and the clock.
class MeetingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // A platform::store::LiveQuery of Meeting records.
    Q_PROPERTY(QObject* meetings READ meetings WRITE setMeetings NOTIFY meetingsChanged)
    // The platform::store::ModelContext that deletes meetings (the window's main context).
    Q_PROPERTY(QObject* modelContext READ modelContext WRITE setModelContext NOTIFY modelContextChanged)
    // The main window's selected Meeting, or null; written by the list when the user picks a row.
    Q_PROPERTY(
        QObject* selectedMeeting READ selectedMeeting WRITE setSelectedMeeting NOTIFY selectedMeetingChanged)
    // What the detail pane shows: the selected meeting unless it has been deleted, else null (empty state).
    Q_PROPERTY(QObject* detailMeeting READ detailMeeting NOTIFY detailMeetingChanged)
    // One entry per group, in list order: {"title": text, "meetings": [Meeting, ...]}.
    Q_PROPERTY(QVariantList sections READ sections NOTIFY sectionsChanged)
public:
    explicit MeetingsViewModel(QObject* parent = nullptr);

    QObject* meetings() const;
    void setMeetings(QObject* meetings);
    QObject* modelContext() const;
    void setModelContext(QObject* context);
    QObject* selectedMeeting() const;
    void setSelectedMeeting(QObject* meeting);
    QObject* detailMeeting() const;
    QVariantList sections() const { return m_sections; }

    // The "Delete" menu item of a row: deletes the meeting from the store context and nothing else (no
    // confirmation, the selection stays); the automatic save writes it out.
    Q_INVOKABLE void deleteMeeting(QObject* meeting);
    // Groups again against the current time, e.g. when the list comes on screen after the day changed.
    Q_INVOKABLE void refresh();
    // The date line of a row.
    Q_INVOKABLE QString dateText(const QDateTime& date) const;
    // The list's arrow keys: selects the meeting `step` rows below (negative: above) the selected one, in the
    // order the list shows them, stopping at the first and the last row. With nothing selected, Down selects
    // the first row and Up the last.
    Q_INVOKABLE void moveSelection(int step);

signals:
    void meetingsChanged();
    void modelContextChanged();
    void selectedMeetingChanged();
    void detailMeetingChanged();
    void sectionsChanged();

private:
    void updateDetailMeeting();

    QPointer<platform::store::LiveQuery> m_meetings;
    QPointer<platform::store::ModelContext> m_context;
    QPointer<services::Meeting> m_selected;
    QPointer<services::Meeting> m_detail;
    QMetaObject::Connection m_selectedDeletion;
    QVariantList m_sections;
};

} // namespace vantaro::app
