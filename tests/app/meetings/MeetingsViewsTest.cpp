/*
 * Drives the meetings list and detail pane as real QML in a window, against a fresh store file for
 * each test, and also checks MeetingDetailViewModel on its own for the rename, copy and summary
 * rules. Each test gets from init a new temporary directory, container and LiveQuery sorted newest
 * first. It adds meetings through addMeeting on the main context, then showMeetingsView builds
 * MeetingsView.qml with that query and context and shows it at 1000×700. Items are found by
 * objectName and clicked or typed into with QTest, and results are read back from the view models,
 * the Meeting objects and, through storedProperty, the store file. Summary tests run a tiny model
 * from a hub cache prepared once in initTestCase and read stdout to see the model unload.
 */
#include "MeetingsViewsTest.h"

#include "app/ContentViewModel.h"
#include "app/MeetingDetailViewModel.h"
#include "platform/settings/UserDefaults.h"
#include "platform/store/FetchDescriptor.h"
#include "platform/store/LiveQuery.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"
#include "services/MeetingStore.h"
#include "services/SummarizationService.h"

#include "DrawnPixels.h"
#include "StdoutCapture.h"
#include "TinyModels.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using vantaro::app::MeetingDetailViewModel;
using vantaro::platform::UserDefaults;
using vantaro::platform::store::FetchDescriptor;
using vantaro::platform::store::LiveQuery;
using vantaro::platform::store::ModelContext;
using vantaro::platform::store::SortOrder;
using vantaro::services::Meeting;
using vantaro::services::SpeakerMapping;
using vantaro::tests::drawnPixels;
using vantaro::tests::screenshotFolder;

