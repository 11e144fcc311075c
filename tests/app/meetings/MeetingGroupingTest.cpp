/*
 * Checks the meeting list's date grouping and the transcript's speaker renaming against the fixed
 * clock below. The groupTitle rows pin each bucket's boundaries: Today and Yesterday go by
 * calendar day, while the 7- and 30-day buckets go by elapsed time and exclude their end points.
 * The order rows show that the fixed buckets come before any month title. The section test checks
 * that section order follows that comparison while meetings keep their input order, and the
 * transcript rows cover how and where a speaker mapping is applied.
 */
#include "MeetingGroupingTest.h"

#include "app/MeetingDateGrouping.h"
#include "app/SpeakerNames.h"
#include "services/Meeting.h"

#include <QTest>

#include <memory>

using vantaro::services::Meeting;
using vantaro::services::SpeakerMapping;
namespace app = vantaro::app;

namespace {

// Sunday 13 December 2026, 10:00 (the process runs in UTC).
const QDateTime now(QDate(2026, 12, 13), QTime(10, 0));

// Builds a date in the process's local time; minute defaults to 0, so at(2026, 12, 13, 0) is
// midnight at the start of today.
QDateTime at(int year, int month, int day, int hour, int minute = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

} // namespace

void MeetingGroupingTest::groupTitle_data() {
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("title");
    QTest::newRow("earlier today") << at(2026, 12, 13, 0) << "Today";
    QTest::newRow("later today") << at(2026, 12, 13, 23, 59) << "Today";
    QTest::newRow("yesterday, late") << at(2026, 12, 12, 23, 59) << "Yesterday";
    // 00:00 on the 12th lies 34 h before now and is still Yesterday, since that bucket goes by
    // calendar day, not by 24-hour spans.
    QTest::newRow("yesterday, midnight") << at(2026, 12, 12, 0) << "Yesterday";
    // Two calendar days back but one whole day elapsed.
    QTest::newRow("day before yesterday, under 48 h") << at(2026, 12, 11, 11) << "Last 7 Days";
    QTest::newRow("6 days") << at(2026, 12, 7, 10) << "Last 7 Days";
    QTest::newRow("a minute short of 7 days") << at(2026, 12, 6, 10, 1) << "Last 7 Days";
    // 6 December 10:00 is exactly 7 × 24 h before now and already falls in the next bucket; the
    // row above, one minute later, stays in Last 7 Days.
    QTest::newRow("exactly 7 days") << at(2026, 12, 6, 10) << "Last 30 Days";
    QTest::newRow("29 days") << at(2026, 11, 14, 10) << "Last 30 Days";
    QTest::newRow("a minute short of 30 days") << at(2026, 11, 13, 10, 1) << "Last 30 Days";
    // Past 30 days a date gets its month's title, here built from the en_US locale passed in.
    QTest::newRow("exactly 30 days") << at(2026, 11, 13, 10) << "November 2026";
    QTest::newRow("a year back") << at(2025, 9, 10, 8) << "September 2025";
    // Dates after now, even months ahead, land in Last 7 Days rather than in a month group.
    QTest::newRow("tomorrow") << at(2026, 12, 14, 9) << "Last 7 Days";
    QTest::newRow("months ahead") << at(2027, 3, 1, 9) << "Last 7 Days";
}

void MeetingGroupingTest::groupTitle() {
    QFETCH(QDateTime, date);
    QFETCH(QString, title);
    QCOMPARE(app::dateGroupTitle(date, now, QLocale(QLocale::English, QLocale::UnitedStates)), title);
}

void MeetingGroupingTest::monthTitlesFollowTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("title");
    QTest::newRow("en_US") << "en_US" << at(2026, 10, 2, 9) << "October 2026";
    QTest::newRow("de_DE") << "de_DE" << at(2026, 10, 2, 9) << "Oktober 2026";
    QTest::newRow("fr_FR") << "fr_FR" << at(2026, 3, 2, 9) << "mars 2026";
    QTest::newRow("es_ES") << "es_ES" << at(2025, 1, 20, 9) << "enero 2025";
}

