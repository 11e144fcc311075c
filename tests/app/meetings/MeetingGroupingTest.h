#pragma once

#include <QObject>

// The date groups of the meetings list and the transcript shown with the speakers' names.
class MeetingGroupingTest : public QObject {
    Q_OBJECT
private slots:
    void groupTitle_data();
    void groupTitle();
    void monthTitlesFollowTheLocale_data();
    void monthTitlesFollowTheLocale();
    void groupOrder_data();
    void groupOrder();
    void sectionsKeepTheQueryOrderAndSkipEmptyGroups();
    void displayedTranscript_data();
    void displayedTranscript();
};