namespace {

// The summary tests wait for this whole captured stdout line after isSummarizing turns false. The
// failure test expects it as the second and last line, right after the failure message.
const QString unloadLine = QStringLiteral("♻️ [SummarizationService] Model unloaded - RAM freed");
// Loading, generating and unloading a tiny model; generous for a loaded CI machine.
constexpr int summaryTimeoutMs = 180000;

// What the store file holds for one property of the meeting with this id, read through a fresh context.
QVariant storedProperty(const std::shared_ptr<vantaro::platform::store::ModelContainer>& container,
                        const QUuid& id, const char* property) {
    // A separate context reads what the file holds, not the main context's objects in memory. So a
    // value appears here only once a save has written it.
    ModelContext context(container);
    auto found = context.fetch<Meeting>(FetchDescriptor::of<Meeting>().where("id", id));
    // A failed fetch and an id with no match both give an invalid QVariant. The deletion test uses
    // that as "gone from the file".
    if (!found || found.value().isEmpty())
        return {};
    return found.value().first()->property(property);
}

// Delegates of lists and repeaters are found through the item tree, not through object parents.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    // A null root ends the search. This also lets a caller pass in the result of an earlier
    // findItem.
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    // findChild only follows QObject parents, so delegates whose object parent lies elsewhere are
    // missed here. The recursion over childItems below reaches them. The search is depth-first and
    // the first match wins, so names such as "meetingRow:<title>" must be unique within the
    // window.
    if (auto* child = root->findChild<QQuickItem*>(name))
        return child;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

QPointF centerOf(QQuickItem* item) {
    // Scene coordinates equal window coordinates for items under the content item, which is what
    // QTest::mouseClick expects. For example, an item at scene x 100 and 200 wide gives x 200.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

// Key by key, as the user types.
void typeText(QWindow* window, const QString& text) {
    // Each character is sent as one key click through toLatin1. Only characters with a Latin-1
    // form arrive as themselves, which the ASCII strings typed here have.
    for (const QChar character : text)
        QTest::keyClick(window, character.toLatin1());
}

bool isShown(QQuickItem* item) {
    // A missing item counts as not shown, so a "hidden" check also passes when the item does not
    // exist at all.
    return item && item->isVisible();
}

} // namespace

// Runs once before all tests, so every summary test shares this cache unless it points the
// environment elsewhere.
void MeetingsViewsTest::initTestCase() {
    // A hub cache holding a tiny model under the real model id, used offline as after a download.
    auto written = vantaro::tests::writeTinyLlamaToHubCache(m_hubCache.path().toStdString(),
                                                            "mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                            "2222222222222222222222222222222222222222");
    // error() is read only when the write failed; otherwise the message is empty.
    QVERIFY2(written.ok(), written.ok() ? "" : written.error().message.c_str());
    // Pointing the hub client at this cache and switching it offline makes the summary service
    // load the tiny model under the real id, as if it had been downloaded, with no network access.
    qputenv("HF_HUB_CACHE", m_hubCache.path().toUtf8());
    qputenv("HF_HUB_OFFLINE", "1");
}

void MeetingsViewsTest::init() {
    // A new directory for every test, so each one starts with an empty store file and a fresh
    // container.
    m_storeDir = std::make_unique<QTemporaryDir>();
    auto container = vantaro::services::makeSharedModelContainer(m_storeDir->filePath("default.store"));
    QVERIFY2(container.ok(), container.ok() ? "" : qPrintable(container.error().description()));
    m_container = container.value();
    // The main window's query: every meeting, newest first.
    m_query = std::make_unique<LiveQuery>(
        m_container->mainContext(), FetchDescriptor::of<Meeting>().sortedBy("date", SortOrder::reverse));
    // Clears any custom summary prompt left by an earlier test or run, so each test starts with
    // the default instructions.
    UserDefaults::standard().removeValue("customPrompt");
}

// Teardown runs from the window down to the directory. The QML items go first, before the engine
// that created them, the query and context they were given, and the file under the container.
void MeetingsViewsTest::cleanup() {
    m_window.reset();
    m_engine.reset();
    m_query.reset();
    m_container.reset();
    m_storeDir.reset();
    // failedSummaryLeavesTheSummaryAlone points HF_HUB_CACHE at a temporary cache that is gone
    // after that test. This restores the shared one.
    qputenv("HF_HUB_CACHE", m_hubCache.path().toUtf8());
}

// The meeting is inserted but not saved. Tests that need it in the file call save() or wait for
// the automatic save, while the live query and the view see it through the main context.
Meeting* MeetingsViewsTest::addMeeting(const QString& title, const QDateTime& date, const QString& transcript,
                                       const QStringList& speakers) {
    auto* meeting = new Meeting(title, date, 0, transcript);
    meeting->setDetectedSpeakers(speakers);
    m_container->mainContext()->insert(meeting);
    return meeting;
}

// Returns nullptr on QML errors, on a root that is not an item, or when the window never gets
// exposed. Callers turn that into a failure with QVERIFY.
QQuickItem* MeetingsViewsTest::showMeetingsView() {
    m_engine = std::make_unique<QQmlEngine>();
    QQmlComponent component(m_engine.get(), QUrl("qrc:/Vantaro/MeetingsView.qml"));
    if (component.isError()) {
        qWarning() << component.errors();
        return nullptr;
    }
    // Initial properties are set before the component completes, so the view's bindings see the
    // query and context from the start.
    QObject* object = component.createWithInitialProperties(
        {{"meetings", QVariant::fromValue<QObject*>(m_query.get())},
         {"modelContext", QVariant::fromValue<QObject*>(m_container->mainContext())}});
    if (!object)
        qWarning() << component.errors();
    auto* view = qobject_cast<QQuickItem*>(object);
    if (!view)
        return nullptr;
    m_window = std::make_unique<QQuickWindow>();
    m_window->resize(1000, 700);
    // The object parent ties the view's lifetime to m_window, and the parent item makes it part of
    // the drawn scene at the window's size.
    view->setParent(m_window.get());
    view->setParentItem(m_window->contentItem());
    view->setSize(QSizeF(1000, 700));
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        return nullptr;
    return view;
}

QObject* MeetingsViewsTest::meetingsViewModel() const {
    // Found by objectName among the window's QObject descendants.
    return m_window->findChild<QObject*>("meetingsViewModel");
}

QObject* MeetingsViewsTest::detailViewModel() const {
    // This view model exists only while a meeting is shown. Tests read a null result as the empty
    // state.
    return m_window->findChild<QObject*>("meetingDetailViewModel");
}

void MeetingsViewsTest::emptyListShowsSelectAMeeting() {
    QVERIFY(showMeetingsView());
    // With no meetings the query yields no sections at all, and no detail view model is created.
    QVERIFY(meetingsViewModel()->property("sections").toList().isEmpty());
    QVERIFY(isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));
    QVERIFY(!detailViewModel());
}

// The group titles come from the view model's sections list. They are compared with QTRY because
// they change only after the store's changes have gone through the event loop.
void MeetingsViewsTest::sectionsFollowTheStore() {
    const QDateTime now = QDateTime::currentDateTime();
    Meeting* old = addMeeting("Old", now.addDays(-400), "");
    QVERIFY(showMeetingsView());
    QObject* viewModel = meetingsViewModel();
    auto titles = [&] {
        QStringList result;
        for (const QVariant& section : viewModel->property("sections").toList())
            result.append(section.toMap().value("title").toString());
        return result;
    };
    // A meeting 400 days back falls into a group titled by month and year in the current locale.
    const QString oldTitle = QLocale().toString(old->date(), "MMMM yyyy");
    QTRY_COMPARE(titles(), QStringList{oldTitle});

    // Two meetings of today arrive, the newer one second: the query puts it first, and the group keeps that.
    Meeting* earlier = addMeeting("Earlier", now.addSecs(-2), "");
    Meeting* later = addMeeting("Later", now.addSecs(-1), "");
    // Newest first, the "Today" group comes before the month group.
    QTRY_COMPARE(titles(), (QStringList{"Today", oldTitle}));
    const QVariantList today =
        viewModel->property("sections").toList().first().toMap().value("meetings").toList();
    QCOMPARE(today,
             (QVariantList{QVariant::fromValue<QObject*>(later), QVariant::fromValue<QObject*>(earlier)}));
    QTRY_VERIFY(findItem(m_window->contentItem(), "meetingRow:Later"));

    // The last meeting of a group takes its section with it.
    m_container->mainContext()->deleteModel(old);
    QTRY_COMPARE(titles(), QStringList{"Today"});
}

void MeetingsViewsTest::selectingARowShowsTheMeeting() {
    Meeting* meeting = addMeeting("Weekly sync", QDateTime::currentDateTime(), "[Me]: hello", {"Me"});
    QVERIFY(showMeetingsView());
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = findItem(m_window->contentItem(), "meetingRow:Weekly sync")));
    // The click sets the selection at once, but the detail view model appears only later, hence
    // the QTRY below.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(row).toPoint());
    QCOMPARE(meetingsViewModel()->property("selectedMeeting").value<QObject*>(), meeting);
    QTRY_VERIFY(detailViewModel());
    QCOMPARE(detailViewModel()->property("meeting").value<QObject*>(), meeting);
    QCOMPARE(findItem(m_window->contentItem(), "titleField")->property("text").toString(), "Weekly sync");
    QVERIFY(!isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));

    // The main window clears the selection: back to the empty state.
    findItem(m_window->contentItem(), "meetingsView")
        ->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(nullptr));
    QTRY_VERIFY(!detailViewModel());
    QVERIFY(isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));
}