void MeetingGroupingTest::monthTitlesFollowTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QDateTime, date);
    QFETCH(QString, title);
    // The locale is built from its name, so the month name and its case follow that locale (lower
    // case in French and Spanish).
    QCOMPARE(app::dateGroupTitle(date, now, QLocale(locale)), title);
}

void MeetingGroupingTest::groupOrder_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("before");
    QTest::newRow("Today, Yesterday") << "Today"
                                      << "Yesterday" << true;
    QTest::newRow("Yesterday, Today") << "Yesterday"
                                      << "Today" << false;
    QTest::newRow("Last 7, Last 30") << "Last 7 Days"
                                     << "Last 30 Days" << true;
    // Every fixed bucket sorts ahead of every month title, whatever the month.
    QTest::newRow("fixed before month") << "Last 30 Days"
                                        << "December 2026" << true;
    QTest::newRow("month after fixed") << "December 2026"
                                       << "Today" << false;
    // Text order, not date order: "September" sorts above "March" whatever the years.
    QTest::newRow("September 2025, March 2026") << "September 2025"
                                                << "March 2026" << true;
    QTest::newRow("March 2026, September 2025") << "March 2026"
                                                << "September 2025" << false;
    // Taken together, these rows show month titles compare in descending code point order: 'S'
    // above 'M', '6' above '5', 'm' above 'M', 'é' above 'z'.
    QTest::newRow("same month, later year first") << "March 2026"
                                                  << "March 2025" << true;
    // Equal titles are never ordered before each other, so the comparison is strict and usable for
    // sorting.
    QTest::newRow("equal titles") << "March 2026"
                                  << "March 2026" << false;
    QTest::newRow("Today with itself") << "Today"
                                       << "Today" << false;
    // Code point order: lower case sorts above upper case, accented letters above plain ones.
    QTest::newRow("lower case above upper") << "mars 2026"
                                            << "Mai 2026" << true;
    QTest::newRow("accent above plain") << "été"
                                        << "zeta" << true;
}

void MeetingGroupingTest::groupOrder() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, before);
    QCOMPARE(app::isGroupOrderedBefore(a, b), before);
}

void MeetingGroupingTest::sectionsKeepTheQueryOrderAndSkipEmptyGroups() {
    // Newest first, as the main window's query delivers them.
    std::vector<std::unique_ptr<Meeting>> owned;
    // The owning vector keeps each meeting alive while the list holds only raw pointers to them.
    QList<Meeting*> meetings;
    for (const QDateTime& date : {at(2026, 12, 13, 9), at(2026, 12, 13, 8), at(2026, 11, 20, 9),
                                  at(2026, 3, 5, 9), at(2025, 9, 1, 9), at(2025, 3, 5, 9)}) {
        owned.push_back(std::make_unique<Meeting>(date.toString(Qt::ISODate), date, 0, QString()));
        meetings.append(owned.back().get());
    }
    const auto sections = app::groupedSections(meetings, now, QLocale(QLocale::English));
    QStringList titles;
    for (const auto& section : sections)
        titles.append(section.title);
    // No meeting falls on Yesterday or within Last 7 Days, so neither section appears. 20 November
    // is 23 days back (Last 30 Days), and both 5 March dates are over 30 days back, giving two
    // separate month sections ordered by the group comparison.
    QCOMPARE(titles, (QStringList{"Today", "Last 30 Days", "September 2025", "March 2026", "March 2025"}));
    // Within a section the meetings keep their input order: 9:00 before 8:00.
    QCOMPARE(sections[0].meetings, (QList<Meeting*>{meetings[0], meetings[1]}));
    QCOMPARE(sections[3].meetings, (QList<Meeting*>{meetings[3]}));

    const auto groups = app::groupMeetingsByDate(meetings, now, QLocale(QLocale::English));
    QCOMPARE(groups.size(), 5);
    // The map form holds the same five groups under their titles.
    QCOMPARE(groups.value("Today"), (QList<Meeting*>{meetings[0], meetings[1]}));
    // An empty list gives no sections; the locale argument can be left out.
    QVERIFY(app::groupedSections({}, now).isEmpty());
}

