#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace vantaro::platform {
class SettingValue;
}

namespace vantaro::platform::store {
class LiveQuery;
class ModelContainer;
class ModelContext;
} // namespace vantaro::platform::store

namespace vantaro::services {
class AudioRecorder;
class Meeting;
struct InterruptedRecording;
} // namespace vantaro::services

namespace vantaro::app {

class OverlayWindowManager;

// State and actions of the main window (ContentView.qml): the tabs, the toolbar's record control, the wiring
// of the recorder, the microphone monitor and the floating panels, and the road from a Stop request to a
// stored transcript: the new meeting is stored and selected at once, its two audio files are transcribed in
// the background, the transcript and speakers are written into it, the audio files are deleted unless the
// setting "autoDeleteAudio" holds a Boolean false, and the models are unloaded.
//
// Lives on the GUI thread. Its asynchronous work keeps running when the window goes away (sign-out): a
// recording that was stopped is always stored and transcribed.
class ContentViewModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // The window's store context (platform::store::ModelContext), from the root view's environment.
    Q_PROPERTY(QObject* modelContext READ modelContext WRITE setModelContext NOTIFY modelContextChanged)
    // Every meeting of the store, newest first (a platform::store::LiveQuery), for the meetings tab.
    Q_PROPERTY(QObject* meetings READ meetings NOTIFY meetingsChanged)
    // The meeting shown selected in the meetings tab; a new recording's meeting is selected when it stops.
    Q_PROPERTY(
        QObject* selectedMeeting READ selectedMeeting WRITE setSelectedMeeting NOTIFY selectedMeetingChanged)
    Q_PROPERTY(Tab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    // The setting "selectedLanguage" ("auto" unless a text is stored).
    Q_PROPERTY(QString selectedLanguage READ selectedLanguage NOTIFY selectedLanguageChanged)
    // The setting "autoDetectMicrophone" (true unless a Boolean is stored or registered).
    Q_PROPERTY(bool autoDetectMicrophone READ autoDetectMicrophone NOTIFY autoDetectMicrophoneChanged)
    // The floating panels of this window (made once, when the view is complete).
    Q_PROPERTY(QObject* overlayManager READ overlayManagerObject NOTIFY overlayManagerChanged)
    // The stop guard: from an accepted Stop request until that recording's transcription has ended.
    Q_PROPERTY(bool isProcessingStop READ isProcessingStop NOTIFY isProcessingStopChanged)
    // The shared recorder, for the toolbar (isRecording, formattedTime).
    Q_PROPERTY(QObject* audioRecorder READ audioRecorderObject CONSTANT)

public:
    // The tabs of the main window, in their order.
    enum class Tab { home, meetings, settings };
    Q_ENUM(Tab)

    explicit ContentViewModel(QObject* parent = nullptr);
    // A recording still running (a sign-out) is stopped through the stop road, so it is stored and
    // transcribed; the recording panel this window opened is closed with it.
    ~ContentViewModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QObject* modelContext() const;
    void setModelContext(QObject* context);
    platform::store::ModelContext* windowContext() const { return m_modelContext; }
    QObject* meetings() const;
    platform::store::LiveQuery* meetingsQuery() const { return m_meetings; }
    QObject* selectedMeeting() const;
    void setSelectedMeeting(QObject* meeting);
    Tab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(Tab tab);
    QString selectedLanguage() const;
    bool autoDetectMicrophone() const;
    OverlayWindowManager* overlayManager() const { return m_overlayManager; }
    bool isProcessingStop() const { return m_isProcessingStop; }
    services::AudioRecorder* audioRecorder() const { return m_recorder; }

    // The toolbar's, the home tab's and the banner's start: ignored while recording (or while a start is
    // still running); otherwise the recorder's start runs as a task and this returns at once.
    Q_INVOKABLE void startRecording();
    // The three Stop controls: ignored while the previous stop is still being processed; otherwise the
    // finish step runs as a task and this returns at once.
    Q_INVOKABLE void stopRecording();

    // The life-cycle hooks of the window.
    // On appearing: installs this window's activation callback and starts the monitor when detection is on.
    Q_INVOKABLE void setupMicrophoneMonitoring();
    // Detection switched on or off.
    void handleAutoDetectChange(bool enabled);
    // The recorder started (the recording panel opens) or stopped (it closes, the monitor re-arms).
    void handleRecordingStateChange(bool recording);
    // The monitor reported a microphone that has been in use for a while: offer a recording.
    void handleMicrophoneActivated();

    // The steps of a stop, public for the tests. finishRecording stops the recorder, stores and selects the
    // new meeting and starts transcribeInBackground, which ends by clearing the stop guard.
    QCoro::Task<> finishRecording();
    // The step after the recorder has stopped and handed over its two files: stores the new meeting in
    // context, selects it in window (when the window is still there) and starts transcribeInBackground.
    // Returns the new meeting.
    static services::Meeting* storeStoppedRecording(QPointer<ContentViewModel> window,
                                                    platform::store::ModelContext& context,
                                                    const QUrl& systemURL, const QUrl& micURL);
    // The recorder ended the recording by itself (a failure): its files are taken in as a stop's are, once
    // a previous stop still being processed has ended.
    QCoro::Task<> keepInterruptedRecording();

    // What the background job takes from the finish step (copies: it outlives the window when it must).
    struct TranscriptionJob {
        QUuid meetingID;
        QString systemAudioPath;
        QString micAudioPath;
        std::optional<QString> language;
        QString userName;
        std::shared_ptr<platform::store::ModelContainer> container;
        // Whether the window's context saved the new meeting: a meeting that was never stored and is not
        // found was not deleted by the user, so its audio files must stay.
        bool meetingStored = true;
        // The recording was left behind by a Vantaro that ended during it: its end is missing.
        bool interrupted = false;
    };
    enum class TranscriptUpdate { saved, saveFailed, notFound, fetchFailed };
    static QCoro::Task<> transcribeInBackground(QPointer<ContentViewModel> window, TranscriptionJob job);
    // Writes the transcript and the speakers into the meeting in context and saves it.
    static TranscriptUpdate updateMeetingTranscript(platform::store::ModelContext& context,
                                                    const QUuid& meetingID, const QString& transcript,
                                                    const QStringList& speakers);
    // Deletes both audio files unless "autoDeleteAudio" is a stored Boolean false; returns whether the
    // deletion step ran (then the meeting's audio path is cleared). Runs on a worker thread.
    static bool deleteAudioFilesIfEnabled(const QString& systemAudioPath, const QString& micAudioPath);
    static void clearAudioFilePath(platform::store::ModelContext& context, const QUuid& meetingID);
    static void markTranscriptionFailed(platform::store::ModelContext& context, const QUuid& meetingID,
                                        const QString& description);

    // The application is quitting. A running recording is stopped to completion (both files finished) and
    // kept as a meeting in context, saved, whose transcript says it was not transcribed; its audio files
    // stay. A stop already under way is waited for: its own finish step stores the meeting. Returns the
    // meeting this stored, if any.
    static services::Meeting* keepRecordingAtQuit(platform::store::ModelContext& context);
    // A transcription still running when the application ended (a quit, a crash, a power cut) never wrote
    // its meeting: at start-up such meetings, still showing the placeholder, say that the transcription did
    // not happen. Returns how many were marked.
    static int markInterruptedTranscriptions(platform::store::ModelContext& context);
    // A Vantaro that ended during a recording (a crash, a kill, a power cut) left its files, unfinished, in
    // the recordings folder and never made its meeting. Takes every such recording in as a meeting in
    // context (dated at its start, with the length of its audio) and then transcribes them one after the
    // other like stopped recordings, without holding the stop guard; files of meetings and of the recording
    // running now are left alone. Runs when the main window comes up.
    static QCoro::Task<> takeInInterruptedRecordings(QPointer<platform::store::ModelContext> context);
    // The note that ends the transcript of a recording whose end is missing (it was interrupted, or its
    // audio ends early at the given second); empty when nothing is missing.
    static QString missingAudioNote(bool interrupted, std::optional<double> audioEndsEarlyAt);

    // "Meeting " and the date and time in the locale's numeric date and short time, e.g.
    // "Meeting 12/1/2025, 3:07 PM".
    static QString meetingTitle(const QDateTime& date, const QLocale& locale);
    // The speaker label of the microphone: the stored "userName" text, or "Me" when none is stored.
    static QString localSpeakerName();
    // The transcription language: none for "auto", otherwise the setting unchanged.
    static std::optional<QString> transcriptionLanguage(const QString& selectedLanguage);

signals:
    void modelContextChanged();
    void meetingsChanged();
    void selectedMeetingChanged();
    void selectedTabChanged();
    void selectedLanguageChanged();
    void autoDetectMicrophoneChanged();
    void overlayManagerChanged();
    void isProcessingStopChanged();
    // The background job of a stop starts with these inputs (language: invalid when the engine detects it).
    void transcriptionJobStarted(const QUuid& meetingID, const QVariant& language, const QString& userName);
    // The background job of a stop has ended (the guard is clear again).
    void transcriptionJobFinished();

private:
    QObject* overlayManagerObject() const;
    QObject* audioRecorderObject() const;
    void setIsProcessingStop(bool value);
    void autoDetectSettingDidChange();
    static QCoro::Task<> runStart(QPointer<ContentViewModel> window, services::AudioRecorder* recorder,
                                  QPointer<platform::store::ModelContext> context);
    // finishRecording's steps; window may be gone already (a recording whose window went away).
    static QCoro::Task<> finishStop(QPointer<ContentViewModel> window, services::AudioRecorder* recorder,
                                    QPointer<platform::store::ModelContext> context);

    services::AudioRecorder* m_recorder = nullptr;
    QPointer<platform::store::ModelContext> m_modelContext;
    platform::store::LiveQuery* m_meetings = nullptr;
    QPointer<services::Meeting> m_selectedMeeting;
    Tab m_selectedTab = Tab::home;
    platform::SettingValue* m_selectedLanguage = nullptr;
    platform::SettingValue* m_autoDetectMicrophone = nullptr;
    bool m_lastAutoDetect = true;
    OverlayWindowManager* m_overlayManager = nullptr;
    bool m_isProcessingStop = false;
    bool m_isStarting = false;
};

} // namespace vantaro::app