// The list takes the keyboard from a click: Down and Up walk the rows across the date groups and stop at the
// ends; Escape, or Ctrl and a click on the selected row, clears the selection and brings the empty state
// back.
void MeetingsViewsTest::arrowKeysMoveTheSelectionAndItCanBeCleared() {
    // Newest and Middle fall into "Today" and Oldest lies 40 days back in another group. So the
    // second Down crosses a group boundary.
    const QDateTime now = QDateTime::currentDateTime();
    Meeting* newest = addMeeting("Newest", now, "[Me]: a", {"Me"});
    Meeting* middle = addMeeting("Middle", now.addSecs(-60), "[Me]: b", {"Me"});
    Meeting* oldest = addMeeting("Oldest", now.addDays(-40), "[Me]: c", {"Me"});
    QVERIFY(showMeetingsView());
    QObject* model = meetingsViewModel();
    const auto selected = [&] { return model->property("selectedMeeting").value<QObject*>(); };
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = findItem(m_window->contentItem(), "meetingRow:Newest")));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(row).toPoint());
    QCOMPARE(selected(), newest);

    QTest::keyClick(m_window.get(), Qt::Key_Down);
    QCOMPARE(selected(), middle);
    QTest::keyClick(m_window.get(), Qt::Key_Down);
    QCOMPARE(selected(), oldest);
    // Down on the last row keeps the selection where it is.
    QTest::keyClick(m_window.get(), Qt::Key_Down);
    QCOMPARE(selected(), oldest);
    // The detail pane follows the keyboard selection, but only after events run, hence QTRY.
    QTRY_COMPARE(detailViewModel()->property("meeting").value<QObject*>(), oldest);
    QTest::keyClick(m_window.get(), Qt::Key_Up);
    QCOMPARE(selected(), middle);

    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QCOMPARE(selected(), nullptr);
    QTRY_VERIFY(!detailViewModel());
    QVERIFY(isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));
    // From no selection Down starts at the top.
    QTest::keyClick(m_window.get(), Qt::Key_Down);
    QCOMPARE(selected(), newest);

    // row still points at Newest, which is selected again. A Ctrl click on the selected row clears
    // the selection, and a second Ctrl click on the now unselected row selects it.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::ControlModifier, centerOf(row).toPoint());
    QCOMPARE(selected(), nullptr);
    QTRY_VERIFY(isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, Qt::ControlModifier, centerOf(row).toPoint());
    QCOMPARE(selected(), newest);
}

void MeetingsViewsTest::datesShowHoursAndMinutes_data() {
    // Each row pairs a default locale with the time text that the title, the row date and the
    // detail date must end with.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("time");
    // The C/POSIX locale is a common LANG on minimal systems; its own short time has seconds.
    QTest::newRow("C") << "C"
                       << "6:47 PM";
    QTest::newRow("en_US") << "en_US"
                           << "6:47 PM";
    QTest::newRow("de_DE") << "de_DE"
                           << "18:47";
    QTest::newRow("en_GB") << "en_GB"
                           << "18:47";
}