void MeetingGroupingTest::displayedTranscript_data() {
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<SpeakerMapping>("mapping");
    QTest::addColumn<QString>("shown");
    // The spoken "Person 1" inside the first line's text must survive renaming, because only the
    // "[label]:" form is replaced.
    const QString twoSpeakers = "[Person 1]: Hello Person 1.\n\n[Me]: Hi.\n\n[Person 1]: Bye.";
    QTest::newRow("no names") << twoSpeakers << QStringList{"Person 1", "Me"} << SpeakerMapping{}
                              << twoSpeakers;
    QTest::newRow("one name; spoken mention stays")
        << twoSpeakers << QStringList{"Person 1", "Me"} << SpeakerMapping{{"Person 1", "Anna"}}
        << "[Anna]: Hello Person 1.\n\n[Me]: Hi.\n\n[Anna]: Bye.";
    // Mappings run in label-list order on the text as already changed: Person 1 becomes Person 2,
    // and the Person 2 step then renames both lines to Bea.
    QTest::newRow("names chain in list order")
        << "[Person 1]: a\n\n[Person 2]: b" << QStringList{"Person 1", "Person 2"}
        << SpeakerMapping{{"Person 1", "Person 2"}, {"Person 2", "Bea"}} << "[Bea]: a\n\n[Bea]: b";
    QTest::newRow("reverse list order does not chain")
        << "[Person 1]: a\n\n[Person 2]: b" << QStringList{"Person 2", "Person 1"}
        << SpeakerMapping{{"Person 1", "Person 2"}, {"Person 2", "Bea"}} << "[Person 2]: a\n\n[Bea]: b";
    // Only labels in the detected list are replaced; a mapping for any other label has no effect.
    QTest::newRow("mapping of an undetected label")
        << "[Person 3]: a" << QStringList{"Person 1"} << SpeakerMapping{{"Person 3", "Cleo"}}
        << "[Person 3]: a";
    QTest::newRow("no detected speakers")
        << "[Person 1]: a" << QStringList{} << SpeakerMapping{{"Person 1", "X"}} << "[Person 1]: a";
    QTest::newRow("case-sensitive") << "[person 1]: a" << QStringList{"Person 1"}
                                    << SpeakerMapping{{"Person 1", "Anna"}} << "[person 1]: a";
    QTest::newRow("only with the colon") << "[Person 1] a [Person 1]: b" << QStringList{"Person 1"}
                                         << SpeakerMapping{{"Person 1", "Anna"}} << "[Person 1] a [Anna]: b";
    // A name made only of spaces is still written in as it stands.
    QTest::newRow("a name of two spaces")
        << "[Me]: a" << QStringList{"Me"} << SpeakerMapping{{"Me", "  "}} << "[  ]: a";
    // The transcript holds precomposed é while the label uses e plus a combining acute, and the
    // two still match.
    QTest::newRow("canonically equivalent label")
        << QString::fromUtf8("[Jos\u00e9]: hola") << QStringList{QString::fromUtf8("Jose\u0301")}
        << SpeakerMapping{{QString::fromUtf8("Jose\u0301"), "Pepe"}} << "[Pepe]: hola";
}

void MeetingGroupingTest::displayedTranscript() {
    QFETCH(QString, transcript);
    QFETCH(QStringList, labels);
    QFETCH(SpeakerMapping, mapping);
    QFETCH(QString, shown);
    QCOMPARE(app::displayedTranscript(transcript, labels, mapping), shown);
}
