/*
 * Tests the panels around recording. These are the symbol glyph table, the home tab's loading rule
 * and its drawn states, the meeting-detected countdown, floating panel placement, and the overlay
 * manager's banner and recording slots. All tests share one QML engine member. The transcription
 * service and audio recorder are process-wide singletons. Environment variables set with qputenv
 * here stay set for every later test in the run. Several tests render real windows, sample their
 * pixels and save screenshots under screenshotFolder().
 */
#include "app/HomeViewModel.h"
#include "app/MeetingDetectedViewModel.h"
#include "app/OverlayWindowManager.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/SymbolTable.h"
#include "services/AudioRecorder.h"
#include "services/TranscriptionService.h"

#include "DrawnPixels.h"
#include "PulseDaemon.h"
#include "StdoutCapture.h"

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>

#include <QCoroTask>

#include <memory>

Q_IMPORT_QML_PLUGIN(VantaroPlugin)

using vantaro::app::MeetingDetectedViewModel;
using vantaro::app::OverlayWindowManager;
using vantaro::platform::ui::FloatingPanel;
using vantaro::tests::drawnPixels;
using vantaro::tests::screenshotFolder;

namespace {

// The home tab in a window of its own, as the main window's tab would show it.
std::unique_ptr<QQuickWindow> showHomeTab(QQmlEngine& engine, int height = 760) {
    // On a load failure the component's errors are logged and null is returned, so callers QVERIFY
    // the window first.
    QQmlComponent component(&engine, QUrl("qrc:/Vantaro/HomeView.qml"));
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item) {
        qWarning() << component.errorString();
        return nullptr;
    }
    auto window = std::make_unique<QQuickWindow>();
    // The item is sized to match the window, 1000 wide and 760 high unless the caller passes
    // another height.
    window->resize(1000, height);
    item->setParentItem(window->contentItem());
    item->setSize(QSizeF(1000, height));
    // The item becomes a QObject child of the window, so it is deleted when the returned
    // unique_ptr deletes the window; setParentItem alone only places it visually.
    item->setParent(window.get());
    window->show();
    return window;
}

template <typename T>
T* findIn(FloatingPanel* panel, const char* name) {
    // Yields null when the panel or its window is missing, so a lookup on a closed slot fails a
    // QVERIFY instead of crashing.
    return panel && panel->window() ? panel->window()->findChild<T*>(name) : nullptr;
}

} // namespace

class PanelsTest : public QObject {
    Q_OBJECT
    QQmlEngine m_engine;

private slots:
    void initTestCase() { QQuickStyle::setStyle("Basic"); }

    // Each listed symbol name must map to exactly one character. An unknown name gives an empty
    // glyph and its name in stdout.
    void everySymbolHasAGlyph() {
        for (const char* name :
             {"house.fill", "waveform", "gear", "record.circle", "stop.circle.fill", "xmark", "hourglass",
              "video.badge.waveform", "lock.shield.fill", "doc.text.magnifyingglass",
              "person.2.badge.gearshape", "waveform.circle.fill"})
            QVERIFY2(vantaro::platform::ui::SymbolTable::glyph(name).size() == 1, name);
        QVERIFY(!vantaro::platform::ui::SymbolTable::fontFamily().isEmpty());
        // Capture begins after the known lookups, so the checked output comes from the unknown
        // name's lookup.
        vantaro::tests::StdoutCapture capture;
        QVERIFY(vantaro::platform::ui::SymbolTable::glyph("no.such.symbol").isEmpty());
        QVERIFY(capture.lines().join("\n").contains("no.such.symbol"));
    }

    // Rows pin the rule: the block is hidden when ready, or when the status is exactly "Ready to
    // load" or "Models unloaded". Matching is case-sensitive and untrimmed, so "models unloaded"
    // and "Ready to load " still show it.
    void loadingBlockRule_data() {
        QTest::addColumn<bool>("isReady");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("shown");
        QTest::newRow("ready, whatever the status") << true << "Loading speech model..." << false;
        QTest::newRow("Ready to load") << false << "Ready to load" << false;
        QTest::newRow("Models unloaded") << false << "Models unloaded" << false;
        QTest::newRow("other case") << false << "models unloaded" << true;
        QTest::newRow("trailing blank") << false << "Ready to load " << true;
        QTest::newRow("loading") << false << "Loading speech model..." << true;
        QTest::newRow("empty") << false << "" << true;
    }
    void loadingBlockRule() {
        QFETCH(bool, isReady);
        QFETCH(QString, status);
        QFETCH(bool, shown);
        QCOMPARE(vantaro::app::HomeViewModel::shouldShowLoadingBlock(isReady, status), shown);
    }