// The row and the detail header show the meeting's date with the same hours and minutes as the title that a
// recording's meeting gets, and never seconds.
void MeetingsViewsTest::datesShowHoursAndMinutes() {
    QFETCH(QString, locale);
    QFETCH(QString, time);
    const QLocale before;
    // The default locale is changed for the whole application. The scope guard restores it even
    // when a QVERIFY returns early.
    QLocale::setDefault(QLocale(locale));
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    // The 24 seconds make any shown seconds detectable as ":24" in the row text.
    const QDateTime date(QDate(2026, 12, 14), QTime(18, 47, 24));
    // ICU sets the day period apart with a narrow no-break space; it reads as a blank.
    const auto blanks = [](QString text) {
        // The no-break space is folded as well, so the plain-space expectations match whichever
        // blank the locale inserts.
        return text.replace(QChar(0x202F), ' ').replace(QChar(0xA0), ' ');
    };
    // The title a recording's meeting gets is also the row's name, so it must be exactly what the
    // row lookup below uses.
    const QString title = vantaro::app::ContentViewModel::meetingTitle(date, QLocale());
    QVERIFY2(blanks(title).endsWith(", " + time), qPrintable(title));
    Meeting* meeting = addMeeting(title, date, "[Me]: a", {"Me"});
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = findItem(m_window->contentItem(), "meetingRow:" + title)));
    const QString rowDate = findItem(row, "rowDate")->property("text").toString();
    // The row date must carry the year, end in the hours and minutes, and leave out the seconds.
    QVERIFY2(blanks(rowDate).endsWith(", " + time) && rowDate.contains("2026") && !rowDate.contains(":24"),
             qPrintable(rowDate));
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(meeting));
    QTRY_VERIFY(detailViewModel());
    // The detail header shows exactly the row's date text.
    QCOMPARE(findItem(m_window->contentItem(), "dateLabel")->property("text").toString(), rowDate);
    // The screenshot is saved for the C locale row only.
    if (locale == "C")
        m_window->grabWindow().save(screenshotFolder() + "/meeting-dates-c-locale.png");
}

void MeetingsViewsTest::deletingTheSelectedMeetingShowsTheEmptyState() {
    Meeting* kept = addMeeting("Kept", QDateTime::currentDateTime().addSecs(-60), "[Me]: a", {"Me"});
    Meeting* doomed = addMeeting("Doomed", QDateTime::currentDateTime(), "[Me]: b", {"Me"});
    // Saving first puts both meetings in the file, so the later file checks prove the deletion
    // reached it.
    QVERIFY(m_container->mainContext()->save().ok());
    const QUuid doomedId = doomed->id();
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(doomed));
    QTRY_VERIFY(detailViewModel());

    // The row's context menu: a right click opens it, "Delete" deletes.
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = findItem(m_window->contentItem(), "meetingRow:Doomed")));
    QTest::mouseClick(m_window.get(), Qt::RightButton, {}, centerOf(row).toPoint());
    QObject* menu = row->findChild<QObject*>("meetingContextMenu");
    QVERIFY(menu);
    // The menu is a popup that opens after events run, hence QTRY on "opened".
    QTRY_VERIFY(menu->property("opened").toBool());
    QQuickItem* deleteItem = nullptr;
    // Menu's itemAt is invoked by name to get the first entry's item, which must be the delete
    // button.
    QVERIFY(QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, deleteItem), Q_ARG(int, 0)));
    QVERIFY(deleteItem);
    QCOMPARE(deleteItem->objectName(), "deleteMenuButton");
    QCOMPARE(deleteItem->property("text").toString(), "Delete");
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(deleteItem).toPoint());

    // The click deletes the record at once; only the row and the file follow later.
    QVERIFY(doomed->isDeleted());
    // The selection stays as it was, but the pane no longer shows (or edits) the removed record.
    QCOMPARE(view->property("selectedMeeting").value<QObject*>(), doomed);
    QTRY_VERIFY(!detailViewModel());
    QVERIFY(isShown(findItem(m_window->contentItem(), "selectMeetingPlaceholder")));
    QTRY_VERIFY(!findItem(m_window->contentItem(), "meetingRow:Doomed"));
    QVERIFY(findItem(m_window->contentItem(), "meetingRow:Kept"));
    // The automatic save removes it from the file; the other meeting stays.
    QTRY_VERIFY_WITH_TIMEOUT(!storedProperty(m_container, doomedId, "title").isValid(), 15000);
    QCOMPARE(storedProperty(m_container, kept->id(), "title").toString(), "Kept");
}

void MeetingsViewsTest::editsReachTheStoreThroughAutosave() {
    Meeting* meeting = addMeeting("Draft", QDateTime::currentDateTime(), "[Me]: notes follow", {"Me"});
    QVERIFY(m_container->mainContext()->save().ok());
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(meeting));
    QQuickItem* title = nullptr;
    QTRY_VERIFY((title = findItem(m_window->contentItem(), "titleField")));
    title->forceActiveFocus();
    // End puts the cursor after "Draft", so the typed text is appended rather than inserted.
    QTest::keyClick(m_window.get(), Qt::Key_End);
    // Every keystroke writes the title.
    QTest::keyClick(m_window.get(), Qt::Key_Space);
    // The model's title changes with the keystroke itself, before any save.
    QCOMPARE(meeting->title(), "Draft ");
    typeText(m_window.get(), "v2");
    QCOMPARE(meeting->title(), "Draft v2");

    auto* notes = findItem(m_window->contentItem(), "notesEditor");
    QVERIFY(notes);
    notes->forceActiveFocus();
    typeText(m_window.get(), "Follow up");
    QCOMPARE(meeting->userNotes(), "Follow up");

    // Up to 15 seconds each for the automatic save to write the title and the notes.
    QTRY_COMPARE_WITH_TIMEOUT(storedProperty(m_container, meeting->id(), "title").toString(),
                              QString("Draft v2"), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(storedProperty(m_container, meeting->id(), "userNotes").toString(),
                              QString("Follow up"), 15000);

    // Clearing the title stores an empty title.
    title->forceActiveFocus();
    // Ctrl+A selects the whole title, so Backspace removes all of it.
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Backspace);
    QCOMPARE(meeting->title(), QString());
}

