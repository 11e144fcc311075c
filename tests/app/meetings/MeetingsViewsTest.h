#pragma once

#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContainer.h"
#include "services/Meeting.h"

#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <memory>

class QQuickItem;

// The meetings tab and the meeting detail view over a real store file, with a tiny language model in an
// offline hub cache for summaries.
class MeetingsViewsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void emptyListShowsSelectAMeeting();
    void sectionsFollowTheStore();
    void selectingARowShowsTheMeeting();
    void arrowKeysMoveTheSelectionAndItCanBeCleared();
    void datesShowHoursAndMinutes_data();
    void datesShowHoursAndMinutes();
    void deletingTheSelectedMeetingShowsTheEmptyState();
    void editsReachTheStoreThroughAutosave();
    void detailViewParts();
    void renameSheet();
    void renameRules_data();
    void renameRules();
    void renameSheetClosesWhenAnotherMeetingIsShown();
    void copyPutsTheShownTextOnTheClipboard();
    void summaryInstructions_data();
    void summaryInstructions();
    void summaryReplacesTheOldOneAndIsSaved();
    void failedSummaryLeavesTheSummaryAlone_data();
    void failedSummaryLeavesTheSummaryAlone();
    void summaryLandsInItsMeetingWhenTheSelectionMoves();

private:
    vantaro::services::Meeting* addMeeting(const QString& title, const QDateTime& date,
                                           const QString& transcript, const QStringList& speakers = {});
    // Loads MeetingsView over the store's main context in a window of its own.
    QQuickItem* showMeetingsView();
    QObject* meetingsViewModel() const;
    QObject* detailViewModel() const;
    // The same record as a fresh context reads it from the file.
    vantaro::services::Meeting* reread(vantaro::services::Meeting* meeting);

    QTemporaryDir m_hubCache;
    QTemporaryDir m_emptyHubCache;
    std::unique_ptr<QTemporaryDir> m_storeDir;
    std::shared_ptr<vantaro::platform::store::ModelContainer> m_container;
    std::unique_ptr<vantaro::platform::store::LiveQuery> m_query;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    QList<QObject*> m_readers;
};