    void homeTabWhileIdle() {
        auto window = showHomeTab(m_engine);
        QVERIFY(window);
        auto* start = window->findChild<QQuickItem*>("startButton");
        auto* recording = window->findChild<QQuickItem*>("recordingBlock");
        auto* headline = window->findChild<QQuickItem*>("headline");
        QVERIFY(start && recording && headline);
        QVERIFY(start->isVisible());
        QVERIFY(!recording->isVisible());
        QCOMPARE(headline->property("text").toString(),
                 QString::fromUtf8("Remember more, stress less\u2014start taking smarter notes!"));
        // The privacy card speaks of this system's computer.
        QStringList texts;
        // Collects the text property of every item; items without one contribute empty strings,
        // which do not affect the contains check.
        for (const QQuickItem* child : window->findChildren<QQuickItem*>())
            texts << child->property("text").toString();
        QVERIFY(texts.contains("All processing happens locally on your computer"));
        // The start button is the prominent one: filled with the blue accent, not the plain style's grey.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Samples 4 px inside the button's left edge at half its height, in scene coordinates. A
        // grey has near-equal channels, so red under 60 with blue over 200 accepts only a blue
        // fill.
        const QPointF edge = start->mapToScene(QPointF(4, start->height() / 2));
        const QColor fill = window->grabWindow().pixelColor(edge.toPoint());
        QVERIFY2(fill.blue() > 200 && fill.red() < 60 && fill.green() < 160, qPrintable(fill.name()));
        QVERIFY(window->grabWindow().save(screenshotFolder() + "/home-idle.png"));
    }

    // While the models load, the tab of a 1000 x 700 window (less its tab bar) shows the loading block above
    // everything else; the feature cards below are still all reachable: the tab scrolls to them.
    void homeTabScrollsToItsCardsWhileModelsLoad() {
        // Loading models that are not there leaves an error status, with the loading block shown.
        QTemporaryDir emptyCache;
        // These variables stay set for the rest of the process. With an empty offline cache, setup
        // cannot find its models and ends in an error status, which keeps the loading block up.
        qputenv("HF_HUB_OFFLINE", "1");
        qputenv("HF_HUB_CACHE", emptyCache.path().toUtf8());
        // waitFor runs the event loop until the setup coroutine finishes, so the status is final
        // before the tab loads.
        QCoro::waitFor(vantaro::services::TranscriptionService::shared().setup());
        // 700 less 40 for the tab bar gives a 660 px tall tab.
        auto window = showHomeTab(m_engine, 700 - 40);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* block = window->findChild<QQuickItem*>("loadingBlock");
        QVERIFY(block && block->isVisible());
        auto* grid = window->findChild<QQuickItem*>("featureGrid");
        QVERIFY(grid);
        // The grid's last child is taken as the bottom card; reaching it means every card above it
        // was reachable too.
        QQuickItem* lastCard = grid->childItems().last();
        const auto bottomOf = [&] { return lastCard->mapToScene(QPointF(0, lastCard->height())).y(); };
        const QPointF middle(window->width() / 2.0, window->height() / 2.0);
        // Sends at most 30 downward wheel notches of -120 each, stopping once the card's bottom is
        // inside the window. The 50 ms wait lets each scroll settle before bottomOf is read again.
        for (int turn = 0; turn < 30 && bottomOf() > window->height(); ++turn) {
            QWheelEvent wheel(middle, window->mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(window.get(), &wheel);
            QTest::qWait(50);
        }
        QVERIFY2(bottomOf() <= window->height(), qPrintable(QString::number(bottomOf())));
        // Beyond being in place, the card must have more than 100 pixels counted by drawnPixels.
        QVERIFY(drawnPixels(window.get(), lastCard) > 100);
        QVERIFY(window->grabWindow().save(screenshotFolder() + "/home-loading-scrolled.png"));
    }

    // Ticks to dismissal and which action runs, for start values and early exits.
    void countdownTimeline_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("exit"); // "none", "accept" or "dismiss" after `exitAfter` ticks
        QTest::addColumn<int>("exitAfter");
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("dismissals");
        QTest::addColumn<int>("ticksToDismiss"); // -1: never dismissed by the countdown
        QTest::newRow("left alone from 10") << 10 << "none" << 0 << 0 << 1 << 11;
        QTest::newRow("left alone from 0") << 0 << "none" << 0 << 0 << 1 << 1;
        QTest::newRow("left alone from -3") << -3 << "none" << 0 << 0 << 1 << 1;
        QTest::newRow("accepted in the last second") << 10 << "accept" << 10 << 1 << 0 << -1;
        QTest::newRow("closed at once") << 10 << "dismiss" << 0 << 0 << 1 << -1;
    }
    void countdownTimeline() {
        QFETCH(int, start);
        QFETCH(QString, exit);
        QFETCH(int, exitAfter);
        QFETCH(int, starts);
        QFETCH(int, dismissals);
        QFETCH(int, ticksToDismiss);
        int started = 0, dismissed = 0;
        MeetingDetectedViewModel model([&] { ++started; }, [&] { ++dismissed; }, start);
        model.startCountdown();
        QVERIFY(model.hasTimer());
        int dismissedAt = -1;
        for (int tick = 1; tick <= 15; ++tick) {
            // An exit runs before tick exitAfter + 1, that is, after exitAfter ticks have already
            // run.
            if (exit != "none" && tick - 1 == exitAfter)
                exit == "accept" ? model.acceptDetection() : model.dismissDetection();
            // Either action stops the timer, and no tick may follow it.
            if (!model.hasTimer())
                break;
            model.countdownTick();
            // The remaining count never drops below min(start, 0): for start 10 it never goes
            // negative, and for -3 it may stay at -3.
            QVERIFY(model.remainingSeconds() >= std::min(start, 0));
            // Records the first tick on which the dismiss action has run.
            if (dismissed && dismissedAt < 0)
                dismissedAt = tick;
        }
        QCOMPARE(started, starts);
        QCOMPARE(dismissed, dismissals);
        QCOMPARE(dismissedAt, ticksToDismiss);
        // Every row, whichever way it ends, leaves the timer stopped.
        QVERIFY(!model.hasTimer());
    }