void MeetingsViewsTest::detailViewParts() {
    Meeting* meeting = addMeeting("Untranscribed", QDateTime::currentDateTime(), "", {"Person 1", "Me"});
    // A stored audio path keeps the "audio deleted" badge hidden at first.
    meeting->setAudioFilePath(QStringLiteral("/recordings/recording-system-1.m4a"));
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(meeting));
    QTRY_VERIFY(detailViewModel());
    auto item = [&](const char* name) { return findItem(m_window->contentItem(), name); };

    // No transcript: header, speakers and the "No Transcript" state; no summary, no notes.
    QVERIFY(isShown(item("participantsSection")));
    QVERIFY(isShown(item("noTranscriptPlaceholder")));
    QVERIFY(!isShown(item("transcriptArea")));
    QVERIFY(!isShown(item("audioDeletedBadge")));
    QVERIFY(!item("dateLabel")->property("text").toString().isEmpty());
    QVERIFY(item("speakerChip:Person 1"));

    // A progress text counts as a transcript; deleting the audio shows the badge.
    meeting->setTranscript("Loading AI models...");
    meeting->setAudioFilePath(std::nullopt);
    QVERIFY(isShown(item("transcriptArea")));
    QVERIFY(!isShown(item("noTranscriptPlaceholder")));
    QVERIFY(isShown(item("audioDeletedBadge")));
    QVERIFY(isShown(item("generateSummaryButton")));
    // No summary yet: neither its editor nor its "Copy".
    QVERIFY(!isShown(item("summaryEditor")));
    QVERIFY(!isShown(item("copySummaryButton")));
    meeting->setSummary("Decisions: none.");
    QVERIFY(isShown(item("summaryEditor")));
    QVERIFY(isShown(item("copySummaryButton")));
    // Emptying the summary in its editor hides the editor and its "Copy" at once.
    item("summaryEditor")->setProperty("text", QString());
    QCOMPARE(meeting->summary(), QString());
    QVERIFY(!isShown(item("summaryEditor")));
    QVERIFY(!isShown(item("copySummaryButton")));

    // Without speakers the strip goes.
    meeting->setDetectedSpeakers({});
    QVERIFY(!isShown(item("participantsSection")));
}

// The user's road through the sheet, by keyboard: the sheet takes the keys when it opens with the name
// selected, so typing replaces it and Return saves; Tab stays inside; Escape cancels; the keys go back to
// the chip afterwards.
void MeetingsViewsTest::renameSheet() {
    Meeting* meeting =
        addMeeting("Call", QDateTime::currentDateTime(), "[Person 1]: hi\n\n[Me]: hello", {"Person 1", "Me"});
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(meeting));
    QQuickItem* chip = nullptr;
    QTRY_VERIFY((chip = findItem(m_window->contentItem(), "speakerChip:Person 1")));
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(chip).toPoint());
    // The sheet is looked up among the window's QObject descendants by objectName.
    QObject* sheet = m_window->findChild<QObject*>("renameSheet");
    QVERIFY(sheet);
    QTRY_VERIFY(sheet->property("opened").toBool());
    auto* field = findItem(m_window->contentItem(), "newSpeakerNameField");
    QCOMPARE(field->property("text").toString(), "Person 1");
    QTRY_VERIFY(field->hasActiveFocus());

    // Tab goes round the sheet's own controls only.
    auto* sheetItem = qvariant_cast<QQuickItem*>(sheet->property("contentItem"))->parentItem();
    // Four Tabs forward and then four back must land on the field again, whatever the number of
    // controls in the sheet.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(m_window.get(), Qt::Key_Tab);
        QVERIFY2(sheetItem->isAncestorOf(m_window->activeFocusItem()),
                 qPrintable(m_window->activeFocusItem()->objectName()));
    }
    QTest::keyClick(m_window.get(), Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(m_window.get(), Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY(field->hasActiveFocus());
    // Ctrl+A selects the field's text, so "Anna" replaces it instead of being appended.
    QTest::keyClick(m_window.get(), Qt::Key_A, Qt::ControlModifier);
    typeText(m_window.get(), "Anna");
    QTest::keyClick(m_window.get(), Qt::Key_Return);
    // The mapping stores the label as key and the typed name as value.
    QCOMPARE(meeting->speakerMapping(), (SpeakerMapping{{"Person 1", "Anna"}}));
    QTRY_VERIFY(!sheet->property("visible").toBool());
    QCOMPARE(findItem(m_window->contentItem(), "transcriptText")->property("text").toString(),
             "[Anna]: hi\n\n[Me]: hello");
    // The stored transcript keeps its labels.
    QCOMPARE(meeting->transcript(), "[Person 1]: hi\n\n[Me]: hello");
    // The strip is rebuilt with the new name.
    QTRY_VERIFY((chip = findItem(m_window->contentItem(), "speakerChip:Person 1")) &&
                chip->property("text").toString() == "Anna");

    // Opened again: the stored name is selected, typing replaces it, Escape cancels and nothing is stored.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(chip).toPoint());
    QTRY_VERIFY(sheet->property("opened").toBool());
    QCOMPARE(field->property("text").toString(), "Anna");
    QTRY_VERIFY(field->hasActiveFocus());
    // No Ctrl+A this time: the field text becoming just "Maria" proves the sheet opened with the
    // name selected.
    typeText(m_window.get(), "Maria");
    QCOMPARE(field->property("text").toString(), "Maria");
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!sheet->property("visible").toBool());
    QVERIFY(!detailViewModel()->property("isRenaming").toBool());
    QCOMPARE(meeting->speakerMapping(), (SpeakerMapping{{"Person 1", "Anna"}}));
    // The keys are back where they were: on the chip.
    QTRY_VERIFY(chip->hasActiveFocus());
}

