#include "app/MeetingDateFormat.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <memory>

namespace vantaro::app {

namespace {

// The ICU locale for a Qt locale. The C/POSIX locale (a common LANG on minimal systems) is ICU's
// "en_US_POSIX", as ICU itself reads LANG=C; its own patterns then apply, with hours and minutes only.
icu::Locale icuLocaleOf(const QLocale& locale) {
    if (locale.language() == QLocale::C)
        return icu::Locale("en_US_POSIX");
    return icu::Locale(locale.name().toUtf8().constData());
}

// date in the locale's best pattern for an ICU skeleton (the fields wanted, the locale orders and spells
// them); empty when ICU has no pattern.
QString formatWithSkeleton(const QDateTime& date, const QLocale& locale, const char16_t* skeleton) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale = icuLocaleOf(locale);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    if (U_FAILURE(status))
        return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    icu::SimpleDateFormat format(pattern, icuLocale, status);
    if (U_FAILURE(status))
        return {};
    icu::UnicodeString formatted;
    format.format(static_cast<UDate>(date.toMSecsSinceEpoch()), formatted);
    return QString(reinterpret_cast<const QChar*>(formatted.getBuffer()), formatted.length());
}

// Qt's own texts when ICU has none; Qt's short time carries seconds in some locales (C), so the time is
// written with hours and minutes only.
QString fallbackText(const QDateTime& date, const QLocale& locale, QLocale::FormatType dateFormat) {
    const QDateTime local = date.toLocalTime();
    QString time = locale.timeFormat(QLocale::ShortFormat);
    time.remove(QStringLiteral(":ss"));
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ") +
           locale.toString(local.time(), time);
}

} // namespace

QString abbreviatedDateTimeText(const QDateTime& date, const QLocale& locale) {
    if (!date.isValid())
        return {};
    const QString text = formatWithSkeleton(date, locale, u"yMMMdjmm");
    return text.isEmpty() ? fallbackText(date, locale, QLocale::LongFormat) : text;
}

QString numericDateTimeText(const QDateTime& date, const QLocale& locale) {
    if (!date.isValid())
        return {};
    const QString text = formatWithSkeleton(date, locale, u"yMdjmm");
    return text.isEmpty() ? fallbackText(date, locale, QLocale::ShortFormat) : text;
}

} // namespace vantaro::app