    void countdownRunsOnARealTimer() {
        int dismissed = 0;
        MeetingDetectedViewModel model([] {}, [&] { ++dismissed; }, 10);
        // A 20 ms interval lets the ten ticks finish well inside the 5 s wait.
        model.setTickInterval(20);
        model.startCountdown();
        QTRY_COMPARE_WITH_TIMEOUT(dismissed, 1, 5000);
        QCOMPARE(model.remainingSeconds(), 0);
        // The extra 100 ms shows that the countdown stops after dismissing and does not dismiss a
        // second time.
        QTest::qWait(100);
        QCOMPARE(dismissed, 1);
    }

    void placementOnAKnownScreen() {
        // The panel is centred across the screen and sits `margin` below its top: (1280 - 600) / 2
        // = 340, y = 0 + 20.
        QCOMPARE(FloatingPanel::placement(QRect(0, 0, 1280, 800), QSize(600, 120), 20),
                 QRect(340, 20, 600, 120));
        // Offsets count from the screen's origin: 100 + (1000 - 300) / 2 = 450, y = 30 + 50 = 80.
        QCOMPARE(FloatingPanel::placement(QRect(100, 30, 1000, 700), QSize(300, 60), 50),
                 QRect(450, 80, 300, 60));
        // An empty screen rect gives the size at the origin, not a centred x of -150 and a y of
        // 50.
        QCOMPARE(FloatingPanel::placement(QRect(), QSize(300, 60), 50), QRect(0, 0, 300, 60));
    }

    // The manager's two slots: a second banner is ignored with its actions, hideOverlay never touches the
    // recording panel, and the banner's start runs the caller's action before the banner closes.
    void managerSlotRules() {
        OverlayWindowManager manager(m_engine);
        QStringList events;
        manager.showMeetingDetected([&] { events << "start"; }, [&] { events << "dismiss"; });
        FloatingPanel* banner = manager.overlayPanel();
        QVERIFY(banner && banner->isOpen());
        QQuickWindow* window = banner->window();
        // The banner is a frameless, always-on-top tool window that takes no focus; the window is
        // checked not to be active below.
        QVERIFY(window->flags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                          Qt::WindowDoesNotAcceptFocus));
        QCOMPARE(window->color(), QColor(Qt::transparent));
        QCOMPARE(window->geometry(),
                 FloatingPanel::placement(FloatingPanel::availableGeometry(), {600, 120}, 20));
        QVERIFY(window->isVisible());
        QVERIFY(!window->isActive());