void MeetingsViewsTest::renameRules_data() {
    // Columns: the mapping before, the text the field starts with, what the user types, the
    // mapping after saving, and the transcript then shown.
    QTest::addColumn<SpeakerMapping>("stored");
    QTest::addColumn<QString>("prefilled");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<SpeakerMapping>("after");
    QTest::addColumn<QString>("shown");
    QTest::newRow("name an unnamed speaker")
        << SpeakerMapping{} << "Person 1"
        << "Anna" << SpeakerMapping{{"Person 1", "Anna"}} << "[Anna]: hi";
    QTest::newRow("rename a named speaker") << SpeakerMapping{{"Person 1", "Anna"}} << "Anna"
                                            << "Bea" << SpeakerMapping{{"Person 1", "Bea"}} << "[Bea]: hi";
    QTest::newRow("empty name keeps the old one")
        << SpeakerMapping{{"Person 1", "Anna"}} << "Anna"
        << "" << SpeakerMapping{{"Person 1", "Anna"}} << "[Anna]: hi";
    QTest::newRow("empty name stores nothing") << SpeakerMapping{} << "Person 1"
                                               << "" << SpeakerMapping{} << "[Person 1]: hi";
    QTest::newRow("two spaces are a name") << SpeakerMapping{} << "Person 1"
                                           << "  " << SpeakerMapping{{"Person 1", "  "}} << "[  ]: hi";
    QTest::newRow("stored as typed, untrimmed")
        << SpeakerMapping{} << "Person 1"
        << " Cleo " << SpeakerMapping{{"Person 1", " Cleo "}} << "[ Cleo ]: hi";
}

// Runs on the view model alone, with no QML. Only the label "Person 1" appears in the transcript.
void MeetingsViewsTest::renameRules() {
    QFETCH(SpeakerMapping, stored);
    QFETCH(QString, prefilled);
    QFETCH(QString, typed);
    QFETCH(SpeakerMapping, after);
    QFETCH(QString, shown);
    Meeting* meeting = addMeeting("Call", QDateTime::currentDateTime(), "[Person 1]: hi", {"Person 1"});
    meeting->setSpeakerMapping(stored);
    MeetingDetailViewModel viewModel;
    viewModel.setMeeting(meeting);
    viewModel.beginRename("Person 1");
    QVERIFY(viewModel.isRenaming());
    QCOMPARE(viewModel.speakerToRename(), "Person 1");
    // The field starts with the stored name, or with the label when none is stored.
    QCOMPARE(viewModel.newSpeakerName(), prefilled);
    viewModel.setNewSpeakerName(typed);
    viewModel.saveSpeakerName();
    QVERIFY(!viewModel.isRenaming());
    QCOMPARE(meeting->speakerMapping(), after);
    QCOMPARE(viewModel.displayedTranscript(), shown);
    // Renaming never rewrites the stored transcript, only the shown one.
    QCOMPARE(meeting->transcript(), "[Person 1]: hi");

    // Cancel closes without storing and leaves the typed text for the next opening to overwrite.
    viewModel.beginRename("Person 1");
    viewModel.setNewSpeakerName("Discarded");
    viewModel.cancelRename();
    QVERIFY(!viewModel.isRenaming());
    QCOMPARE(viewModel.newSpeakerName(), "Discarded");
    QCOMPARE(meeting->speakerMapping(), after);
}

void MeetingsViewsTest::renameSheetClosesWhenAnotherMeetingIsShown() {
    Meeting* first = addMeeting("First", QDateTime::currentDateTime(), "[Person 1]: hi", {"Person 1"});
    Meeting* second = addMeeting("Second", QDateTime::currentDateTime(), "[Person 1]: hello", {"Person 1"});
    MeetingDetailViewModel viewModel;
    // Counts every change of speakerToRename: one when the sheet opens, one when it closes.
    QSignalSpy closed(&viewModel, &MeetingDetailViewModel::speakerToRenameChanged);
    viewModel.setMeeting(first);
    viewModel.beginRename("Person 1");
    // Showing another meeting ends the rename, so the save below has no open rename and must store
    // nothing in either meeting.
    viewModel.setMeeting(second);
    QVERIFY(!viewModel.isRenaming());
    QCOMPARE(closed.size(), 2); // opened, then closed
    viewModel.setNewSpeakerName("Alice");
    viewModel.saveSpeakerName();
    QCOMPARE(first->speakerMapping(), SpeakerMapping{});
    QCOMPARE(second->speakerMapping(), SpeakerMapping{});
}

