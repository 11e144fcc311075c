#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace vantaro::services {
class Meeting;
}

namespace vantaro::app {

// The fixed group titles of the meetings list, in display order; every other title names a month.
const QStringList& dateGroupOrder();

// The group title of a meeting date as seen at `now` in the user's time zone: "Today", "Yesterday" (both by
// calendar day), "Last 7 Days" (fewer than 7 whole days elapsed, the future included), "Last 30 Days"
// (7 to 29 whole days), else the month as "MMMM yyyy" in `locale` (e.g. "November 2026").
QString dateGroupTitle(const QDateTime& date, const QDateTime& now = QDateTime::currentDateTime(),
                       const QLocale& locale = QLocale());

// Whole days elapsed from `from` to `to` as the calendar counts them (the local time of day kept across
// daylight-saving changes), truncated towards zero; negative when `to` lies before `from`.
qint64 wholeDaysBetween(const QDateTime& from, const QDateTime& to);

// Whether the group titled a is listed before the one titled b: the fixed titles first in their order, then
// month titles in descending order of their Unicode code points (text order, not date order).
bool isGroupOrderedBefore(const QString& a, const QString& b);

// The meetings of each title, each list in the order of `meetings`.
QHash<QString, QList<services::Meeting*>>
groupMeetingsByDate(const QList<services::Meeting*>& meetings,
                    const QDateTime& now = QDateTime::currentDateTime(), const QLocale& locale = QLocale());

// One section of the meetings list.
struct DateGroup {
    QString title;
    QList<services::Meeting*> meetings;
    bool operator==(const DateGroup&) const = default;
};

// The groups that have meetings, in list order.
QList<DateGroup> groupedSections(const QList<services::Meeting*>& meetings,
                                 const QDateTime& now = QDateTime::currentDateTime(),
                                 const QLocale& locale = QLocale());

} // namespace vantaro::app