        // With a banner already open, a second request is ignored: the slot keeps the first panel.
        // Its actions never show up in events, as the later comparisons prove.
        manager.showMeetingDetected([&] { events << "second start"; }, [&] { events << "second dismiss"; });
        QCOMPARE(manager.overlayPanel(), banner);

        auto* model = findIn<QQuickItem>(banner, "startTranscribingButton");
        QVERIFY(model);
        // The recording panel is 300 x 60 with a 50 px margin. A second request keeps the first
        // panel and its stop action.
        manager.showRecordingOverlay(vantaro::services::AudioRecorder::shared(), [&] { events << "stop"; });
        FloatingPanel* recording = manager.recordingOverlayPanel();
        QVERIFY(recording && recording->isOpen());
        QCOMPARE(recording->window()->geometry(),
                 FloatingPanel::placement(FloatingPanel::availableGeometry(), {300, 60}, 50));
        manager.showRecordingOverlay(vantaro::services::AudioRecorder::shared(),
                                     [&] { events << "other stop"; });
        QCOMPARE(manager.recordingOverlayPanel(), recording);

        // The banner's start: the caller's action first, then the banner closes.
        QSignalSpy closed(banner, &FloatingPanel::closed);
        // The banner's QML content exposes its view model as a property; acceptDetection is
        // invoked on it by name.
        QObject* viewModel = banner->content()->property("viewModel").value<QObject*>();
        connect(banner, &FloatingPanel::closed, this, [&] { events << "banner closed"; });
        QMetaObject::invokeMethod(viewModel, "acceptDetection");
        // The order shows the caller's start ran before the panel emitted closed.
        QCOMPARE(events, (QStringList{"start", "banner closed"}));
        // Closing the banner also empties the manager's banner slot.
        QCOMPARE(manager.overlayPanel(), nullptr);
        manager.hideOverlay(); // empty slot: nothing happens
        QVERIFY(recording->isOpen());