void MeetingsViewsTest::copyPutsTheShownTextOnTheClipboard() {
    Meeting* meeting =
        addMeeting("Call", QDateTime::currentDateTime(), "[Person 1]: hi\n\n[Me]: hello", {"Person 1", "Me"});
    meeting->setSpeakerMapping({{"Person 1", "Anna"}});
    meeting->setSummary("Anna greeted.");
    MeetingDetailViewModel viewModel;
    viewModel.setMeeting(meeting);
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Older text is put on the clipboard first, so each check proves the copy replaced it.
    clipboard->setText("something older");
    viewModel.copyTranscript();
    // The transcript is copied as shown, with "Person 1" replaced by its stored name and "Me" left
    // as it is.
    QCOMPARE(clipboard->text(), "[Anna]: hi\n\n[Me]: hello");
    viewModel.copySummary();
    QCOMPARE(clipboard->text(), "Anna greeted.");
}

void MeetingsViewsTest::summaryInstructions_data() {
    // stored is the value put under "customPrompt"; an invalid QVariant means leaving it unset, as
    // init removed it.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("instructions");
    QTest::newRow("unset") << QVariant() << MeetingDetailViewModel::defaultCustomPrompt();
    QTest::newRow("empty text") << QVariant(QString("")) << QString("");
    QTest::newRow("the user's text") << QVariant(QString("List the decisions.")) << "List the decisions.";
    // A value of another kind is not a prompt: the view's default applies.
    QTest::newRow("not a text") << QVariant(true) << MeetingDetailViewModel::defaultCustomPrompt();
}

void MeetingsViewsTest::summaryInstructions() {
    QFETCH(QVariant, stored);
    QFETCH(QString, instructions);
    QCOMPARE(MeetingDetailViewModel::defaultCustomPrompt(),
             "Please summarize the following meeting transcript concisely, highlighting key decisions and "
             "action items:");
    if (stored.isValid())
        UserDefaults::standard().setValue("customPrompt", stored);
    Meeting* meeting = addMeeting("Call", QDateTime::currentDateTime(), "[Person 1]: hi\n\n[Person 2]: ok",
                                  {"Person 1", "Person 2"});
    meeting->setSpeakerMapping({{"Person 1", "Anna"}});
    meeting->setUserNotes("private notes");
    MeetingDetailViewModel viewModel;
    viewModel.setMeeting(meeting);
    // Capture starts before generating, so the service's unload line is caught.
    vantaro::tests::StdoutCapture capture;
    viewModel.generateSummary();
    // isSummarizing is already true when generateSummary returns, so the work runs while the event
    // loop continues.
    QVERIFY(viewModel.isSummarizing());
    QTRY_VERIFY_WITH_TIMEOUT(!viewModel.isSummarizing(), summaryTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains(unloadLine), 30000);

    const QString prompt = viewModel.summarizationService().lastPromptText();
    // The instructions end the turn before the user's. The empty row therefore expects just the
    // blank line followed directly by the turn end.
    QVERIFY2(prompt.contains("\n\n" + instructions + "<|eot_id|><|start_header_id|>user"),
             qPrintable(prompt));
    // The displayed transcript goes, with the names; notes do not.
    QVERIFY2(prompt.contains("user<|end_header_id|>\n\n[Anna]: hi\n\n[Person 2]: ok<|eot_id|>"),
             qPrintable(prompt));
    QVERIFY(!prompt.contains("private notes"));
    // Removed again here as well, not only in init, so the stored value does not reach later runs.
    UserDefaults::standard().removeValue("customPrompt");
}

void MeetingsViewsTest::summaryReplacesTheOldOneAndIsSaved() {
    Meeting* meeting = addMeeting("Call", QDateTime::currentDateTime(), "[Me]: we ship on Friday", {"Me"});
    // Text the user typed into the summary is replaced too.
    meeting->setSummary("typed by the user");
    // The file first holds the user's summary, so the final file check proves the generated one
    // was written over it.
    QVERIFY(m_container->mainContext()->save().ok());
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(meeting));
    QQuickItem* button = nullptr;
    QTRY_VERIFY((button = findItem(m_window->contentItem(), "generateSummaryButton")));
    QTRY_VERIFY(button->isVisible());

    vantaro::tests::StdoutCapture capture;
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(button).toPoint());
    // While it runs: the progress indicator instead of the button, drawn where the button was; "Copy" stays.
    QQuickItem* progress = findItem(m_window->contentItem(), "summaryProgress");
    QVERIFY(isShown(progress));
    // Looked at while the generation runs: afterwards the button is drawn in the same place.
    QTRY_VERIFY_WITH_TIMEOUT(progress->isVisible() && drawnPixels(m_window.get(), progress) >= 20, 2000);
    m_window->grabWindow().save(screenshotFolder() + "/summary-generating.png");
    QVERIFY(!button->isVisible());
    QVERIFY(isShown(findItem(m_window->contentItem(), "copySummaryButton")));
    // The interface keeps serving events meanwhile (the wait below only works if it does).
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisible(), summaryTimeoutMs);
    ticker.stop();
    QVERIFY(ticks > 0);
    QVERIFY(!isShown(findItem(m_window->contentItem(), "summaryProgress")));
    QVERIFY(!capture.lines().join('\n').contains("Summarization failed"));
    // The new summary replaces the typed one, not appends to it.
    QVERIFY(meeting->summary() != "typed by the user");
    QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains(unloadLine), 30000);
    // The record is not saved by hand; the automatic save writes the new summary.
    QTRY_COMPARE_WITH_TIMEOUT(storedProperty(m_container, meeting->id(), "summary").toString(),
                              meeting->summary(), 15000);
}

