#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace vantaro::app {

// A meeting's date as the list and the detail view show it: the abbreviated date and the short time in the
// user's locale and time zone, never with seconds, e.g. "Dec 13, 2026, 8:44 PM" or "13. Dez. 2026, 20:44".
QString abbreviatedDateTimeText(const QDateTime& date, const QLocale& locale = QLocale());

// The numeric date with a full year and the short time, the way a new meeting's title carries them, e.g.
// "12/1/2025, 3:07 PM" or "1.12.2025, 15:07".
QString numericDateTimeText(const QDateTime& date, const QLocale& locale = QLocale());

} // namespace vantaro::app
