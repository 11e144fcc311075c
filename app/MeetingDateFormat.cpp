#include "app/MeetingDateFormat.h"

#include <QRegularExpression>

namespace vantaro::app {

namespace {

// The locale's long date pattern with an abbreviated month and without the weekday, e.g. "MMM d, yyyy".
QString abbreviatedDatePattern(const QLocale& locale) {
    QString pattern = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression weekday(QStringLiteral("d{4}[^dMy']*"));
    pattern.remove(weekday);
    pattern.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return pattern.trimmed();
}

} // namespace

QString abbreviatedDateTimeText(const QDateTime& date, const QLocale& locale) {
    if (!date.isValid())
        return {};
    const QDateTime local = date.toLocalTime();
    return locale.toString(local.date(), abbreviatedDatePattern(locale)) + QStringLiteral(", ") +
           locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace vantaro::app