void MeetingsViewsTest::failedSummaryLeavesTheSummaryAlone_data() {
    // errorDomain is the domain the failure message on stdout must name.
    QTest::addColumn<QString>("configPatch"); // empty: no model in the cache at all
    QTest::addColumn<QString>("errorDomain");
    QTest::newRow("no model") << QString() << "HubClient";
    // The patched config asks for so many layers that loading fails in the model code, not in the
    // cache lookup.
    QTest::newRow("a billion layers") << R"({"num_hidden_layers": 1000000000})"
                                      << "Llama";
}

void MeetingsViewsTest::failedSummaryLeavesTheSummaryAlone() {
    QFETCH(QString, configPatch);
    QFETCH(QString, errorDomain);
    // This test's own cache, removed when the test ends; cleanup restores the shared path.
    QTemporaryDir cache;
    if (!configPatch.isEmpty()) {
        auto written = vantaro::tests::writeTinyLlamaToHubCache(cache.path().toStdString(),
                                                                "mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                                "4444444444444444444444444444444444444444");
        QVERIFY(written.ok());
        QVERIFY(vantaro::tests::patchModelConfig(*written, configPatch.toStdString()).ok());
    }
    qputenv("HF_HUB_CACHE", cache.path().toUtf8());
    Meeting* withSummary = addMeeting("A", QDateTime::currentDateTime(), "[Me]: a", {"Me"});
    withSummary->setSummary("earlier summary");
    Meeting* withoutSummary = addMeeting("B", QDateTime::currentDateTime(), "[Me]: b", {"Me"});
    // A failure must leave both an existing summary and an empty one unchanged.
    for (Meeting* meeting : {withSummary, withoutSummary}) {
        const QString before = meeting->summary();
        MeetingDetailViewModel viewModel;
        viewModel.setMeeting(meeting);
        vantaro::tests::StdoutCapture capture;
        viewModel.generateSummary();
        QTRY_VERIFY_WITH_TIMEOUT(!viewModel.isSummarizing(), summaryTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains(unloadLine), 30000);
        const QStringList lines = capture.lines();
        // Exactly two stdout lines: the failure message and the unload line, in that order.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("Summarization failed: Error Domain=" + errorDomain + " Code="),
                 qPrintable(lines[0]));
        QCOMPARE(lines[1], unloadLine);
        QCOMPARE(meeting->summary(), before);
    }
}

void MeetingsViewsTest::summaryLandsInItsMeetingWhenTheSelectionMoves() {
    Meeting* first = addMeeting("First", QDateTime::currentDateTime().addSecs(-60), "[Me]: first", {"Me"});
    Meeting* second = addMeeting("Second", QDateTime::currentDateTime(), "[Me]: second", {"Me"});
    first->setSummary("old first");
    second->setSummary("old second");
    QQuickItem* view = showMeetingsView();
    QVERIFY(view);
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(first));
    QQuickItem* button = nullptr;
    QTRY_VERIFY((button = findItem(m_window->contentItem(), "generateSummaryButton")));
    QObject* viewModel = detailViewModel();

    vantaro::tests::StdoutCapture capture;
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centerOf(button).toPoint());
    // The click starts the job at once; the flag is true before any events run.
    QVERIFY(viewModel->property("isSummarizing").toBool());
    // The job cannot finish before the event loop runs again, so this move happens while it runs.
    view->setProperty("selectedMeeting", QVariant::fromValue<QObject*>(second));
    // The same view state now shows the other meeting, still with the progress indicator.
    QCOMPARE(detailViewModel(), viewModel);
    QCOMPARE(viewModel->property("meeting").value<QObject*>(), second);
    QVERIFY(isShown(findItem(m_window->contentItem(), "summaryProgress")));
    QVERIFY(!button->isVisible());
    QCOMPARE(findItem(m_window->contentItem(), "titleField")->property("text").toString(), "Second");

    QTRY_VERIFY_WITH_TIMEOUT(!viewModel->property("isSummarizing").toBool(), summaryTimeoutMs);
    QVERIFY(!capture.lines().join('\n').contains("Summarization failed"));
    // The result goes to the meeting the job started for. The newly shown meeting keeps its old
    // summary.
    QVERIFY(first->summary() != "old first");
    QCOMPARE(second->summary(), "old second");
    QTRY_VERIFY_WITH_TIMEOUT(capture.lines().contains(unloadLine), 30000);
}
