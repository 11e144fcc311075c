#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace vantaro::app {

// A meeting's date as the list and the detail view show it: the abbreviated date and the short time in the
// user's locale and time zone, e.g. "Dec 13, 2026, 8:44 PM" or "13. Dez. 2026, 20:44".
QString abbreviatedDateTimeText(const QDateTime& date, const QLocale& locale = QLocale());

} // namespace vantaro::app