        // The recording panel's stop button runs the action and leaves the panel open.
        QMetaObject::invokeMethod(recording->content()->property("onStop").value<QObject*>(), "run");
        QVERIFY(recording->isOpen());
        QCOMPARE(events.last(), QStringLiteral("stop"));
        // The slot is cleared by hand after closing, leaving both slots empty when the manager
        // goes out of scope.
        recording->close();
        manager.setRecordingOverlayPanel(nullptr);
        QCOMPARE(manager.recordingOverlayPanel(), nullptr);
    }

    // The manager goes with the signed-in content at sign-out while a banner may still be on screen: either
    // exit of that banner runs its action once and closes it.
    void bannerOutlivingItsManagerStillCloses_data() {
        QTest::addColumn<QString>("exit");
        QTest::addColumn<QStringList>("events");
        // Each row names the view model method to invoke and the events expected in order.
        QTest::newRow("dismiss") << "dismissDetection" << QStringList{"dismiss", "banner closed"};
        QTest::newRow("start") << "acceptDetection" << QStringList{"start", "banner closed"};
    }
    void bannerOutlivingItsManagerStillCloses() {
        QFETCH(QString, exit);
        QFETCH(QStringList, events);
        // Held in a unique_ptr so it can be destroyed while its banner is still open.
        auto manager = std::make_unique<OverlayWindowManager>(m_engine);
        QStringList seen;
        manager->showMeetingDetected([&] { seen << "start"; }, [&] { seen << "dismiss"; });
        // QPointer turns null once the object is deleted, which the end of the test waits for.
        QPointer<FloatingPanel> banner = manager->overlayPanel();
        QVERIFY(banner && banner->isOpen());
        QPointer<QQuickWindow> window = banner->window();
        // The connection lives only as long as this local context, so the lambda holding `seen` by
        // reference never outlives it.
        QObject context;
        connect(banner, &FloatingPanel::closed, &context, [&] { seen << "banner closed"; });
        // Fetched before the manager goes, while the panel is reached through it.
        QObject* viewModel = banner->content()->property("viewModel").value<QObject*>();
        // Destroying the manager leaves the banner open on screen.
        manager.reset();
        QVERIFY(banner->isOpen());

        // invokeMethod returns false when no such method exists, so a misspelt row fails here.
        QVERIFY(QMetaObject::invokeMethod(viewModel, exit.toLatin1().constData()));
        QCOMPARE(seen, events);
        // The window and panel are deleted later, not during the call, hence the polling waits.
        QTRY_VERIFY_WITH_TIMEOUT(!window, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!banner, 5000);
    }

    // Left alone, the banner's caption counts down on a real timer from 10s. Within 3 s it shows
    // 9s; after the countdown it dismisses once and empties the slot.
    void bannerLeftAloneDismissesItselfAndIsCaptured() {
        OverlayWindowManager manager(m_engine);
        int dismissed = 0;
        manager.showMeetingDetected([] {}, [&] { ++dismissed; });
        FloatingPanel* banner = manager.overlayPanel();
        QVERIFY(banner);
        auto* caption = findIn<QQuickItem>(banner, "countdownCaption");
        QVERIFY(caption);
        QCOMPARE(caption->property("text").toString(), QStringLiteral("Dismissing in 10s"));
        QTRY_COMPARE_WITH_TIMEOUT(caption->property("text").toString(), QStringLiteral("Dismissing in 9s"),
                                  3000);
        QVERIFY(banner->window()->grabWindow().save(screenshotFolder() + "/meeting-detected-banner.png"));
        QTRY_COMPARE_WITH_TIMEOUT(dismissed, 1, 20000);
        QCOMPARE(manager.overlayPanel(), nullptr);
    }

    void managerSaysGoodbye() {
        // The capture wraps only the scope block, so the manager's destructor output is the single
        // line seen.
        vantaro::tests::StdoutCapture capture;
        { OverlayWindowManager manager(m_engine); }
        QCOMPARE(capture.lines(), QStringList{"♻️ [OverlayWindowManager] deinit called"});
    }

    // The panel shows the real recorder's clock while it records from a real sound server.
    void recordingPanelFollowsTheRecorder() {
        // Points the data and config folders at a fresh directory for what the recorder writes.
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", data.path().toUtf8());
        vantaro::tests::PulseDaemon daemon;
        QString error;
        // The test sound server must start; its error text becomes the failure message.
        QVERIFY2(daemon.start(&error), qPrintable(error));
        auto* recorder = vantaro::services::AudioRecorder::shared();
        OverlayWindowManager manager(m_engine);
        manager.showRecordingOverlay(recorder, [] {});
        auto* time = findIn<QQuickItem>(manager.recordingOverlayPanel(), "elapsedTime");
        QVERIFY(time);
        QCOMPARE(time->property("text").toString(), QStringLiteral("00:00"));
        // The tasks returned by start and stop are kept in locals; the checks poll isRecording
        // instead of awaiting them.
        auto started = recorder->startRecording();
        QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 15000);
        // Reaching 00:02 shows the panel's clock follows the recorder while it records.
        QTRY_COMPARE_WITH_TIMEOUT(time->property("text").toString(), QStringLiteral("00:02"), 10000);
        QVERIFY(manager.recordingOverlayPanel()->window()->grabWindow().save(screenshotFolder() +
                                                                             "/recording-panel.png"));
        // The home tab follows the same recorder.
        auto home = showHomeTab(m_engine);
        QVERIFY(home);
        auto* line = home->findChild<QQuickItem*>("recordingTime");
        QVERIFY(line && line->isVisible());
        // Only the prefix is checked, since the seconds keep moving between the panel check and
        // this one.
        QVERIFY(line->property("text").toString().startsWith("Recording: 00:0"));
        QVERIFY(!home->findChild<QQuickItem*>("startButton")->isVisible());
        QVERIFY(home->grabWindow().save(screenshotFolder() + "/home-recording.png"));
        auto stopped = recorder->stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!recorder->isRecording(), 15000);
        // Closed here, while the recorder is stopped and before the manager leaves scope.
        manager.recordingOverlayPanel()->close();
    }
};

// QTEST_MAIN creates the application. The moc include is needed because this Q_OBJECT class is
// declared in a .cpp file.
QTEST_MAIN(PanelsTest)
#include "PanelsTest.moc"
