/*
 * Sorts meetings into the sections of the list. dateGroupTitle names a meeting's section, first by
 * comparing local calendar days with now and then by whole elapsed days. groupMeetingsByDate
 * collects the meetings under each title, and groupedSections orders the titles with
 * isGroupOrderedBefore. Meeting pointers are copied, not owned, and each one is dereferenced, so
 * none may be null.
 */
#include "app/MeetingDateGrouping.h"

#include "services/Meeting.h"

#include <algorithm>

namespace vantaro::app {

const QStringList& dateGroupOrder() {
    // The titles returned by dateGroupTitle come from this list, and isGroupOrderedBefore matches
    // against it, so editing a text here changes both consistently.
    static const QStringList order{QStringLiteral("Today"), QStringLiteral("Yesterday"),
                                   QStringLiteral("Last 7 Days"), QStringLiteral("Last 30 Days")};
    return order;
}

qint64 wholeDaysBetween(const QDateTime& from, const QDateTime& to) {
    const QDateTime start = from.toLocalTime();
    const QDateTime end = to.toLocalTime();
    // Example: from 22:00 on the 1st to 01:00 on the 3rd, daysTo gives 2, but the start plus 2
    // days is 22:00 on the 3rd, after the end, so the count drops to 1.
    qint64 days = start.date().daysTo(end.date());
    // Adding days keeps the local time of day, so a day across a clock change still counts as one.
    if (days > 0 && start.addDays(days) > end)
        --days;
    else if (days < 0 && start.addDays(days) < end)
        ++days;
    return days;
}

QString dateGroupTitle(const QDateTime& date, const QDateTime& now, const QLocale& locale) {
    const QDate day = date.toLocalTime().date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return dateGroupOrder().at(0);
    if (day == today.addDays(-1))
        return dateGroupOrder().at(1);
    // Elapsed days, not calendar days: two days back but less than 48 hours ago counts 1 and lands here.
    const qint64 days = wholeDaysBetween(date, now);
    // A future date gives zero or negative days and falls into this group.
    if (days < 7)
        return dateGroupOrder().at(2);
    if (days < 30)
        return dateGroupOrder().at(3);
    // Month titles are plain text, so they are later ordered as strings, not as dates.
    return locale.toString(date.toLocalTime(), QStringLiteral("MMMM yyyy"));
}

bool isGroupOrderedBefore(const QString& a, const QString& b) {
    const qsizetype positionA = dateGroupOrder().indexOf(a);
    const qsizetype positionB = dateGroupOrder().indexOf(b);
    if (positionA >= 0 && positionB >= 0)
        return positionA < positionB;
    // A fixed title always precedes a month title.
    if (positionA >= 0)
        return true;
    if (positionB >= 0)
        return false;
    // Code points, not UTF-16 units: a character beyond the basic plane must sort after U+FFFF.
    const QList<uint> pointsA = a.normalized(QString::NormalizationForm_C).toUcs4();
    const QList<uint> pointsB = b.normalized(QString::NormalizationForm_C).toUcs4();
    // The arguments are swapped, so the order is descending: "November 2026" comes before
    // "December 2026" because 'N' has a higher code point than 'D'.
    return std::lexicographical_compare(pointsB.begin(), pointsB.end(), pointsA.begin(), pointsA.end());
}

QHash<QString, QList<services::Meeting*>> groupMeetingsByDate(const QList<services::Meeting*>& meetings,
                                                              const QDateTime& now, const QLocale& locale) {
    QHash<QString, QList<services::Meeting*>> groups;
    for (services::Meeting* meeting : meetings)
        groups[dateGroupTitle(meeting->date(), now, locale)].append(meeting);
    return groups;
}

QList<DateGroup> groupedSections(const QList<services::Meeting*>& meetings, const QDateTime& now,
                                 const QLocale& locale) {
    const auto groups = groupMeetingsByDate(meetings, now, locale);
    QStringList titles = groups.keys();
    // The hash keys are unique, so the sort never meets two equal titles.
    std::sort(titles.begin(), titles.end(), isGroupOrderedBefore);
    QList<DateGroup> sections;
    sections.reserve(titles.size());
    for (const QString& title : titles)
        sections.append(DateGroup{title, groups.value(title)});
    return sections;
}

} // namespace vantaro::app
