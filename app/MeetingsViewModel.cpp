/*
 * Derives the meetings tab's date-grouped sections from a LiveQuery and tracks the shared
 * selection. setMeetings connects the query's row, reset and data signals to refresh. refresh
 * drops deleted records, groups the rest with groupedSections and publishes only a changed result.
 * setSelectedMeeting watches the selected record's deletion flag so that detailMeeting falls to
 * null once it is deleted. moveSelection walks the sections flattened in display order, and
 * deleteMeeting removes records through the given store context or the record's own.
 */
#include "app/MeetingsViewModel.h"

#include "app/MeetingDateFormat.h"
#include "app/MeetingDateGrouping.h"
#include "platform/console/Console.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"

#include <algorithm>

namespace vantaro::app {

using platform::store::LiveQuery;
using platform::store::ModelContext;
using services::Meeting;

MeetingsViewModel::MeetingsViewModel(QObject* parent) : QObject(parent) {}

QObject* MeetingsViewModel::meetings() const {
    return m_meetings;
}

void MeetingsViewModel::setMeetings(QObject* meetings) {
    auto* query = qobject_cast<LiveQuery*>(meetings);
    // A non-null object that is not a LiveQuery is logged and then handled as null, which empties
    // the list.
    if (meetings && !query)
        platform::printLine(
            QStringLiteral("MeetingsView: the meetings list must be a live query of meetings"));
    if (query == m_meetings)
        return;
    // Removes every connection from the old query to this object, so a replaced query no longer
    // triggers refresh.
    if (m_meetings)
        disconnect(m_meetings, nullptr, this, nullptr);
    m_meetings = query;
    if (query) {
        // Structural changes only: a row's own text follows its record, so title edits rebuild nothing.
        connect(query, &QAbstractItemModel::rowsInserted, this, &MeetingsViewModel::refresh);
        connect(query, &QAbstractItemModel::rowsRemoved, this, &MeetingsViewModel::refresh);
        connect(query, &QAbstractItemModel::rowsMoved, this, &MeetingsViewModel::refresh);
        connect(query, &QAbstractItemModel::modelReset, this, &MeetingsViewModel::refresh);
        connect(query, &QAbstractItemModel::dataChanged, this, &MeetingsViewModel::refresh);
        // Queued so refresh runs after the query is fully destroyed, when m_meetings already reads
        // null and the sections empty out.
        connect(query, &QObject::destroyed, this, &MeetingsViewModel::refresh, Qt::QueuedConnection);
    }
    emit meetingsChanged();
    // Rebuilds at once, so handing in a new query replaces the sections before any of its signals
    // arrive.
    refresh();
}

QObject* MeetingsViewModel::modelContext() const {
    return m_context;
}

void MeetingsViewModel::setModelContext(QObject* context) {
    auto* typed = qobject_cast<ModelContext*>(context);
    // An object that is not a ModelContext casts to null and clears the context.
    if (typed == m_context)
        return;
    m_context = typed;
    emit modelContextChanged();
}

QObject* MeetingsViewModel::selectedMeeting() const {
    return m_selected;
}

void MeetingsViewModel::setSelectedMeeting(QObject* meeting) {
    auto* typed = qobject_cast<Meeting*>(meeting);
    if (typed == m_selected)
        return;
    // Only the current selection's deletion flag may call updateDetailMeeting; the previous
    // record's watch is dropped.
    disconnect(m_selectedDeletion);
    m_selected = typed;
    if (typed)
        m_selectedDeletion =
            connect(typed, &Meeting::isDeletedChanged, this, &MeetingsViewModel::updateDetailMeeting);
    emit selectedMeetingChanged();
    // Recomputed right away because the newly selected record may already be deleted.
    updateDetailMeeting();
}

QObject* MeetingsViewModel::detailMeeting() const {
    return m_detail;
}

void MeetingsViewModel::updateDetailMeeting() {
    // A removed record stays a valid object but must not be shown or edited any more.
    Meeting* detail = m_selected && !m_selected->isDeleted() ? m_selected.data() : nullptr;
    if (detail == m_detail)
        return;
    m_detail = detail;
    emit detailMeetingChanged();
}

void MeetingsViewModel::deleteMeeting(QObject* meeting) {
    auto* typed = qobject_cast<Meeting*>(meeting);
    // Null, non-Meeting and already deleted objects are ignored.
    if (!typed || typed->isDeleted())
        return;
    // The context handed in takes precedence; without it the record's own context is used, and
    // with neither the request is only logged.
    ModelContext* context = m_context ? m_context.data() : typed->modelContext();
    if (!context) {
        platform::printLine(QStringLiteral("MeetingsView: no store context to delete the meeting in"));
        return;
    }
    context->deleteModel(typed);
}

void MeetingsViewModel::refresh() {
    QList<Meeting*> meetings;
    if (m_meetings) {
        // count() is an upper bound only, since deleted records are skipped.
        meetings.reserve(m_meetings->count());
        for (auto* model : m_meetings->models())
            if (auto* meeting = qobject_cast<Meeting*>(model); meeting && !meeting->isDeleted())
                meetings.append(meeting);
    }
    QVariantList sections;
    // Each group becomes a map with the keys "title" and "meetings", the rows held as QObject*
    // variants so QML can read them as objects.
    for (const DateGroup& group : groupedSections(meetings)) {
        QVariantList rows;
        rows.reserve(group.meetings.size());
        for (Meeting* meeting : group.meetings)
            rows.append(QVariant::fromValue<QObject*>(meeting));
        sections.append(
            QVariantMap{{QStringLiteral("title"), group.title}, {QStringLiteral("meetings"), rows}});
    }
    // Rebuilding the list's rows loses its scroll position; only do it when the sections really differ.
    if (sections == m_sections)
        return;
    m_sections = sections;
    emit sectionsChanged();
}

QString MeetingsViewModel::dateText(const QDateTime& date) const {
    return abbreviatedDateTimeText(date);
}

void MeetingsViewModel::moveSelection(int step) {
    QList<QObject*> rows;
    // Flattens the sections into the order the list shows its rows.
    for (const QVariant& section : std::as_const(m_sections))
        for (const QVariant& row : section.toMap().value(QStringLiteral("meetings")).toList())
            rows.append(row.value<QObject*>());
    // A zero step does nothing, even with nothing selected.
    if (rows.isEmpty() || step == 0)
        return;
    // -1 when nothing is selected or the selected record is not among the rows, such as a deleted
    // one.
    const qsizetype current = rows.indexOf(static_cast<QObject*>(m_selected.data()));
    qsizetype next = 0;
    if (current < 0)
        next = step > 0 ? 0 : rows.size() - 1;
    else
        next = std::clamp<qsizetype>(current + step, 0, rows.size() - 1);
    setSelectedMeeting(rows.at(next));
}

} // namespace vantaro::app
